#pragma once

// What the framework tells the shell about a page's wish to go somewhere or to save a file.

#include <string>

namespace tovrek::framework {

// Who started a navigation or a download.
enum class Initiator {
    Shell, // the framework on the shell's request: a window's first page, navigate(), reload()
    User,  // the page, in answer to a click or key press of the user
    Page,  // the page on its own: a script, a frame, a refresh, a redirect of such a navigation
};

enum class Redirect {
    No,
    Yes, // a server answered an earlier request with this address
};

// A navigation the web view asks to approve, or a page's request for a new window.
struct Navigation {
    std::string url;
    Initiator initiator = Initiator::Page;
    Redirect redirect = Redirect::No;
};

// What was going on in a window when its page's web process ended.
enum class EndedDuring {
    Other,          // a crash, out of memory, a kill from outside: it counts toward giving the page up
    PageNavigation, // a navigation the page started itself, now refused until the user acts: it does not count
};

// A page's wish to save a file; the user picks the place in a save dialog.
struct DownloadRequest {
    std::string url;
    std::string suggested_name; // as the page or the server gave it: it may hold folders, dots, anything
    Initiator initiator = Initiator::Page;
};

}
