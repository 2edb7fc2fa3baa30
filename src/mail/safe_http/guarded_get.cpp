/*
 * Sends one HTTPS request through libcurl after vetting its URL in two steps. check_fetch_url
 * judges the text and the host name, then guarded_resolve looks the name up and keeps the
 * permitted addresses, and guarded_request ties the connection to those before it sends.
 * guarded_get and guarded_post differ only in the optional body they pass on. A response of any
 * HTTP status counts as success, and so does an oversized one, which comes back flagged and
 * without its body.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mail/safe_http/safe_http.h"

namespace tevra::safe_http {

namespace {

// Changes only A to Z, whatever the locale; bytes of UTF-8 sequences stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // With no flags set, libcurl reports a port missing from the URL as an error instead of filling
  // in a default, so the caller gets none and keeps its own default.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// A last label that is a number (decimal, 0x hex or octal) makes the host an
// IPv4 address in some spelling, which URL parsers turn into an address.
bool looks_numeric_ipv4(std::string_view host) {
  // Expects a lower-case host, as only '0x' is looked for. '0x7f.1' ends in the label '1' and
  // counts as numeric; 'a1.example' ends in 'example' and does not.
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() > 2 && last[0] == '0' && last[1] == 'x') {
    for (char c : last.substr(2))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  for (char c : last)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // A body of exactly max bytes still fits. With max 10 and 8 bytes stored, a chunk of 4 would
  // make 12, so it is refused whole. Returning 0 makes libcurl fail with a write error, and the
  // flag tells guarded_request that the limit was the cause.
  if (sink->body.size() + len > sink->max) {
    sink->too_large = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

Result<CheckedUrl> check_fetch_url(std::string_view url, const GuardRules& rules) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return fail("invalid_url");
  for (char c : url.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return fail("invalid_url");
  if (ascii_lower(url.substr(0, colon)) != "https") return fail("https_only");
  // The parser below takes a C string and would stop at a NUL, judging a shorter URL than the one
  // passed in.
  if (url.find('\0') != std::string_view::npos) return fail("invalid_url");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail("invalid_url");
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host) return fail("invalid_url");
  if (host->empty()) return fail("blocked_host");
  if (host->front() == '[') return fail("blocked_host");
  // The checks run on this lowered name without trailing dots, so 'LOCALHOST.' is treated like
  // 'localhost'. The parser's own spelling is kept in url_host.
  std::string domain = ascii_lower(*host);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) return fail("blocked_host");
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, domain.c_str(), &v4) == 1 || inet_pton(AF_INET6, domain.c_str(), &v6) == 1 ||
      looks_numeric_ipv4(domain))
    return fail("blocked_host");
  if (!rules.allow_loopback && (domain == "localhost" || (domain.size() > 10 && domain.ends_with(".localhost"))))
    return fail("blocked_host");
  CheckedUrl out;
  out.url = text;
  out.host = domain;
  out.url_host = *host;
  // libcurl has already refused a port that is not a number or is above 65535, so neither the
  // conversion nor the cast can fail here.
  if (auto port = url_part(u.get(), CURLUPART_PORT)) out.port = static_cast<std::uint16_t>(std::stoul(*port));
  return out;
}

Result<std::vector<std::string>> guarded_resolve(const std::string& host, const GuardRules& rules) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail(std::string("lookup failed: ") + gai_strerror(rc));
  std::vector<std::string> kept;
  // Refused addresses are dropped one by one: a host with one private and one public address goes
  // on with the public one. Each `continue` stays inside the loop, so the list is still freed
  // after it.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> a{};
      std::memcpy(a.data(), &sa->sin_addr, 4);
      if (is_blocked_ipv4(a) && !(rules.allow_loopback && a[0] == 127)) continue;
      inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> a{};
      std::memcpy(a.data(), &sa->sin6_addr, 16);
      static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      // Only ::1 itself is let through by the switch. An IPv4-mapped loopback address differs from
      // it and stays refused.
      if (is_blocked_ipv6(a) && !(rules.allow_loopback && a == kLoopback6)) continue;
      inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    const std::string t(text);
    // The text is compared because a lookup can return an address more than once; the first
    // occurrence keeps its place.
    bool dup = false;
    for (const auto& k : kept) dup = dup || k == t;
    if (!dup) kept.push_back(t);
  }
  freeaddrinfo(found);
  if (kept.empty()) return fail("blocked_address");
  return kept;
}

namespace {

struct Body {
  std::string_view content_type;
  std::string_view bytes;
};

Result<Response> guarded_request(std::string_view url, const std::optional<Body>& post, std::size_t max_body,
                                 const GuardRules& rules) {
  const CheckedUrl checked = TRY(check_fetch_url(url, rules));
  // Resolves url_host, not the trimmed host, because libcurl applies the pin only to the name it
  // finds in the URL itself.
  const auto addresses = TRY(guarded_resolve(checked.url_host, rules));
  // The connection may only go to the checked addresses: the name is pinned
  // to them, so the HTTP library resolves nothing itself.
  std::string pin = checked.url_host + ":" + std::to_string(checked.port) + ":";
  // Builds libcurl's HOST:PORT:ADDRESS[,ADDRESS] form. An IPv6 address needs brackets, since its
  // colons would otherwise read as field separators.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) pin += ",";
    pin += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  // libcurl keeps only the pointer to this list, as it does for the header list below, so both
  // must live until the transfer has ended.
  std::unique_ptr<curl_slist, ListDeleter> resolve(curl_slist_append(nullptr, pin.c_str()));
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl || !resolve) return fail("http client unavailable");
  Sink sink;
  sink.max = max_body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, checked.url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect comes back as a plain 3xx response. Following it would lead to a host that went
  // through neither check_fetch_url nor guarded_resolve.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The wildcard matches every host, so no proxy is used. A proxy would open the connection itself
  // and the pinned addresses would mean nothing.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rules.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rules.total_timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which is needed when several threads make
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Ends the transfer early when the announced length is over the limit; write_body catches a body
  // that announces none. libcurl reads 0 as no limit, so for max_body 0 write_body alone refuses a
  // non-empty body.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // libcurl ignores SSL_CERT_FILE by itself; honour it as OpenSSL tools do.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  // No default headers: "Accept:" takes back the one libcurl adds by itself.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept:"));
  if (!headers) return fail("http client unavailable");
  std::string type_line;
  if (post) {
    // A line break in the value would start a further header line.
    if (post->content_type.find_first_of("\r\n") != std::string_view::npos) return fail("invalid request header");
    type_line = "Content-Type: " + std::string(post->content_type);
    // Appending to a list that is not empty returns the same head, so `headers` goes on owning it;
    // a null result leaves the list as it was.
    if (!curl_slist_append(headers.get(), type_line.c_str())) return fail("http client unavailable");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The length is given because the bytes may contain NULs and need no terminator. libcurl does
    // not copy them, so the caller's buffer must last through the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->bytes.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->bytes.data());
  }
  const CURLcode rc = curl_easy_perform(c);
  Response out;
  // Both ways of passing the limit end here: the announced length, and write_body stopping midway.
  // A write error without the flag is an ordinary failure.
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && sink.too_large)) {
    out.too_large = true;
  } else if (rc != CURLE_OK) {
    return fail(curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* type = nullptr;
  // The string belongs to the curl handle and is copied before the handle goes away.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
  if (!out.too_large) out.body = std::move(sink.body);
  return out;
}

}  // namespace

Result<Response> guarded_get(std::string_view url, std::size_t max_body, const GuardRules& rules) {
  return guarded_request(url, std::nullopt, max_body, rules);
}

Result<Response> guarded_post(std::string_view url, std::string_view content_type, std::string_view body,
                              std::size_t max_body, const GuardRules& rules) {
  return guarded_request(url, Body{content_type, body}, max_body, rules);
}

}  // namespace tevra::safe_http
