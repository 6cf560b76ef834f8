#pragma once

// The web view's context menu, cut down to what an application page needs: Cut, Copy, Paste and Select All in
// editable and selected text, Copy Link Address on a link. Navigation, new windows, downloads, media controls and
// the inspector never appear; where nothing is left, no menu opens. Main thread only.

typedef struct _WebKitWebView WebKitWebView;

namespace tovrek::framework::gtk {

// Filters every context menu of the web view from now on.
void limit_context_menu(WebKitWebView* web_view);

}
