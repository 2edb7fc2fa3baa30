#include "platform/linux/page_crashes.h"

#include <algorithm>

namespace tevra {

CrashAnswer on_page_crash(PageCrashes& crashes, std::int64_t now_ms) {
  while (!crashes.recent_ms.empty() && now_ms - crashes.recent_ms.front() >= kCrashRunMs) {
    crashes.recent_ms.pop_front();
  }
  crashes.recent_ms.push_back(now_ms);
  CrashAnswer answer;
  if (crashes.recent_ms.size() >= kCrashesBeforeGivingUp) answer.load = CrashLoad::crash_page;
  // The crash page is spaced too: a web process that dies whatever it loads must not spin.
  if (crashes.last_load_ms >= 0) {
    answer.wait_ms = std::max<std::int64_t>(0, kCrashReloadSpacingMs - (now_ms - crashes.last_load_ms));
  }
  return answer;
}

void note_crash_load(PageCrashes& crashes, std::int64_t now_ms) { crashes.last_load_ms = now_ms; }

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string crash_page_html(std::string_view app_uri) {
  // Served without the app's bundle: whatever made the page crash is not loaded with it.
  std::string html =
      "<!doctype html><html lang=\"en\" data-page-recovery=\"gave-up\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<title>Tevra</title><style>"
      "body{font:15px/1.5 system-ui,sans-serif;margin:0;display:grid;place-items:center;min-height:100vh;"
      "background:#f6f6f7;color:#1d1d1f}"
      "@media (prefers-color-scheme: dark){body{background:#1c1c1e;color:#f2f2f7}}"
      "main{max-width:32rem;padding:2rem;text-align:center}"
      "a{display:inline-block;margin-top:1rem;padding:.5rem 1.25rem;border-radius:6px;background:#2459c7;"
      "color:#fff;text-decoration:none}a:focus{outline:2px solid #2459c7;outline-offset:2px}"
      "</style></head><body><main><h1>Tevra's window stopped working</h1>"
      "<p>The page crashed each time it was loaded, so Tevra stopped loading it. Your mail, drafts and "
      "outgoing messages are safe: Tevra goes on syncing and sending meanwhile.</p>"
      "<a id=\"reload\" href=\"";
  html += escaped(app_uri);
  html += "\">Reload the window</a></main></body></html>";
  return html;
}

}  // namespace tevra
