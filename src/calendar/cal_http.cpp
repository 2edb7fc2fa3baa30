/*
 * Sends CalDAV requests and follows redirects itself, with one HTTP request per hop.
 * caldav_request builds the request anew on each pass of its loop, so the https check and the
 * choice to send credentials apply to each new address. Timeouts and the CA file come from the
 * client passed in; one process-wide default client is kept here behind a mutex.
 */
#include "calendar/cal_http.h"

#include <openssl/evp.h>

#include <mutex>
#include <vector>

#include "net/http/http_client.h"
#include "util/text.h"

namespace tevra::calendar {

namespace {

std::mutex g_defaults_mutex;
CalendarHttpClient g_defaults;

// Allows just the characters of an HTTP token, so a space or line break can't get into the request
// line.
bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool location_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Returns a copy, so a later change of the defaults does not reach clients already handed out.
Result<CalendarHttpClient> build_calendar_http_client() {
  std::lock_guard lock(g_defaults_mutex);
  return g_defaults;
}

void set_calendar_http_defaults(CalendarHttpClient client) {
  std::lock_guard lock(g_defaults_mutex);
  g_defaults = std::move(client);
}

std::string basic_authorization(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  // Each started group of 3 bytes becomes 4 characters, plus the NUL that EVP_EncodeBlock writes:
  // the 9 bytes of "user:pass" need 12 + 1. The returned n leaves the NUL out.
  std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  std::fill(plain.begin(), plain.end(), '\0');
  return "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

Result<CalendarResponse> caldav_request(const CalendarHttpClient& client, const CaldavRequest& request) {
  CalUrl current = request.url;
  for (int made = 0;; ++made) {
    // The limit counts requests, not redirects, so the first request uses up one of them.
    if (made >= kCalendarMaxRequests) return fail("caldav_too_many_redirects");
    if (current.scheme != "https") return fail("caldav_insecure_url:https_required");
    if (!valid_method(request.method)) return fail("caldav_bad_method:invalid method token");

    http::Request req;
    req.method = request.method;
    req.url = current.text;
    req.connect_timeout = client.connect_timeout;
    req.total_timeout = client.total_timeout;
    req.max_response_bytes = kCalendarBodyLimit;
    // The transport must not follow redirects, or a hop would skip the checks at the top of the
    // loop.
    req.max_redirects = 0;
    req.ca_file = client.ca_file;
    req.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    // The comparison is with the host the credentials belong to, not with the previous hop: a
    // foreign hop gets none, and a later hop back to that site gets them again.
    if (request.auth && same_site(request.auth->host, current) &&
        (!request.auth->username.empty() || !request.auth->password.empty())) {
      req.headers.emplace_back("Authorization", basic_authorization(request.auth->username, request.auth->password));
    }
    if (request.depth) req.headers.emplace_back("Depth", *request.depth);
    if (request.body) req.body = *request.body;
    // curl would otherwise send "Expect: 100-continue" for larger bodies and wait on it.
    req.headers.emplace_back("Expect", "");

    auto resp = http::send_checked(req);
    // Clears the Authorization value before any return; the next hop builds its own headers.
    for (auto& [name, value] : req.headers) std::fill(value.begin(), value.end(), '\0');
    if (!resp) {
      const http::TransferError& f = resp.error();
      switch (f.stage) {
        case http::TransferError::Stage::BodyTooLarge:
          if (f.declared_length) return fail("caldav_response_too_large:" + std::to_string(*f.declared_length));
          return fail("caldav_response_too_large:over_33554432");
        case http::TransferError::Stage::Body:
          return fail("caldav_body_read_failed:" + f.text);
        case http::TransferError::Stage::Request:
          break;
      }
      return fail("caldav_request_failed:" + f.text);
    }
    int status = resp->status;
    // The five codes are treated alike: the next pass repeats the method, Depth and body.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      auto location = resp->header("location");
      if (!location || !location_ok(*location)) return fail("caldav_redirect_without_location");
      // A relative location is resolved against the hop that sent it, not the first URL.
      auto next = resolve_url(current, *location);
      if (!next) return fail("caldav_redirect_invalid:" + next.error());
      current = std::move(*next);
      continue;
    }
    CalendarResponse out;
    out.status = static_cast<std::uint16_t>(status);
    // After redirects this is the address that gave the answer, not the one asked for.
    out.final_url = std::move(current);
    out.body = utf8_lossy(resp->body);
    return out;
  }
}

}  // namespace tevra::calendar
