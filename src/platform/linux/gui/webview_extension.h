#pragma once
// A seam for test-only builds of the program: called once with the main webview and its content
// manager, before the page is loaded. It lives alone in its translation unit so that such a build
// can link its own definition in place of the program's, which does nothing.
#include <webkit2/webkit2.h>

namespace tevra::gui {

class GtkApp;

void extend_main_webview(GtkApp& app, WebKitWebView* view, WebKitUserContentManager* ucm);

}  // namespace tevra::gui
