/*
 * Opens GTK's print dialog for a window and, when it is confirmed, prints the window's web view
 * through a WebKit print operation. Each dialog has a Panel record that its signal handlers share.
 * The destroy handler removes the dialog from the list and deletes the record, so an answer,
 * close_all() and the parent window's destruction all end the same way.
 */
#include "framework/gtk/Printing.h"

#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include "framework/Log.h"
#include "framework/gtk/GObjectPtr.h"
#include "framework/gtk/WindowGtk.h"

namespace tovrek::framework::gtk {

namespace {

struct Panel {
    std::map<std::string, GtkWidget*, std::less<>>* panels;
    std::string label;
    // A reference of its own, so the view stays valid for as long as the dialog is open.
    GObjectPtr<WebKitWebView> web_view;
};

void print(Panel& panel, GtkPrintUnixDialog* dialog)
{
    // The dialog returns new settings that the caller owns, so they are adopted; the printer and
    // page setup below are only borrowed.
    GObjectPtr<GtkPrintSettings> settings(gtk_print_unix_dialog_get_settings(dialog));
    if (auto* printer = gtk_print_unix_dialog_get_selected_printer(dialog))
        gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
    auto* operation = webkit_print_operation_new(panel.web_view.get());
    webkit_print_operation_set_print_settings(operation, settings.get());
    if (auto* page_setup = gtk_print_unix_dialog_get_page_setup(dialog))
        webkit_print_operation_set_page_setup(operation, page_setup);
    g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
        log::framework().error("printing failed: {}", error ? error->message : "no reason given");
    }), nullptr);
    // The operation keeps itself until it has finished.
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* finished, gpointer) {
        g_object_unref(finished);
    }), nullptr);
    webkit_print_operation_print(operation);
}

}

Printing::~Printing()
{
    close_all();
}

std::expected<void, std::string> Printing::open(WindowGtk& window)
{
    if (m_panels.contains(window.label()))
        return std::unexpected(std::string("a print panel is already open for this window"));

    auto* dialog = gtk_print_unix_dialog_new(nullptr, window.window());
    if (!dialog)
        return std::unexpected(std::string("the print panel could not be made"));
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
    gtk_print_unix_dialog_set_manual_capabilities(unix_dialog,
        static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES
            | GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE
            | GTK_PRINT_CAPABILITY_GENERATE_PDF | GTK_PRINT_CAPABILITY_GENERATE_PS | GTK_PRINT_CAPABILITY_NUMBER_UP
            | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

    auto* panel = new Panel { &m_panels, window.label(), GObjectPtr<WebKitWebView>::retain(window.web_view()) };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, Panel* panel) {
        // Printing reads the dialog and the panel, so it must come before the destroy below, which
        // frees both.
        if (response == GTK_RESPONSE_OK)
            print(*panel, GTK_PRINT_UNIX_DIALOG(dialog));
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }), panel);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, Panel* panel) {
        panel->panels->erase(panel->label);
        delete panel;
    }), panel);

    m_panels.emplace(window.label(), dialog);
    gtk_widget_show(dialog);
    return {};
}

void Printing::close_all()
{
    // Starts from the first entry each time, because destroying a dialog erases its entry and
    // would invalidate an iterator.
    while (!m_panels.empty())
        gtk_widget_destroy(m_panels.begin()->second); // its destroy handler takes it off the list
}

}
