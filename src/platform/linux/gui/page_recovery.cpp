#include "platform/linux/gui/page_recovery.h"

#include <cstdio>

namespace tevra::gui {
namespace {

struct Recovery {
  WebKitWebView* view;
  gint64 last_reload_us = 0;  // monotonic; 0: none yet
  guint pending = 0;          // a reload waiting for its turn
};

void reload_now(Recovery& r) {
  r.last_reload_us = g_get_monotonic_time();
  webkit_web_view_reload(r.view);
}

gboolean on_reload_due(gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  r->pending = 0;
  reload_now(*r);
  return G_SOURCE_REMOVE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  // Ended by the program itself (a close): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  if (r->pending != 0) return;
  const gint64 spacing_us = static_cast<gint64>(kCrashReloadSpacingSeconds) * G_USEC_PER_SEC;
  const gint64 since_us = g_get_monotonic_time() - r->last_reload_us;
  if (r->last_reload_us == 0 || since_us >= spacing_us) {
    std::fprintf(stderr, "[window] the page's web process %s; loading the page again\n", why);
    reload_now(*r);
    return;
  }
  const auto wait_ms = static_cast<guint>((spacing_us - since_us) / 1000 + 1);
  std::fprintf(stderr, "[window] the page's web process %s again; loading the page again in %u ms\n", why, wait_ms);
  r->pending = g_timeout_add(wait_ms, on_reload_due, r);
}

void forget(gpointer data, GClosure*) {
  auto* r = static_cast<Recovery*>(data);
  if (r->pending != 0) g_source_remove(r->pending);
  delete r;
}

}  // namespace

void reload_page_after_crashes(WebKitWebView* view) {
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), new Recovery{view}, forget,
                        GConnectFlags{});
}

}  // namespace tevra::gui
