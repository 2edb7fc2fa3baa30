#pragma once
// The page comes back when its web process dies under it.
#include <webkit2/webkit2.h>

namespace tevra::gui {

// When the view's web process crashes or is ended for its memory, the page is loaded again where it
// was; a window left blank would show nothing and answer nothing. Loads after a crash are spaced
// and a page that crashes at every load gives way to a plain page saying so, with a link that loads
// it again (platform/linux/page_crashes.h). The core, its stores and its tasks are in this process
// and go on meanwhile. A web process that dies while WebKit is still starting it, before it has told
// WebKit its process id, ends this whole program inside WebKit's launcher (a fatal GLib error,
// "readPIDFromPeer: Unexpected short read"), with no signal to the window, at whatever pace the loads
// come: the spacing here can't prevent that, only make fewer starts.
void reload_page_after_crashes(WebKitWebView* view);

}  // namespace tevra::gui
