/*
 * Decides whether a webview may go to a URL, and shortens refused URLs for the log. Both uses rest
 * on one small splitter that takes out the scheme, the host and what follows them. Only http and
 * https are held to the page's own host; text without a scheme and all other schemes are allowed.
 */
#include "app/navigation_guard.h"

#include <algorithm>
#include <cctype>

#include "util/log.h"

namespace tevra {
namespace {

// `rest` points into the text given to split_url and is valid only as long as that text; scheme
// and host are copies.
struct UrlParts {
  std::string scheme;        // lower-cased; empty when the text has none
  bool has_authority = false;
  std::string host;          // as written, without user info and port
  std::string_view rest;     // path onward
};

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Text has no scheme when the colon is missing, comes first or follows a character no scheme can
// hold, as in "/a:b"; every part then stays empty. "HTTP:/Example.org:80/a?b" gives scheme "http",
// host "Example.org" and rest "/a?b".
UrlParts split_url(std::string_view url) {
  UrlParts p;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return p;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return p;
  }
  p.scheme.assign(url.substr(0, colon));
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view after = url.substr(colon + 1);
  // Special schemes treat "\" like "/" and tolerate missing or extra slashes.
  std::size_t slashes = 0;
  while (slashes < after.size() && (after[slashes] == '/' || after[slashes] == '\\')) ++slashes;
  // http and https have a host however many slashes follow the colon, even none; other schemes
  // need two, so "mailto:a@b" has no host.
  if ((p.scheme == "http" || p.scheme == "https") || slashes >= 2) {
    p.has_authority = true;
    after.remove_prefix(slashes);
    auto end = after.find_first_of("/\\?#");
    std::string_view authority = after.substr(0, end);
    p.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 address contains colons itself, so it is cut at its bracket and not at the first
    // colon: "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      p.host.assign(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    } else {
      p.host.assign(authority.substr(0, authority.find(':')));
    }
  } else {
    p.rest = after;
  }
  return p;
}

// The WHATWG rule: a host whose last label is a number (decimal, or hex with 0x) is an IPv4 address.
bool is_ipv4_like(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" also counts as a number, since all_of is true for an empty range.
    return std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return std::isxdigit(c); });
  }
  return std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Navigation decide_navigation(std::string_view url) {
  const UrlParts p = split_url(url);
  if (p.scheme.empty()) return Navigation::Allow;
  if (p.scheme != "http" && p.scheme != "https") return Navigation::Allow;
  std::string host = p.host;
  // None of these could equal the own host below either; the test states outright that missing
  // hosts and IP addresses are refused.
  if (host.empty() || host.front() == '[' || is_ipv4_like(host)) return Navigation::Deny;
  // Folds ASCII letters only, so the result does not depend on the locale.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  // The whole host must match: "a.tevra.localhost" and "tevra.localhost." are refused. The port
  // was cut off earlier and plays no part.
  return host == kOwnOriginHost ? Navigation::Allow : Navigation::Deny;
}

std::string url_for_log(std::string_view url) {
  const UrlParts p = split_url(url);
  std::string_view rest = p.rest;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (p.scheme.empty()) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string out = p.scheme + ":";
  if (p.has_authority) out += "//" + p.host;
  out.append(rest);
  return out;
}

Navigation navigation_decision(std::string_view url) {
  const Navigation d = decide_navigation(url);
  // Query strings and fragments can carry codes or tokens: they never reach the log.
  if (d == Navigation::Deny) log_line("navigation-guard", "blocked " + url_for_log(url));
  return d;
}

}  // namespace tevra
