/*
 * Follows each download of one web view from its start to a chosen place. At the start it is
 * matched against recent user navigations and put in m_waiting; once a name is suggested, it
 * leaves that list and goes to the judge, and if accepted it moves to m_asking_for while the save
 * dialog is open. The dialog's response then sets the destination or cancels. Signal handlers
 * carry this object as their data, so they are disconnected before it goes away.
 */
#include "framework/gtk/DownloadsGtk.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/Log.h"

namespace tovrek::framework::gtk {

namespace {

// Gives an empty string when the download has no request or address, so callers need no null
// check.
std::string request_uri(WebKitDownload* download)
{
    auto* request = webkit_download_get_request(download);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// The XDG download folder, or the home folder when none is set up.
char const* default_folder()
{
    char const* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : g_get_home_dir();
}

}

DownloadsGtk::DownloadsGtk(WebKitWebContext* context, WebKitWebView* view, GtkWindow* parent, Judge judge)
    : m_context(context)
    , m_view(view)
    , m_parent(parent)
    , m_judge(std::move(judge))
{
    g_signal_connect(m_context, "download-started", G_CALLBACK(on_started), this);
}

DownloadsGtk::~DownloadsGtk()
{
    g_signal_handlers_disconnect_by_data(m_context, this);
    for (auto& waiting : m_waiting) {
        // Disconnecting comes before cancelling: a "failed" signal would otherwise reach forget,
        // which erases from the list this loop is walking.
        g_signal_handlers_disconnect_by_data(waiting.download.get(), this);
        webkit_download_cancel(waiting.download.get());
    }
    close_dialog();
}

void DownloadsGtk::note_user_navigation(std::string const& uri)
{
    // With eight entries kept, a ninth navigation pushes out the oldest, even if it is still
    // fresh.
    m_user_navigations.push_back({ uri, std::chrono::steady_clock::now() });
    if (m_user_navigations.size() > user_navigations_kept)
        m_user_navigations.pop_front();
}

Initiator DownloadsGtk::take_initiator(std::string const& uri)
{
    auto now = std::chrono::steady_clock::now();
    // Stale entries go first, so a navigation noted 12 seconds ago can no longer vouch for a
    // download.
    std::erase_if(m_user_navigations,
        [&](UserNavigation const& navigation) { return now - navigation.when > user_navigation_lifetime; });
    // The address must match exactly. Two clicks on the same link leave two entries, enough for
    // two downloads.
    auto found = std::find_if(m_user_navigations.begin(), m_user_navigations.end(),
        [&](UserNavigation const& navigation) { return navigation.uri == uri; });
    if (found == m_user_navigations.end())
        return Initiator::Page;
    m_user_navigations.erase(found); // one click, one download
    return Initiator::User;
}

// Ends the tracking of a download: its signals no longer arrive here and its entry releases its
// reference. Callers that still need the download must hold their own.
void DownloadsGtk::forget(WebKitDownload* download)
{
    g_signal_handlers_disconnect_by_data(download, this);
    std::erase_if(m_waiting, [&](Waiting const& waiting) { return waiting.download.get() == download; });
}

void DownloadsGtk::on_started(WebKitWebContext*, WebKitDownload* download, DownloadsGtk* self)
{
    // The context is shared by every window; each window takes its own view's downloads.
    if (webkit_download_get_web_view(download) != self->m_view)
        return;
    // Known now, while the navigation that led here is fresh; judged once the server has suggested a name.
    self->m_waiting.push_back({ GObjectPtr<WebKitDownload>::retain(download), self->take_initiator(request_uri(download)) });
    // Both handlers get self as data, which is what lets forget disconnect them together.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), self);
}

int DownloadsGtk::on_decide_destination(WebKitDownload* download, char const* suggested, DownloadsGtk* self)
{
    auto waiting = std::find_if(self->m_waiting.begin(), self->m_waiting.end(),
        [&](Waiting const& entry) { return entry.download.get() == download; });
    // FALSE leaves the decision to the signal's other handlers, as this object does not track the
    // download.
    if (waiting == self->m_waiting.end())
        return FALSE;
    // Taken before forget, which drops the list's reference. The request is also built first, as
    // forget invalidates the waiting iterator.
    auto owned = GObjectPtr<WebKitDownload>::retain(download);
    DownloadRequest request { request_uri(download), suggested ? suggested : "", waiting->initiator };
    self->forget(download);

    // A missing judge counts as a refusal, just like a judge that returns no name.
    auto name = self->m_judge ? self->m_judge(request) : std::nullopt;
    if (!name) {
        webkit_download_cancel(download);
        return TRUE;
    }
    if (self->m_dialog) {
        log::framework().warn("a download was refused: a save dialog is open already");
        webkit_download_cancel(download);
        return TRUE;
    }
    // Returning TRUE without a destination holds the download (nothing is written) until the dialog answers.
    self->ask_where(std::move(owned), *name);
    return TRUE;
}

// Matters for downloads that fail before a place is asked for; after that, forget has already
// disconnected this handler.
void DownloadsGtk::on_failed(WebKitDownload* download, void*, DownloadsGtk* self)
{
    self->forget(download);
}

void DownloadsGtk::ask_where(GObjectPtr<WebKitDownload> download, std::string const& name)
{
    m_dialog = GObjectPtr<GtkFileChooserNative>(
        gtk_file_chooser_native_new("Save File", m_parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
    auto* chooser = GTK_FILE_CHOOSER(m_dialog.get());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, default_folder());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(m_dialog.get()), TRUE);
    g_signal_connect(m_dialog.get(), "response", G_CALLBACK(on_dialog_response), this);
    // Stored before the dialog is shown, so the response handler finds the download it is about.
    m_asking_for = std::move(download);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_dialog.get()));
}

void DownloadsGtk::on_dialog_response(GtkFileChooserNative* dialog, int response, DownloadsGtk* self)
{
    // Moved out before close_dialog, which cancels whatever m_asking_for still holds.
    auto download = std::move(self->m_asking_for);
    // The path is read while the dialog exists, since close_dialog destroys it. Any response but
    // accept leaves it null, which cancels the download below.
    GString path(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr);
    self->close_dialog();
    if (!download)
        return;
    if (!path) {
        webkit_download_cancel(download.get());
        return;
    }
    // The dialog asked before it let an existing name through; a file that appears only now is not replaced.
    webkit_download_set_allow_overwrite(download.get(), g_file_test(path.get(), G_FILE_TEST_EXISTS));
    // Supplies the destination that on_decide_destination left open, so the held download can go
    // on.
    webkit_download_set_destination(download.get(), path.get());
}

void DownloadsGtk::close_dialog()
{
    // Still set only when the dialog closes without a response, as in the destructor; the held
    // download would otherwise wait for an answer that cannot come.
    if (auto download = std::move(m_asking_for))
        webkit_download_cancel(download.get());
    if (!m_dialog)
        return;
    g_signal_handlers_disconnect_by_data(m_dialog.get(), this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(m_dialog.get()));
    // An empty m_dialog is what lets the next download open a dialog.
    m_dialog.reset();
}

}
