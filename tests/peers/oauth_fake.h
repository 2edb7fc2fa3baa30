#pragma once
// A small HTTPS server on loopback (self-signed certificate made at run time) and, on top of it,
// a fake of Google's and Microsoft's OAuth endpoints (authorization, token, user info) that checks
// PKCE, redirect URIs and refresh tokens for real; plus a scripted "browser" that follows the
// authorization redirect to the program's loopback listener.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace tevra::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  [[nodiscard]] std::map<std::string, std::string> form() const;        // body as form pairs
  [[nodiscard]] std::map<std::string, std::string> query_pairs() const;
  [[nodiscard]] std::vector<std::string> form_names() const;            // in order
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Announced instead of the body's length (a larger value plays a transfer cut short).
  std::optional<std::size_t> content_length;
};

// PEM file of the process-wide test certificate (also its own CA), for SSL_CERT_FILE / ca_file.
[[nodiscard]] const std::string& test_ca_file();

class HttpsFake {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  [[nodiscard]] static Result<std::unique_ptr<HttpsFake>> start(Handler handler);
  ~HttpsFake();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<FakeRequest> requests() const;

 private:
  HttpsFake() = default;
  void serve();
  void handle(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> workers_;
};

// Google and Microsoft endpoints at the paths of OAuthEndpoints::at(origin).
class OAuthProviderFake {
 public:
  struct Settings {
    std::string client_id = "client-1";
    std::optional<std::string> client_secret;   // when set, token requests must carry it
    std::optional<std::string> authorize_error;  // redirect with error=… instead of a code
    bool rotate_refresh_tokens = false;
    bool send_expires_in = true;
    std::string userinfo_email = "Person@Example.COM";
    std::string userinfo_name = "A Person";
    std::chrono::milliseconds token_delay{0};
    // A scripted answer for every token request, when set.
    std::optional<FakeResponse> token_answer;
  };
  [[nodiscard]] static Result<std::unique_ptr<OAuthProviderFake>> start(Settings settings);
  [[nodiscard]] std::string origin() const { return server_->origin(); }
  [[nodiscard]] std::vector<FakeRequest> requests() const { return server_->requests(); }
  [[nodiscard]] std::vector<FakeRequest> token_requests() const;
  // Makes a refresh token known to the fake (as if issued earlier).
  void add_refresh_token(const std::string& token);
  void revoke_refresh_token(const std::string& token);
  [[nodiscard]] int refresh_grants() const { return refresh_grants_.load(); }
  Settings& settings() { return settings_; }

 private:
  FakeResponse answer(const FakeRequest& r);
  FakeResponse token(const FakeRequest& r);
  Settings settings_;
  std::unique_ptr<HttpsFake> server_;
  std::mutex mutex_;
  struct Grant {
    std::string client_id, redirect_uri, challenge;
  };
  std::map<std::string, Grant> codes_;
  std::map<std::string, bool> refresh_tokens_;  // token → still valid
  std::vector<std::string> access_tokens_;
  std::atomic<int> refresh_grants_{0};
  int counter_ = 0;
};

// Plays the user's browser: GETs the authorization URL from the fake, then delivers the redirect's
// target to the loopback listener over a raw socket.
class ScriptedBrowser {
 public:
  enum class Mode {
    Follow,          // the request line in one write
    SplitLine,       // the request line in two writes with a pause
    WrongState,      // state replaced
    DropState,       // state removed
    DropCode,        // code removed
    EmptyThenFollow, // first a connection closed without a byte, then the real request
    Silent,          // connects and sends nothing
    Nothing,         // never connects
    Raw,             // sends `raw` to the listener ("{state}" replaced by the request's state)
  };
  explicit ScriptedBrowser(Mode mode = Mode::Follow, std::string raw = {}) : mode_(mode), raw_(std::move(raw)) {}
  ~ScriptedBrowser();
  // The opener to inject: returns at once, works on its own thread like a real browser.
  Status open(std::string_view url);
  // Waits (bounded) for the browser to finish; the loopback answer's text.
  std::string answer();
  [[nodiscard]] std::string opened_url() const;

 private:
  void run(std::string url);
  Mode mode_;
  std::string raw_;
  mutable std::mutex mutex_;
  std::string url_;
  std::string answer_;
  std::thread thread_;
};

}  // namespace tevra::test
