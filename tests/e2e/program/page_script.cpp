// The page check hook of the test-only program `tevra-e2e`: with TEVRA_E2E_SCRIPT set, that
// script runs each time a page has loaded (after a web process crash, the page loaded again or the
// page that says it keeps crashing, and whatever a click on that page loads) and reports through
// window.webkit.messageHandlers.tevraE2e ("E2E-RESULT" lines on standard output); when it reports
// finished, a snapshot of the window is written to TEVRA_E2E_SCREENSHOT and the program exits.
// Linked in place of the program's empty webview extension; never shipped.
#include <cairo.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/gui/gtk_app.h"
#include "platform/linux/gui/webview_extension.h"
#include "shared/config.h"

namespace tevra::gui {

namespace {

struct E2eHook {
  GtkApp* app;
  std::string script;
};

void on_e2e_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  const char* path = g_getenv("TEVRA_E2E_SCREENSHOT");
  if (surface && path) {
    cairo_status_t st = cairo_surface_write_to_png(surface, path);
    std::printf("E2E-SCREENSHOT %s %s\n", st == CAIRO_STATUS_SUCCESS ? "ok" : "failed", path);
  } else {
    std::printf("E2E-SCREENSHOT failed %s\n", err ? err->message : "no surface");
  }
  std::fflush(stdout);
  if (surface) cairo_surface_destroy(surface);
  if (err) g_error_free(err);
  app->exit(0);
}

void on_e2e_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* hook = static_cast<E2eHook*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string line = text ? text : "";
  g_free(text);
  std::printf("E2E-RESULT %s\n", line.c_str());
  std::fflush(stdout);
  if (line.find("\"finished\":true") != std::string::npos) {
    webkit_web_view_get_snapshot(hook->app->main_webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_e2e_snapshot, hook->app);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* hook = static_cast<E2eHook*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, hook->script.c_str(), static_cast<gssize>(hook->script.size()), nullptr,
                                      "tevra-e2e.js", nullptr, nullptr, nullptr);
}

}  // namespace

void extend_main_webview(GtkApp& app, WebKitWebView* view, WebKitUserContentManager* ucm) {
  auto path = env_var("TEVRA_E2E_SCRIPT");
  if (!path) return;
  std::ifstream in(*path);
  std::stringstream buf;
  buf << in.rdbuf();
  auto* hook = new E2eHook{&app, buf.str()};
  webkit_user_content_manager_register_script_message_handler(ucm, "tevraE2e");
  g_signal_connect(ucm, "script-message-received::tevraE2e", G_CALLBACK(on_e2e_message), hook);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), hook);
}

}  // namespace tevra::gui
