#pragma once

// A window's downloads. The web engine would save any file a page offers, of any name, straight into the download
// folder and over what is there; here a download is only the user's: the shell's hook judges it (who started it,
// the name to offer), and a save dialog asks where it goes. Nothing is written before the user picks a place, and
// an existing file is replaced only after the dialog's own confirmation. Main thread only.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/Navigation.h"
#include "framework/gtk/GObjectPtr.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tovrek::framework::gtk {

class DownloadsGtk {
public:
    using Judge = std::function<std::optional<std::string>(DownloadRequest const&)>;

    // judge: the window's download hook; without one every download is refused.
    DownloadsGtk(WebKitWebContext* context, WebKitWebView* view, GtkWindow* parent, Judge judge);
    ~DownloadsGtk(); // cancels the downloads still waiting for a place and closes the dialog
    DownloadsGtk(DownloadsGtk const&) = delete;
    DownloadsGtk& operator=(DownloadsGtk const&) = delete;

    // The user started a navigation to this address in the view; a download of it that begins soon after is theirs.
    void note_user_navigation(std::string const& uri);

private:
    static constexpr std::chrono::seconds user_navigation_lifetime { 10 };
    static constexpr std::size_t user_navigations_kept = 8;

    static void on_started(WebKitWebContext*, WebKitDownload* download, DownloadsGtk* self);
    static int on_decide_destination(WebKitDownload* download, char const* suggested, DownloadsGtk* self);
    static void on_failed(WebKitDownload* download, void* error, DownloadsGtk* self);
    static void on_dialog_response(GtkFileChooserNative* dialog, int response, DownloadsGtk* self);

    Initiator take_initiator(std::string const& uri);
    void forget(WebKitDownload* download);
    void ask_where(GObjectPtr<WebKitDownload> download, std::string const& name);
    void close_dialog();

    struct UserNavigation {
        std::string uri;
        std::chrono::steady_clock::time_point when;
    };
    struct Waiting {
        GObjectPtr<WebKitDownload> download;
        Initiator initiator;
    };

    WebKitWebContext* m_context;
    WebKitWebView* m_view;
    GtkWindow* m_parent;
    Judge m_judge;
    std::deque<UserNavigation> m_user_navigations;
    std::vector<Waiting> m_waiting; // started, no place decided yet
    // One save dialog at a time: a page cannot pile dialogs up, and a download started meanwhile is refused.
    GObjectPtr<GtkFileChooserNative> m_dialog;
    GObjectPtr<WebKitDownload> m_asking_for;
};

}
