/*
 * Performs one blocking HTTP exchange per call on a fresh libcurl handle and encodes form data for
 * request bodies. send_checked sets the options, then libcurl calls on_header and on_body during
 * the transfer; these fill the response and leave flags in two sink structs on the stack. After
 * the transfer those flags are read before libcurl's own result code, because a callback that
 * stops the transfer shows up there as a mere write error. send is the same exchange with the
 * error reduced to its text.
 */
#include "net/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <cstdlib>
#include <mutex>

namespace tevra::http {

namespace {

// curl_global_init has to run before the first handle is made; call_once makes concurrent first
// requests wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What on_body needs, reached through a raw pointer: the objects it points to must live until
// curl_easy_perform returns.
struct Sink {
  Response* response;
  std::size_t cap;
  const BodyChunkSink* stream = nullptr;
  CURL* curl = nullptr;
  std::size_t received = 0;
  bool overflow = false;
  bool stopped = false;
};

// Returning a number other than the bytes offered makes libcurl abort, so the two flags record
// which of our own reasons applied.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Counts bytes as libcurl delivers them, after any content decoding, so a small compressed
  // answer can still pass the cap. With a cap of 1000 and 900 received, a piece of 100 fits and
  // one of 101 is refused whole.
  if (sink->received + n > sink->cap) {
    sink->overflow = true;
    return 0;  // stops the transfer
  }
  sink->received += n;
  // The pointer is set even when the request has no receiver, so the function itself is tested for
  // being empty as well.
  if (sink->stream != nullptr && *sink->stream) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // send_checked fills in the status after the transfer, too late for a streaming receiver, so
    // it is fetched here before the piece is handed over.
    sink->response->status = static_cast<int>(status);
    if (!(*sink->stream)(*sink->response, std::string_view(data, n))) {
      sink->stopped = true;
      return 0;
    }
    return n;
  }
  sink->response->body.append(data, n);
  return n;
}

// State kept across header lines, which arrive one per call; a new status line resets it.
struct HeaderSink {
  Pairs* headers;
  int status = 0;
  bool complete = false;  // the final answer's header block has ended: what follows is its body
  std::optional<std::uint64_t> content_length;
};

// Returns the full size even for lines it ignores, since a shorter count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  Pairs* headers = sink->headers;
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or a 100 Continue)
    sink->complete = false;
    sink->status = 0;
    sink->content_length.reset();
    // Takes the three characters after the first space: in "HTTP/1.1 404 Not Found" the space is
    // at 8, so 9 to 11 are read as 404. A line too short for that leaves the status at 0.
    if (auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, sink->status);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after a 100 Continue ends a header block but not the final one, hence the
    // test for 200 and up. A followed redirect sets this too, and the next status line clears it.
    sink->complete = sink->status >= 200;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  // Lower-cased here because Response::header compares names exactly. The cast to unsigned char
  // keeps bytes above 127 valid for tolower.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (name == "content-length") {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The number must fill the whole value: "1234" is taken, while "12, 12", "-5" or a number too
    // large for 64 bits leaves the length unset.
    if (ec == std::errc() && end == value.data() + value.size()) sink->content_length = length;
  }
  headers->emplace_back(std::move(name), std::string(value));
  return n;
}

// Lets unique_ptr release the handle on the early returns of send_checked as well.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A line break inside a name or value would end the header early and begin another one.
bool header_line_ok(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Drops whether the request went out, the stage and the declared length; callers that decide on a
// retry need send_checked.
Result<Response> send(const Request& request) {
  auto r = send_checked(request);
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

std::expected<Response, TransferError> send_checked(const Request& request) {
  // Hides the namespace's own fail inside this function, as the error here is a TransferError. By
  // default it says nothing was sent, which holds for the checks made before the transfer.
  const auto fail = [](std::string text, bool sent = false) {
    return std::unexpected(TransferError{sent, std::move(text)});
  };
  global_init();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail("http client could not be created");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;
  Sink sink{&response, request.max_response_bytes, &request.on_body_chunk, c};
  HeaderSink header_sink{&response.headers};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first URL may be plain http, but a redirect is followed only to https; one to http fails
  // the transfer.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Covers the whole transfer, connecting included. To libcurl 0 means no time limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Refuses an answer on its declared length, before its body is read; on_body catches those that
  // declare none. A cap of 0 turns this check off in libcurl, while on_body still refuses the
  // first body byte.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
  // libcurl ignores SSL_CERT_FILE by itself; honour it as OpenSSL tools do.
  std::string ca;
  if (request.ca_file) {
    ca = *request.ca_file;
  } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    ca = env;
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Loopback peers are never reached through a proxy of the environment.
  if (std::getenv("NO_PROXY") == nullptr && std::getenv("no_proxy") == nullptr) {
    // This option overrides the environment's list, so it is set only when neither spelling of the
    // variable exists.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  }

  std::unique_ptr<curl_slist, ListFree> list;
  // The append returns the head of the list, so ownership is released first; otherwise reset would
  // free the list just extended. libcurl copies the line, so a temporary string is fine.
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  for (const auto& [name, value] : request.headers) {
    if (!header_line_ok(name) || !header_line_ok(value) || name.empty()) return fail("invalid request header");
    add(name + ": " + value);
  }
  std::string auth;
  if (request.bearer_token) {
    if (!header_line_ok(*request.bearer_token)) return fail("invalid request header");
    auth = "Authorization: Bearer " + *request.bearer_token;
    add(auth);
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST needs no verb here, as setting the post fields below selects it; other methods, such as
    // PUT, replace the verb by name.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(c);
  std::fill(auth.begin(), auth.end(), '\0');
  long sent_bytes = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent_bytes);
  // Lets the caller tell a request that never left, as after a refused connection, from one the
  // server may have acted on.
  const bool sent = sent_bytes > 0;
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    // Past the cap while reading, or refused on its declared length before any of the body was read.
    TransferError e{sent, "response larger than the limit", TransferError::Stage::BodyTooLarge};
    // If on_body did not overflow, libcurl refused the answer by its length, so the declared
    // number is the reason and worth passing on.
    if (!sink.overflow) e.declared_length = header_sink.content_length;
    return std::unexpected(std::move(e));
  }
  if (sink.stopped) return fail("stopped by the receiver", sent);
  if (rc != CURLE_OK) {
    // The buffer usually holds more detail than the generic text for the code, but libcurl may
    // leave it empty.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(TransferError{
        sent, std::move(detail), header_sink.complete ? TransferError::Stage::Body : TransferError::Stage::Request});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

// The loop variable is unsigned so that bytes above 127 index the hex table correctly: in UTF-8,
// "a b&é" becomes "a+b%26%C3%A9". The reserve covers the worst case of three characters per byte.
std::string form_encode_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '*') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // After the first pair the text holds at least its "=", so emptiness reliably marks the start:
    // the pairs a, 1 and b, 2 give "a=1&b=2".
    if (!out.empty()) out.push_back('&');
    out += form_encode_component(k);
    out.push_back('=');
    out += form_encode_component(v);
  }
  return out;
}

// The views point to string literals, so they stay valid for the whole run.
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace tevra::http
