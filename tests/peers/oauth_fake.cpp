/*
 * Plays the outside parties of an OAuth login on the loopback interface: an HTTPS server, a
 * provider on top of it, and a browser. HttpsFake accepts on one thread and gives each connection
 * a worker, which reads one request, records it, calls the handler and closes. OAuthProviderFake
 * is such a handler: its authorize step hands out a code that its token step exchanges for tokens.
 * ScriptedBrowser fetches the authorize URL on its own thread and carries the redirect to the
 * local listener, altered as its mode says. Handlers run on several threads at once, so changing
 * state is kept under a mutex.
 */
#include "peers/oauth_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "mail/auth/oauth_loopback.h"
#include "net/http/http_client.h"
#include "util/json.h"

namespace tevra::test {

namespace {

using namespace std::chrono_literals;

char g_ca_path[64];  // plain storage: read by an exit handler

// One key and self-signed certificate for the whole test program, with the certificate also on
// disk for clients that want a CA file. The two pointers are held until the process ends.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string ca_file;
};

// Built on first use; the language makes a concurrent first call wait until the static is ready.
const Identity& identity() {
  static Identity id = [] {
    Identity out;
    out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(time(nullptr)));
    // Valid from an hour ago, so a slightly differing clock doesn't reject it, until seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, out.key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tevra test peer"), -1,
                               -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      // X509_add_ext stored a copy, so this one is still ours to free.
      X509_EXTENSION_free(ext);
    }
    // The signature covers everything set above; a field changed after this line would make it
    // invalid.
    X509_sign(x, out.key, EVP_sha256());
    out.cert = x;
    char path[] = "/tmp/tevra-test-ca-XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    // Only the certificate goes into the file; the key stays in memory.
    PEM_write_X509(f, x);
    fclose(f);
    out.ca_file = path;
    std::snprintf(g_ca_path, sizeof g_ca_path, "%s", path);
    // Registered while id is still being built, so it runs after id's destructor at exit. By then
    // ca_file is gone, which is why the path is kept in the global array; its 25 characters and
    // the terminator fit into 64 bytes.
    std::atexit([] { std::remove(g_ca_path); });
    return out;
  }();
  return id;
}

// One context shared by all connections of all fakes. HttpsFake::start() calls this before its
// thread exists, so the certificate is made before the first client arrives.
SSL_CTX* server_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, identity().cert);
    SSL_CTX_use_PrivateKey(c, identity().key);
    return c;
  }();
  return ctx;
}

// Form bodies and query strings are encoded alike, so one parser does for both.
std::map<std::string, std::string> decode_pairs(std::string_view text) { return parse_callback_query(text); }

std::string status_text(int status) { return std::to_string(status) + " " + http::reason_phrase(status); }

}  // namespace

const std::string& test_ca_file() { return identity().ca_file; }

std::map<std::string, std::string> FakeRequest::form() const { return decode_pairs(body); }
std::map<std::string, std::string> FakeRequest::query_pairs() const { return decode_pairs(query); }
// Names in the order sent, undecoded and with repeats, which a map would hide: "a=1&b&a=2" gives
// a, b, a. A piece without "=" counts as a name as a whole.
std::vector<std::string> FakeRequest::form_names() const {
  std::vector<std::string> out;
  std::string_view b = body;
  while (!b.empty()) {
    auto amp = b.find('&');
    auto piece = b.substr(0, amp);
    out.emplace_back(piece.substr(0, piece.find('=')));
    if (amp == std::string_view::npos) break;
    b.remove_prefix(amp + 1);
  }
  return out;
}

Result<std::unique_ptr<HttpsFake>> HttpsFake::start(Handler handler) {
  // A client that hangs up early (size caps, timeouts) must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpsFake> f(new HttpsFake());
  f->handler_ = std::move(handler);
  f->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname() reads it back below. Fakes
  // can thus run side by side.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(f->listen_fd_, 64) != 0) {
    return fail("fake: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  f->port_ = ntohs(addr.sin_port);
  (void)server_context();
  // The thread keeps a plain pointer. That holds because moving the unique_ptr doesn't move the
  // object, and the destructor joins the thread.
  f->thread_ = std::thread([p = f.get()] { p->serve(); });
  return f;
}

HttpsFake::~HttpsFake() {
  // The accept thread is joined first; after that workers_ no longer grows and can be walked
  // without the lock. Holding mutex_ here would block workers that still have to record their
  // request. The listening socket is closed last because serve() polls it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<FakeRequest> HttpsFake::requests() const {
  // Workers may still be adding requests, so the caller gets a copy made under the lock.
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsFake::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The wait is cut into 50 ms pieces so that a set stop_ is noticed even if no client ever
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A worker that starts at once has to wait for this lock before it can record its request.
    // Finished workers stay in the vector until the destructor joins them.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, c] { handle(c); });
  }
}

