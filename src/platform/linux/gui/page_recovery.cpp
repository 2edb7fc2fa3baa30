#include "platform/linux/gui/page_recovery.h"

#include <cstdio>
#include <string>

#include "platform/linux/page_crashes.h"

namespace tevra::gui {
namespace {

struct Recovery {
  WebKitWebView* view;
  PageCrashes crashes;
  std::string app_uri;     // where the page was when it last crashed
  CrashLoad due = CrashLoad::app;
  guint pending = 0;       // a load waiting for its turn
};

std::int64_t now_ms() { return g_get_monotonic_time() / 1000; }

void load_now(Recovery& r) {
  note_crash_load(r.crashes, now_ms());
  if (r.due == CrashLoad::app) {
    if (r.app_uri.empty()) webkit_web_view_reload(r.view);
    else webkit_web_view_load_uri(r.view, r.app_uri.c_str());
    return;
  }
  const std::string html = crash_page_html(r.app_uri);
  // Shown in the page's place: the address stays the page's, so the link goes back to it.
  if (r.app_uri.empty()) webkit_web_view_load_html(r.view, html.c_str(), nullptr);
  else webkit_web_view_load_alternate_html(r.view, html.c_str(), r.app_uri.c_str(), r.app_uri.c_str());
}

gboolean on_load_due(gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  r->pending = 0;
  load_now(*r);
  return G_SOURCE_REMOVE;
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  // Ended by the program itself (a close): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  // The crash page's address is the page's own, so this is where the page was either way.
  if (const char* uri = webkit_web_view_get_uri(view); uri && *uri) r->app_uri = uri;
  const CrashAnswer answer = on_page_crash(r->crashes, now_ms());
  r->due = answer.load;
  const char* what = answer.load == CrashLoad::app ? "loading the page again" : "showing that it keeps crashing";
  if (r->pending != 0) {
    std::fprintf(stderr, "[window] the page's web process %s again; %s\n", why, what);
    return;  // the waiting load takes the newer answer
  }
  if (answer.wait_ms == 0) {
    std::fprintf(stderr, "[window] the page's web process %s; %s\n", why, what);
    load_now(*r);
    return;
  }
  const auto wait = static_cast<guint>(answer.wait_ms + 1);
  std::fprintf(stderr, "[window] the page's web process %s again; %s in %u ms\n", why, what, wait);
  r->pending = g_timeout_add(wait, on_load_due, r);
}

void forget(gpointer data, GClosure*) {
  auto* r = static_cast<Recovery*>(data);
  if (r->pending != 0) g_source_remove(r->pending);
  delete r;
}

}  // namespace

void reload_page_after_crashes(WebKitWebView* view) {
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), new Recovery{view, {}, {}},
                        forget, GConnectFlags{});
}

}  // namespace tevra::gui
