#pragma once

// The colour a window shows before its page has painted anything.

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovrek::framework::gtk {

// Paints the window and its web view in the colour (any CSS colour, "#141412") until the page paints over them, so
// that a dark page does not open on the theme's light grey. A colour that does not parse changes nothing.
void paint_background(GtkWindow* window, WebKitWebView* web_view, std::string const& color);

}
