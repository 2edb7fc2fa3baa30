/*
 * Answers the page's two URI schemes and supplies the script the page calls through. Page requests
 * are looked up on the blocking pool and finished on the main thread. An ipc request passes the
 * access check before its body is read, then goes to a plugin command or a registered handler, and
 * both reply through a responder that posts to the main thread. Replies are JSON envelopes holding
 * "ok" or "err", which the script turns into a resolved or rejected promise.
 */
#include "platform/linux/gui/bridge.h"

#include <libsoup/soup.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

#include "bundle/host.h"
#include "bundle/page.h"
#include "context/command_access.h"
#include "context/page_serving.h"
#include "ipc/invocation.h"
#include "platform/linux/gui/gtk_app.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/startup_trace.h"

namespace tevra::gui {
namespace {

// Splits "scheme://host/path?query#fragment" into the scheme and the raw path.
void split_uri(std::string_view uri, std::string& scheme, std::string& path) {
  auto colon = uri.find(':');
  scheme = colon == std::string_view::npos ? "" : std::string(uri.substr(0, colon));
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  path.assign(rest.substr(0, rest.find_first_of("?#")));
}

void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            const std::vector<std::pair<std::string, std::string>>& headers, std::vector<std::uint8_t> body) {
  const gsize size = body.size();
  // g_bytes_new copies, so body may go when this returns. The stream and then the response hold
  // their own references, so ours are dropped along the way.
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // WebKit keeps the content type apart from the header list, so it is set in both.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  // The response takes ownership of h, so it isn't freed here.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  std::string scheme, path;
  split_uri(webkit_uri_scheme_request_get_uri(request), scheme, path);
  if (startup_tracing()) startup_mark("page-request " + path);
  // The request must outlive this callback; the extra reference is dropped in the posted task,
  // after the answer is sent.
  g_object_ref(request);
  // The lookup decompresses: it runs on the blocking pool, and the answer goes back to the main thread.
  boost::asio::post(app->runtime().blocking(), [app, request, scheme, path] {
    // The active web bundle when one is installed, else the built-in assets.
    auto bundles = app->states().get<bundle::BundleHost>();
    auto response = std::make_shared<context::PageResponse>(
        bundles ? bundle::serve_bundle_request(*bundles, *app->context().assets, path, scheme)
                : context::serve_page_request(*app->context().assets, path, scheme));
    app->runtime().post_main([request, response, path] {
      if (startup_tracing()) startup_mark("page-served " + path);
      const char* reason = response->status == 200 ? "OK" : response->status == 404 ? "Not Found" : "Error";
      finish(request, response->status, reason, response->headers, std::move(response->body));
      g_object_unref(request);
    });
  });
}

// Drains the body in blocks of up to 64 KiB. A request without a body gives an empty string, which
// the caller treats as no arguments.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[65536];
  while (true) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "plugin%3Aevent%7Clisten" becomes "plugin:event|listen". A "%" without two hex digits after
    // it is copied as it stands; checking the digits first also keeps stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& ipc_headers() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", std::string(context::kOwnOrigin)},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"},
  };
  return h;
}