void HttpsFake::handle(int fd) {
  // Bounds each single read and write, so a client that goes quiet can't hold up the join in the
  // destructor for good.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(server_context());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[16384];
    size_t header_end = std::string::npos;
    size_t need = 0;
    for (;;) {
      // The 4 is the blank line "\r\n\r\n" itself: with headers ending at 100 and a body of 20,
      // reading stops at 124 bytes.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The search covers all data so far, so a separator split over two reads is found as well.
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        auto cl = data.substr(0, header_end);
        for (auto& ch : cl) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // 15 is the length of "content-length:", and stoul skips the space after it. Without this
        // header need stays 0 and the body is taken as empty.
        if (auto at = cl.find("content-length:"); at != std::string::npos) need = std::stoul(cl.substr(at + 15));
      }
    }
    // A client that left before its headers were complete is neither recorded nor answered. One
    // that left in the middle of the body is, with the part that came.
    if (header_end != std::string::npos) {
      FakeRequest r;
      std::string_view head(data.data(), header_end);
      auto line_end = head.find("\r\n");
      // "GET /a?b=1 HTTP/1.1" gives the method GET, the target /a?b=1, the path /a and the query
      // b=1.
      std::string_view first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      r.method = std::string(first.substr(0, sp1));
      r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        auto h = rest.substr(0, e);
        auto colon = h.find(':');
        if (colon != std::string_view::npos) {
          std::string name(h.substr(0, colon));
          // Names are stored in lower case, so handlers look up "authorization" however the client
          // wrote it. Of a repeated header the last value stays.
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          r.headers[name] = std::string(v);
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
      r.body = data.substr(header_end + 4, need);
      {
        // Recorded before the handler runs, so a test sees the request even while the answer is
        // delayed. The lock ends with this block; a handler that sleeps or calls requests() would
        // otherwise stall or deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      FakeResponse resp = handler_(r);
      // An empty "Content-Length" header from the handler means none at all: the body then ends
      // with the connection.
      const bool no_length = std::any_of(resp.headers.begin(), resp.headers.end(), [](const auto& h) {
        return h.first == "Content-Length" && h.second.empty();
      });
      // content_length lets a handler announce a length that differs from the body it sends.
      const std::size_t length = resp.content_length.value_or(resp.body.size());
      std::string out = "HTTP/1.1 " + status_text(resp.status) + "\r\nContent-Type: " + resp.content_type +
                        (no_length ? "" : "\r\nContent-Length: " + std::to_string(length)) +
                        "\r\nConnection: close\r\n";
      for (const auto& [k, v] : resp.headers) {
        // A Content-Length from the handler is never copied: an empty one has already suppressed
        // the line, and the number comes from length.
        if (k != "Content-Length") out += k + ": " + v + "\r\n";
      }
      out += "\r\n" + resp.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

Result<std::unique_ptr<OAuthProviderFake>> OAuthProviderFake::start(Settings settings) {
  std::unique_ptr<OAuthProviderFake> f(new OAuthProviderFake());
  f->settings_ = std::move(settings);
  // The settings are in place before the server starts, since a request can reach answer() from
  // then on.
  auto server = HttpsFake::start([p = f.get()](const FakeRequest& r) { return p->answer(r); });
  if (!server) return fail(server.error());
  f->server_ = std::move(*server);
  return f;
}

std::vector<FakeRequest> OAuthProviderFake::token_requests() const {
  std::vector<FakeRequest> out;
  for (auto& r : server_->requests()) {
    // The two token paths that answer() serves.
    if (r.path == "/token" || r.path == "/common/oauth2/v2.0/token") out.push_back(r);
  }
  return out;
}

void OAuthProviderFake::add_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  // The value tells whether the token may still be used; token() refuses a false entry just like
  // an unknown token.
  refresh_tokens_[token] = true;
}

void OAuthProviderFake::revoke_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_[token] = false;
}

// Routes by method and path, and anything unknown gets a 404. It is called from the workers of the
// server, possibly several at a time.
FakeResponse OAuthProviderFake::answer(const FakeRequest& r) {
  if (r.method == "GET" && (r.path == "/o/oauth2/v2/auth" || r.path == "/common/oauth2/v2.0/authorize")) {
    auto q = r.query_pairs();
    std::string location = q["redirect_uri"] + "?";
    if (settings_.authorize_error) {
      location += "error=" + http::form_encode_component(*settings_.authorize_error);
    } else {
      std::lock_guard lock(mutex_);
      std::string code = "code/" + std::to_string(++counter_) + "+x";  // needs encoding on the way back
      // What the token step must see again: the exchange has to name the same client and redirect
      // and prove the challenge.
      codes_[code] = Grant{q["client_id"], q["redirect_uri"], q["code_challenge"]};
      location += "code=" + http::form_encode_component(code) + "&state=" + http::form_encode_component(q["state"]);
    }
    return FakeResponse{302, "", "text/html", {{"Location", location}}};
  }
  if (r.method == "POST" && (r.path == "/token" || r.path == "/common/oauth2/v2.0/token")) return token(r);
  if (r.method == "GET" && r.path == "/v1/userinfo") {
    std::lock_guard lock(mutex_);
    auto h = r.headers.find("authorization");
    std::string auth = h == r.headers.end() ? "" : h->second;
    // Access tokens are compared as whole strings and stay valid as long as the fake lives. A
    // request without the header has an empty auth and ends at the 401.
    for (const auto& t : access_tokens_) {
      if (auth == "Bearer " + t) {
        return FakeResponse{200, json_text(Json{{"sub", "1"}, {"email", settings_.userinfo_email},
                                                {"name", settings_.userinfo_name}})};
      }
    }
    return FakeResponse{401, R"({"error":"invalid_token"})"};
  }
  return FakeResponse{404, "not found", "text/plain"};
}

FakeResponse OAuthProviderFake::token(const FakeRequest& r) {
  // Slept before the lock is taken, so other requests go on meanwhile.
  if (settings_.token_delay.count() > 0) std::this_thread::sleep_for(settings_.token_delay);
  // A fixed answer replaces all the checks below and changes no state.
  if (settings_.token_answer) return *settings_.token_answer;
  auto f = r.form();
  auto bad = [](std::string e) { return FakeResponse{400, json_text(Json{{"error", e}})}; };
  if (f["client_id"] != settings_.client_id) return bad("invalid_client");
  if (settings_.client_secret && f["client_secret"] != *settings_.client_secret) return bad("invalid_client");
  std::lock_guard lock(mutex_);
  // Must be called with mutex_ held. The counter is shared with the codes: on a fresh fake the
  // first login gets code/1+x, then access-2 and refresh-3.
  auto issue = [&](bool with_refresh) {
    std::string access = "access-" + std::to_string(++counter_);
    access_tokens_.push_back(access);
    Json out = {{"access_token", access}, {"token_type", "Bearer"}};
    if (settings_.send_expires_in) out["expires_in"] = 3599;
    if (with_refresh) {
      std::string refresh = "refresh-" + std::to_string(++counter_);
      refresh_tokens_[refresh] = true;
      out["refresh_token"] = refresh;
    }
    return FakeResponse{200, json_text(out)};
  };
  if (f["grant_type"] == "authorization_code") {
    auto it = codes_.find(f["code"]);
    if (it == codes_.end()) return bad("invalid_grant");
    // Copied because the erase below ends the life of the entry. The code is spent before it is
    // checked, so an exchange with a wrong verifier uses it up too.
    Grant g = it->second;
    codes_.erase(it);  // a code is good once
    if (g.client_id != f["client_id"] || g.redirect_uri != f["redirect_uri"] ||
        pkce_challenge(f["code_verifier"]) != g.challenge) {
      return bad("invalid_grant");
    }
    return issue(true);
  }
  if (f["grant_type"] == "refresh_token") {
    auto it = refresh_tokens_.find(f["refresh_token"]);
    if (it == refresh_tokens_.end() || !it->second) return bad("invalid_grant");
    // Counts only refreshes that are granted.
    ++refresh_grants_;
    // With rotation the old token stops working and the answer brings a new one. Without it the
    // answer has no refresh_token, and the client must go on using the one it has.
    if (settings_.rotate_refresh_tokens) it->second = false;
    return issue(settings_.rotate_refresh_tokens);
  }
  return bad("unsupported_grant_type");
}

ScriptedBrowser::~ScriptedBrowser() {
  // The thread works on this object's members, so it has to end first.
  if (thread_.joinable()) thread_.join();
}

// Returns at once; the visit goes on in the background while the caller waits at its listener.
Status ScriptedBrowser::open(std::string_view url) {
  {
    std::lock_guard lock(mutex_);
    url_ = std::string(url);
  }
  // Waits for an earlier visit, since assigning to a joinable thread would end the program. It is
  // done outside the lock because run() takes the mutex to store its answer.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, u = std::string(url)] { run(u); });
  return {};
}

std::string ScriptedBrowser::opened_url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::string ScriptedBrowser::answer() {
  // Blocks until the visit is over. A visit that got no connection, or whose mode reads no answer,
  // leaves answer_ as it was.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return answer_;
}

namespace {

// Dropping state from "/cb?code=1&state=2" leaves "/cb?code=1". The question mark stays even when
// nothing follows it.
std::string drop_param(std::string target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q + 1);
  std::string_view rest = std::string_view(target).substr(q + 1);
  bool first = true;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    // Compared with the "=", so dropping "state" keeps a parameter such as "state2=1".
    if (!piece.starts_with(name + "=")) {
      if (!first) out += "&";
      out += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The caller closes the descriptor; -1 means that nobody listens on the port or that no socket
// could be made.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {
// Reads until the other side closes, an error occurs or nothing comes for five seconds, and
// returns whatever arrived by then.
std::string read_answer(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}
}  // namespace

void ScriptedBrowser::run(std::string url) {
  if (mode_ == Mode::Nothing) return;
  // Raw mode doesn't contact the provider. It takes redirect_uri and state out of the authorize
  // URL and sends the test's own text straight to the listener.
  if (mode_ == Mode::Raw) {
    auto q = parse_callback_query(url.substr(url.find('?') + 1));
    const std::string& redirect = q["redirect_uri"];
    // Everything after the last colon, as in "4000/cb"; stoi stops at the slash and gives 4000.
    int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    std::string text = raw_;
    // The 7 is the length of "{state}"; only its first occurrence is replaced. This way a raw
    // request can still carry the state of this login.
    if (auto at = text.find("{state}"); at != std::string::npos) text.replace(at, 7, q["state"]);
    int fd = connect_loopback(port);
    if (fd < 0) return;
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    auto got = read_answer(fd);
    ::close(fd);
    std::lock_guard lock(mutex_);
    answer_ = got;
    return;
  }
  http::Request req;
  req.url = url;
  // The provider's certificate is signed by the test identity, so the request has to name that
  // file as its CA.
  req.ca_file = test_ca_file();
  req.total_timeout = 5s;
  auto resp = http::send(req);
  // Stored as text, so a test that expected a page from the listener can see why there is none.
  if (!resp || !resp->header("location")) {
    std::lock_guard lock(mutex_);
    answer_ = "browser: no redirect";
    return;
  }
  std::string location = *resp->header("location");
  // http://127.0.0.1:<port>/path?query
  auto host_start = location.find("://") + 3;
  auto path_start = location.find('/', host_start);
  int port = std::stoi(location.substr(location.find(':', host_start) + 1));
  std::string target = location.substr(path_start);
  if (mode_ == Mode::WrongState) {
    auto s = target.find("state=");
    // 6 is the length of "state=": the value ab becomes Xab, still present but no longer equal.
    if (s != std::string::npos) target.insert(s + 6, "X");
  }
  if (mode_ == Mode::DropState) target = drop_param(target, "state");
  if (mode_ == Mode::DropCode) target = drop_param(target, "code");
  // A connection that closes without a byte, then a pause, then the real request on a new one: the
  // listener has to go on listening after the first.
  if (mode_ == Mode::EmptyThenFollow) {
    int fd = connect_loopback(port);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(150ms);
  }
  int fd = connect_loopback(port);
  if (fd < 0) return;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Connects but never sends the request. The 15 seconds only bound the wait in case the listener
  // doesn't close first.
  if (mode_ == Mode::Silent) {
    char b;
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::recv(fd, &b, 1, 0);  // until the listener gives up on us
    ::close(fd);
    return;
  }
  // Twelve bytes always end inside the request line, as even "GET / HTTP/1.1" has 14. The pause
  // makes it likely that the listener reads the two parts separately.
  if (mode_ == Mode::SplitLine) {
    (void)::send(fd, request.data(), 12, MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    (void)::send(fd, request.data() + 12, request.size() - 12, MSG_NOSIGNAL);
  } else {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Taken only after the network part is over, so opened_url() isn't held up while the browser
  // waits for an answer.
  std::lock_guard lock(mutex_);
  answer_ = got;
}

}  // namespace tevra::test
