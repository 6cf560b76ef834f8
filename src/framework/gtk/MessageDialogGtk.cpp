#include "framework/gtk/MessageDialogGtk.h"

#include <gtk/gtk.h>

namespace tovrek::framework::gtk {

namespace {

enum Response : int {
    Confirm = 1,
    Cancel = 2,
};

struct Pending {
    std::map<GtkWidget*, MessageDialog>* open;
    std::function<void(DialogAnswer)> on_answer;
};

GtkMessageType message_type(DialogKind kind)
{
    switch (kind) {
    case DialogKind::Info: return GTK_MESSAGE_INFO;
    case DialogKind::Warning: return GTK_MESSAGE_WARNING;
    case DialogKind::Error: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

}

MessageDialogs::~MessageDialogs()
{
    close_all();
}

void MessageDialogs::show(MessageDialog const& dialog, std::function<void(DialogAnswer)> on_answer)
{
    // Asked again while the same question is open: one dialog, brought to the front, rather than a stack of them.
    for (auto const& [open, asked] : m_open) {
        if (asked == dialog) {
            gtk_window_present(GTK_WINDOW(open));
            return;
        }
    }

    // Many desktops show no title bar on dialogs: the title is also the dialog's bold heading, the message below it.
    auto* widget = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), message_type(dialog.kind),
        GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    // Otherwise a screen reader names it after its kind ("Information").
    atk_object_set_name(gtk_widget_get_accessible(widget), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.confirm_label.c_str(), Confirm);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), Cancel);

    auto* pending = new Pending { &m_open, std::move(on_answer) };
    // Escape and the close button give GTK_RESPONSE_DELETE_EVENT: no choice was made.
    g_signal_connect(widget, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, Pending* pending) {
        auto answer = response == Confirm ? DialogAnswer::Confirmed
            : response == Cancel        ? DialogAnswer::Cancelled
                                        : DialogAnswer::Dismissed;
        auto on_answer = std::move(pending->on_answer);
        pending->on_answer = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (on_answer)
            on_answer(answer);
    }), pending);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* dialog, Pending* pending) {
        pending->open->erase(dialog);
        delete pending;
    }), pending);

    m_open.emplace(widget, dialog);
    gtk_widget_show(widget);
}

void MessageDialogs::close_all()
{
    while (!m_open.empty()) {
        auto* dialog = m_open.begin()->first;
        g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_ID, g_signal_lookup("response", GTK_TYPE_DIALOG), 0,
            nullptr, nullptr, nullptr);
        gtk_widget_destroy(dialog); // its destroy handler takes it off the list
    }
}

}