// A failed command still gets HTTP 200, as the script reads the outcome from the "err" key and not
// from the status.
void answer(WebKitURISchemeRequest* request, const Result<Json>& result) {
  Json envelope = Json::object();
  if (result) {
    envelope["ok"] = *result;
  } else {
    envelope["err"] = result.error();
  }
  const std::string text = json_text(envelope);
  finish(request, 200, "OK", ipc_headers(), std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Page-controlled text in a log line: control characters would forge extra lines.
std::string printable(std::string_view s) {
  std::string out;
  // The cast keeps UTF-8 bytes: where char is signed they are negative and would count as below
  // 0x20. Text is cut at 200 bytes.
  for (char c : s.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A CORS preflight carries no call, so it is answered before the access check, with headers
  // alone.
  if (method && std::string_view(method) == "OPTIONS") {
    finish(request, 204, "No Content", ipc_headers(), {});
    return;
  }
  std::string scheme, path;
  split_uri(webkit_uri_scheme_request_get_uri(request), scheme, path);
  const std::string name = percent_decode(path.starts_with('/') ? std::string_view(path).substr(1) : path);
  if (startup_tracing()) startup_mark("ipc " + printable(name));

  std::string origin;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* o = soup_message_headers_get_one(h, "Origin")) origin = o;
  }
  context::AccessCaller caller;
  caller.origin = origin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The label depends on which view sent the request, not on anything written in it; other views
  // get an empty label.
  caller.window_label = view && view == app->main_webview() ? "main" : "";
  caller.webview_label = caller.window_label;

  // Checks the decoded name, the same string that is dispatched below, so the name checked and the
  // name run can't differ.
  auto route = context::check_command_access(*app->context().access, name, caller);
  if (!route) {
    log_line("ipc", "refused " + printable(name) + " from origin " + (origin.empty() ? "(none)" : printable(origin)));
    answer(request, fail(route.error()));
    return;
  }

  // Only the shim's POST carries a call; a GET (an image or link aimed at the scheme) never runs one.
  if (!method || std::string_view(method) != "POST") {
    answer(request, fail("IPC calls must use POST"));
    return;
  }
  const std::string body = read_body(request);
  Json args = Json::object();
  if (!body.empty()) {
    // Inside a request a repeated key keeps its last value; large byte lists stay compact.
    auto parsed = parse_ipc_json(body);
    if (!parsed) {
      answer(request, fail("invalid IPC request body: " + parsed.error()));
      return;
    }
    args = std::move(*parsed);
  }

  g_object_ref(request);
  // Copies of the responder share this flag, so the first answer wins. A second one would finish
  // the request again and drop a reference it doesn't own. Each command must answer once, as the
  // answer is also what releases the request.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ipc::Responder respond = [app, request, answered](Result<Json> result) {
    if (answered->exchange(true)) return;
    auto shared = std::make_shared<Result<Json>>(std::move(result));
    app->runtime().post_main([request, shared] {
      answer(request, *shared);
      g_object_unref(request);
    });
  };

  if (*route == context::Route::Plugin) {
    handle_plugin_command(*app, name, args, std::move(respond));
    return;
  }
  ipc::Caller ipc_caller{caller.origin, caller.window_label};
  // respond is moved into the call below, so this copy answers when no handler takes the name.
  auto fallback = respond;
  if (!ipc::invoke_handler(*app, name, std::move(args), ipc_caller, std::move(respond))) {
    fallback(fail(ipc::command_not_found(name)));
  }
}

}  // namespace

void register_schemes(GtkApp& app, WebKitWebContext* web_context) {
  webkit_web_context_register_uri_scheme(web_context, "tevra", on_page_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "ipc", on_ipc_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure keeps the schemes from being treated as mixed content; CORS-enabled lets a page on one
  // fetch from the other.
  for (const char* scheme : {"tevra", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

// Arguments may hold a Channel: JSON.stringify calls its toJSON, so channel 1 travels as
// "__CHANNEL__:1" and its messages come back through __deliver(1, message). listen builds on that;
// the function it returns drops the callback first, so events still on their way are ignored. The
// text/plain type doesn't itself call for a CORS preflight. A second injection returns at once and
// keeps the live callbacks.
const std::string& bridge_shim_script() {
  static const std::string script = R"JS((() => {
  if (window.__TEVRA__) return;
  const callbacks = new Map();
  let nextId = 1;
  const invoke = (command, args) =>
    fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(args === undefined ? {} : args),
    })
      .then((r) => r.json())
      .then((reply) => {
        if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        return reply.ok;
      });
  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      callbacks.set(this.id, (m) => this.onmessage(m));
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }
  async function listen(event, handler) {
    const channel = new Channel((m) => handler(m));
    const eventId = await invoke('plugin:event|listen', { event, handler: channel });
    return () => {
      callbacks.delete(channel.id);
      invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }
  const deliver = (id, message) => {
    const cb = callbacks.get(id);
    if (cb) cb(message);
  };
  Object.defineProperty(window, '__TEVRA__', {
    value: Object.freeze({ invoke, listen, Channel, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();)JS";
  return script;
}

}  // namespace tevra::gui
