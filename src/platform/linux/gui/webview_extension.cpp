#include "platform/linux/gui/webview_extension.h"

namespace tevra::gui {

void extend_main_webview(GtkApp&, WebKitWebView*, WebKitUserContentManager*) {}

}  // namespace tevra::gui
