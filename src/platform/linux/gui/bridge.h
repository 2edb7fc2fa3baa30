#pragma once
// The page's two schemes: "tevra" serves the page and its assets, "ipc" carries every call
// from the page (POST ipc://localhost/<command> with a JSON body).
#include <webkit2/webkit2.h>

#include <string>

#include "ipc/dispatch.h"
#include "util/json.h"

namespace tevra::gui {

class GtkApp;

// Registers both schemes on `web_context` (secure and CORS-enabled).
void register_schemes(GtkApp& app, WebKitWebContext* web_context);

// The script injected at document start into the top frame: window.__TEVRA__.
const std::string& bridge_shim_script();

// Framework plugin commands ("plugin:<plugin>|<command>") that passed the access check.
void handle_plugin_command(GtkApp& app, const std::string& name, const Json& args, ipc::Responder respond);

}  // namespace tevra::gui
