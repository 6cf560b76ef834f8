#!/usr/bin/python3
"""X11 helpers for the window tests: find windows by title or by process, ask one to close as a window manager would."""
import sys

from Xlib import X, display, protocol


def titled(d, title):
    found = []
    def walk(window):
        try:
            name = window.get_wm_name()
            children = window.query_tree().children
        except Exception:
            return
        if name == title:
            found.append(window)
        for child in children:
            walk(child)
    walk(d.screen().root)
    return found


def main():
    d = display.Display()
    command, argument = sys.argv[1], sys.argv[2]
    if command == "find":
        for window in titled(d, argument):
            attributes = window.get_attributes()
            if attributes.map_state == X.IsViewable:
                print(window.id)
    elif command == "pid":
        pid_atom = d.intern_atom("_NET_WM_PID")
        def walk(window):
            try:
                children = window.query_tree().children
                prop = window.get_full_property(pid_atom, X.AnyPropertyType)
                viewable = window.get_attributes().map_state == X.IsViewable
            except Exception:
                return
            if prop and prop.value and prop.value[0] == int(argument) and viewable:
                print(window.id)
            for child in children:
                walk(child)
        walk(d.screen().root)
    elif command == "describe":
        # What the window tells a window manager: size, size hints, icon, and whether it skips the task bar.
        window = d.create_resource_object("window", int(argument))
        geometry = window.get_geometry()
        hints = window.get_wm_normal_hints()
        icon = window.get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        sizes = []
        values = list(icon.value) if icon else []
        while len(values) >= 2:
            w, h = values[0], values[1]
            sizes.append("%dx%d" % (w, h))
            values = values[2 + w * h:]
        state = window.get_full_property(d.intern_atom("_NET_WM_STATE"), X.AnyPropertyType)
        names = [d.get_atom_name(a) for a in state.value] if state else []
        print("size %dx%d" % (geometry.width, geometry.height))
        print("min %dx%d" % (hints.min_width, hints.min_height) if hints.flags & 16 else "min none")
        print("max %dx%d" % (hints.max_width, hints.max_height) if hints.flags & 32 else "max none")
        print("icons " + ",".join(sizes))
        print("state " + ",".join(names))
    elif command == "close":
        window = d.create_resource_object("window", int(argument))
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        d.flush()
    else:
        sys.exit("unknown command " + command)


main()
