/*
 * Registers a GtkApplication under the identifier on the session bus and reads this process's role
 * from whether the registration is remote. claim() creates the object that hand_over() and
 * release() work on, so it has to run first. After it has returned Alone there is no such object,
 * and both calls do nothing.
 */
#include "framework/gtk/SingleInstance.h"

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>

#include "framework/Log.h"

namespace tovrek::framework::gtk {

namespace {

// Only a bus that is already there: without one, the library would start a bus daemon of its own for the display.
bool session_bus_known()
{
    if (auto const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    auto const* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks for a socket at /run/user/1000/bus. The error
    // overload turns a missing path into false instead of an exception.
    return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

}

SingleInstance::SingleInstance(std::string identifier)
    : m_identifier(std::move(identifier))
{
}

SingleInstance::~SingleInstance()
{
    if (m_application)
        g_object_unref(m_application);
}

SingleInstance::Role SingleInstance::claim(std::function<void()> on_activate)
{
    if (!session_bus_known() || !g_application_id_is_valid(m_identifier.c_str()))
        return Role::Alone;
    m_on_activate = std::move(on_activate);
    m_application = gtk_application_new(m_identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Connected before registering, so that no activation can arrive without a handler. The
    // handler holds this object by raw pointer.
    g_signal_connect(m_application, "activate", G_CALLBACK(+[](GApplication*, SingleInstance* self) {
        if (self->m_on_activate)
            self->m_on_activate();
    }), this);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(m_application), nullptr, &error)) {
        log::framework().debug("running without the session bus: {}", error ? error->message : "unknown reason");
        g_clear_error(&error);
        // Clearing the pointer is what turns hand_over() and release() into no-ops after a
        // failure.
        g_clear_object(&m_application);
        return Role::Alone;
    }
    return g_application_get_is_remote(G_APPLICATION(m_application)) ? Role::Secondary : Role::Primary;
}

void SingleInstance::hand_over()
{
    if (!m_application)
        return;
    // Sent with the launch's startup notification, so the desktop lets the running copy take the focus.
    g_application_activate(G_APPLICATION(m_application));
    // The activation is only queued on the connection; a process that exits right after could take
    // it along unsent.
    if (auto* bus = g_application_get_dbus_connection(G_APPLICATION(m_application)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void SingleInstance::release()
{
    if (!m_application)
        return;
    auto* bus = g_application_get_dbus_connection(G_APPLICATION(m_application));
    if (!bus)
        return;
    GError* error = nullptr;
    // Synchronous, so the bus has answered before the caller goes on to start a new image. A
    // failure is logged and not reported to the caller.
    auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", m_identifier.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    else
        log::framework().debug("the session bus name could not be given up: {}", error ? error->message : "");
    g_clear_error(&error);
}

}
