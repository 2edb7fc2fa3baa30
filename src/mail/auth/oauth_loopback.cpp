/*
 * Signs a user in through a browser: it listens on a loopback port, opens the provider's
 * authorization page and waits for the redirect that carries the code. run_loopback_authorization
 * drives this in order: bind, read back the port, build the redirect URI and a random state, open
 * the browser, then accept connections until one sends a request or time runs out. The request
 * line goes through UTF-8 repair, splitting and query decoding before the state is compared and
 * the code returned. The calls block the thread they run on.
 */
#include "mail/auth/oauth_loopback.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "net/http/http_client.h"

namespace tevra {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Closes the socket on every way out of a scope, early returns included. Copies are deleted
// because two owners would close the same number twice, perhaps after it was given to another
// file.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length; 0 marks a byte that can't start a character: a stray
    // continuation byte, C0 and C1, which would only begin overlong forms, and F5 upwards, beyond
    // U+10FFFF.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // After E0 a second byte below A0 would be an overlong form; after ED one from A0 up would
      // encode a surrogate (U+D800 to U+DFFF).
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // Likewise F0 needs at least 90 to reach U+10000, and F4 must stay below 90 so as not to
      // pass U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Moves on by one byte, so a valid character right after a bad byte is kept. A cut-off E2 82
      // at the end gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes + and %XX as in an HTML form; an incomplete or non-hex escape stays as written, so
// "a%2Bb+c%zz" gives "a+b c%zz". UTF-8 is repaired only after decoding, since one character may be
// spread over several escapes, as in %C3%A9.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return lossy_utf8(out);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The second white-space separated piece of a line (valid UTF-8).
std::optional<std::string> second_piece(std::string_view line) {
  std::vector<std::string> pieces;
  std::string cur;
  size_t i = 0;
  while (i < line.size()) {
    auto c = static_cast<unsigned char>(line[i]);
    // The following bytes are read without bounds checks: this relies on the caller having passed
    // the text through lossy_utf8 first and having cut it only at ASCII characters.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (line[i + 1] & 0x3F);
    if (len == 3) cp = ((c & 0x0F) << 12) | ((line[i + 1] & 0x3F) << 6) | (line[i + 2] & 0x3F);
    if (len == 4) cp = ((c & 0x07) << 18) | ((line[i + 1] & 0x3F) << 12) | ((line[i + 2] & 0x3F) << 6) | (line[i + 3] & 0x3F);
    if (is_unicode_space(cp)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(line.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.size() < 2) return std::nullopt;
  return pieces[1];
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL makes a closed connection
    // an error return where SIGPIPE could otherwise end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing more to tell it
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void write_http_response(int fd, std::string_view body, std::string_view status) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  write_all(fd, text);
}

std::string page(std::string_view label, bool ok, bool state_mismatch) {
  if (ok) {
    return "<html><body><h3>" + std::string(label) +
           " connected</h3><p>You can close this tab and return to Tevra.</p></body></html>";
  }
  if (state_mismatch) {
    return "<html><body><h3>" + std::string(label) +
           " connection failed</h3><p>State mismatch. You can close this tab.</p></body></html>";
  }
  return "<html><body><h3>" + std::string(label) +
         " connection failed</h3><p>You can close this tab and return to Tevra.</p></body></html>";
}

// Line means that at least one byte arrived, even without a line feed, as when the peer closed
// early or the buffer is full; Empty means it closed without sending anything.
enum class ReadOutcome { Line, Empty, Failed };

// Reads until the first line feed (a request line may arrive in pieces), at most 8192 bytes, all
// within `wait`.
ReadOutcome read_request_line(int fd, std::chrono::milliseconds wait, std::string& buffer, std::string& error) {
  constexpr size_t kMax = 8192;
  // One deadline covers all the pieces, so a sender that trickles bytes can't stretch the wait.
  auto deadline = Clock::now() + wait;
  char chunk[kMax];
  while (buffer.size() < kMax && buffer.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = os_error(EAGAIN);
      return ReadOutcome::Failed;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      error = os_error(errno);
      return ReadOutcome::Failed;
    }
    if (pr == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::recv(fd, chunk, kMax - buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error(errno);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return buffer.empty() ? ReadOutcome::Empty : ReadOutcome::Line;
}

Result<CallbackResult> handle_request(int conn, std::string_view raw, const std::string& state,
                                      const std::string& redirect_uri, const std::string& label) {
  auto read = callback_request_params(raw);
  if (!read) return fail(std::move(read.error()));
  auto params = std::move(*read);
  if (auto e = params.find("error"); e != params.end()) {
    write_http_response(conn, page(label, false, false), "400 Bad Request");
    return fail("oauth_provider_error:" + e->second);
  }
  auto s = params.find("state");
  if (s == params.end()) return fail("oauth_callback_missing_state");
  // The state must equal the one sent in the authorization URL, which ties the callback to this
  // sign-in. It is compared before the code is looked at, so a code that came with another state
  // is never returned.
  if (s->second != state) {
    write_http_response(conn, page(label, false, true), "400 Bad Request");
    return fail("oauth_state_mismatch");
  }
  auto code = params.find("code");
  if (code == params.end()) return fail("oauth_callback_missing_code");
  write_http_response(conn, page(label, true, false), "200 OK");
  // The redirect URI goes back with the code because the token request has to repeat it exactly.
  return CallbackResult{code->second, redirect_uri};
}

}  // namespace

Result<std::map<std::string, std::string>> callback_request_params(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  std::string_view first = text;
  if (auto lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto target = second_piece(first);
  if (!target) return fail("oauth_callback_invalid_request");

  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  // curl parses whole URLs, so the request target gets a scheme and host that are never contacted;
  // just the query is read back.
  std::string absolute = "http://localhost" + (target->starts_with("/") ? *target : "/" + *target);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, absolute.c_str(), 0); rc != CURLUE_OK) {
    return fail(std::string("oauth_callback_parse_failed:") + curl_url_strerror(rc));
  }
  char* q = nullptr;
  std::string query;
  // The query comes back still escaped, so parse_callback_query can split at & and = before
  // decoding: %26 inside a value stays part of it. A target without a query leaves the string
  // empty and yields an empty map.
  if (curl_url_get(url.get(), CURLUPART_QUERY, &q, 0) == CURLUE_OK && q != nullptr) {
    query = q;
    curl_free(q);
  }
  return parse_callback_query(query);
}

std::string base64url_no_pad(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  while (i + 3 <= bytes.size()) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  size_t rest = bytes.size() - i;
  // The last one or two bytes are filled up with zero bits and give two or three characters with
  // no = after them: "M" becomes "TQ", "Ma" becomes "TWE".
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// n counts random bytes, not characters: 24 bytes give a token of 32 characters. It must fit an
// int, the length type RAND_bytes takes.
std::string random_urlsafe_token(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Without a working secure random source no sign-in can be safe.
    std::abort();
  }
  auto out = base64url_no_pad(bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  return out;
}

// The S256 form of PKCE: the 32 digest bytes become 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::map<std::string, std::string> parse_callback_query(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // start may equal the size, after a trailing & or for an empty query; substr then gives an empty
  // piece, which is skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string name = form_decode(piece.substr(0, eq));
      // Splits at the first = alone, so "a=b=c" stores "b=c" under "a", and "flag" is stored with
      // an empty value.
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      // A repeated name keeps its last value: "code=1&code=2" leaves "2".
      out[std::move(name)] = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

Result<std::string> build_authorization_url(const LoopbackAuthorization& request, std::string_view redirect_uri,
                                            std::string_view state) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.authorization_endpoint.c_str(), 0); rc != CURLUE_OK) {
    return fail(std::string("oauth_auth_url_failed:") + curl_url_strerror(rc));
  }
  std::string scope;
  for (const auto& s : request.scopes) scope += (scope.empty() ? "" : " ") + s;
  std::string added = http::form_encode({{"client_id", request.client_id},
                                         {"response_type", "code"},
                                         {"redirect_uri", std::string(redirect_uri)},
                                         {"scope", scope},
                                         {"code_challenge", request.code_challenge},
                                         {"code_challenge_method", "S256"},
                                         {"state", std::string(state)},
                                         {"access_type", "offline"},
                                         {"prompt", "consent"}});
  // Appended as text: a URL library would rewrite the escapes of the endpoint's own query.
  std::string base = request.authorization_endpoint;
  std::string fragment;
  // The fragment is set aside and put back at the end, since parameters added behind # would not
  // be sent to the server.
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  // Picks the separator: "/a" gets ?, "/a?x=1" gets &, while "/a?" and "/a?x=1&" need none.
  auto qmark = base.find('?');
  if (qmark == std::string::npos) {
    base += "?";
  } else if (qmark + 1 < base.size() && !base.ends_with("&")) {
    base += "&";
  }
  std::string out = base + added + fragment;
  return out;
}

Result<CallbackResult> run_loopback_authorization(const LoopbackAuthorization& request,
                                                  const LoopbackOptions& options) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return fail("oauth_callback_bind_failed:" + os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below for the redirect
  // URI.
  addr.sin_port = 0;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 128) != 0) {
    return fail("oauth_callback_bind_failed:" + os_error(errno));
  }
  int flags = ::fcntl(listener.fd, F_GETFL);
  // Non-blocking, so accept4 returns at once when nobody has connected and the loop gets to check
  // its deadline.
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("oauth_callback_config_failed:" + os_error(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("oauth_callback_addr_failed:" + os_error(errno));
  }
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/oauth/callback";
  std::string state = random_urlsafe_token(24);
  auto url = build_authorization_url(request, redirect_uri, state);
  if (!url) return fail(url.error());
  if (!options.open_browser) return fail("oauth_browser_open_failed:no browser");
  // The socket is listening already, so a redirect that comes at once is queued until accept4
  // takes it.
  if (auto opened = options.open_browser(*url); !opened) return fail("oauth_browser_open_failed:" + opened.error());

  auto deadline = Clock::now() + options.callback_wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("oauth_callback_timeout");
    // accept() on Linux does not hand the listener's non-blocking mode to the connection, so the
    // request read below waits as it should.
    int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // No connection yet, an interrupted call or a client that gave up while queued: wait for the
      // next one, at most 100 ms or the time left if shorter, then try again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        pollfd p{listener.fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        continue;
      }
      return fail("oauth_callback_accept_failed:" + os_error(errno));
    }
    Fd conn(c);
    std::string buffer;
    std::string error;
    switch (read_request_line(conn.fd, options.read_wait, buffer, error)) {
      case ReadOutcome::Failed:
        return fail("oauth_callback_read_failed:" + error);
      case ReadOutcome::Empty:
        continue;  // a connection closed without a request: keep waiting
      case ReadOutcome::Line:
        // The first connection that sends anything settles the sign-in, as success or as error;
        // after that the listener closes.
        return handle_request(conn.fd, buffer, state, redirect_uri, request.page_label);
    }
  }
}

}  // namespace tevra
