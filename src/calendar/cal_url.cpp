/*
 * Turns typed addresses and server references into a CalUrl and decides which hosts count as one
 * site. Text passes through whatwg_prepare, then encode_loose_bytes, then curl's URL parser, and
 * finish reads the normalised parts back from the curl handle. normalize_calendar_url puts the
 * https rule in front of that path. The same-site checks compare hosts on their own, using the
 * public-suffix list built into libpsl. Nothing here touches the network, and failures come back
 * as Result errors or false.
 */
#include "calendar/cal_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "util/text.h"

namespace tevra::calendar {

namespace {

// Lets UrlHandle release the curl handle on every early return of the parsing functions.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// curl refuses blanks and raw non-ASCII bytes that a URL parser of the web would percent-encode.
std::string encode_loose_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char would index kHex out of bounds in the shifts below.
  for (unsigned char c : text) {
    // '%' is not in the list, so escapes already in the text are not doubled. A space becomes %20,
    // and "é" (bytes C3 A9) becomes %C3%A9.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes only complete escapes; a stray '%', as in "%zz" or a trailing "%4", is copied as it
// stands. The result may hold arbitrary bytes, which is why domain_to_ascii checks for UTF-8
// afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A domain as the URL standard serialises it: percent-decoded, lower case, international names
// as punycode (UTS #46, non-transitional).
Result<std::string> domain_to_ascii(std::string_view host) {
  std::string decoded = percent_decode(host);
  const bool ascii = std::ranges::all_of(decoded, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Names already in ASCII, "xn--" forms included, skip the IDN conversion and are only lowered.
  if (ascii) return lower_ascii(decoded);
  if (!is_valid_utf8(decoded)) return fail("invalid international domain name");
  char* out = nullptr;
  // "bücher.example" becomes "xn--bcher-kva.example". The output is allocated by libidn2, so it is
  // copied and then released with idn2_free.
  const int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return fail("invalid international domain name");
  }
  std::string result = lower_ascii(out);
  idn2_free(out);
  return result;
}

// The steps of the URL standard that curl's parser does not take: tabs and line breaks removed,
// C0 controls and spaces trimmed, "\" read as "/" before the query in http(s) URLs, and the host
// in its ASCII form. `base_is_special`: a reference without scheme resolves against an http(s) base.
Result<std::string> whatwg_prepare(std::string_view input, bool base_is_special) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string t;
  t.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  }
  // A scheme in the text itself overrides the base: "mailto:x" is not special even against an
  // https base. `rest` is the index after the scheme's colon, or 0 for a reference without one.
  bool special = base_is_special;
  std::size_t rest = 0;
  if (!t.empty() && std::isalpha(static_cast<unsigned char>(t[0]))) {
    std::size_t i = 1;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
      ++i;
    }
    if (i < t.size() && t[i] == ':') {
      special = is_special_scheme(lower_ascii(t.substr(0, i)));
      rest = i + 1;
    }
  }
  if (!special) return t;
  const std::size_t query = std::min(t.find_first_of("?#", rest), t.size());
  std::replace(t.begin() + static_cast<std::ptrdiff_t>(rest), t.begin() + static_cast<std::ptrdiff_t>(query), '\\',
               '/');
  // Without "//" there is no authority, so a path or query reference has no host to convert.
  if (t.compare(rest, 2, "//") != 0) return t;
  const std::size_t authority = rest + 2;
  const std::size_t authority_end = std::min(t.find_first_of("/?#", authority), t.size());
  const std::size_t at = t.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  const std::size_t host_start = (at != std::string::npos && at >= authority) ? at + 1 : authority;
  if (host_start < t.size() && t[host_start] == '[') return t;  // IPv6 literal
  std::size_t host_end = t.find(':', host_start);
  if (host_end == std::string::npos || host_end > authority_end) host_end = authority_end;
  auto host = TRY(domain_to_ascii(std::string_view(t).substr(host_start, host_end - host_start)));
  t.replace(host_start, host_end - host_start, host);
  return t;
}

// Returns a copy of one part and frees curl's string. An absent part and a failed read both give
// an empty string, so callers can't tell them apart.
std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Edits host and port on the handle first and reads the full URL last, so `text` reflects the
// edits. The caller keeps ownership of the handle.
Result<CalUrl> finish(CURLU* u) {
  // Host names compare and serialise in lower case.
  std::string host = part(u, CURLUPART_HOST);
  std::string lowered = lower_ascii(host);
  if (lowered != host && curl_url_set(u, CURLUPART_HOST, lowered.c_str(), 0) != CURLUE_OK) {
    return fail("invalid host");
  }
  // The scheme's default port is not part of the serialisation, so equal addresses read equal.
  const std::string scheme = lower_ascii(part(u, CURLUPART_SCHEME));
  if (std::string port = part(u, CURLUPART_PORT); !port.empty()) {
    // Strips leading zeros but keeps at least one digit: "0443" gives "443", and "000" gives "0"
    // because the start is capped at size - 1.
    const std::string digits = port.substr(std::min(port.find_first_not_of('0'), port.size() - 1));
    if ((scheme == "https" && digits == "443") || (scheme == "http" && digits == "80")) {
      curl_url_set(u, CURLUPART_PORT, nullptr, 0);
    } else if (digits != port) {
      curl_url_set(u, CURLUPART_PORT, digits.c_str(), 0);
    }
  }
  CalUrl out;
  out.text = part(u, CURLUPART_URL);
  out.scheme = lower_ascii(part(u, CURLUPART_SCHEME));
  out.host = lowered;
  if (out.text.empty()) return fail("malformed input");
  return out;
}

std::string describe(CURLUcode rc) { return curl_url_strerror(rc); }

// Accepts IPv6 with or without brackets, since URLs carry them and inet_pton does not take them.
// The buffer has the 16 bytes an IPv6 address needs.
bool is_ip_literal(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Makes "Example.com." and "example.com" compare equal by dropping trailing dots. A host of dots
// alone ends up empty, which same_registrable_domain rejects.
std::string normalize_host(std::string_view s) {
  std::string t(trim_unicode_whitespace(s));
  while (!t.empty() && t.back() == '.') t.pop_back();
  return lower_ascii(t);
}

}  // namespace

Result<CalUrl> parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return fail("out of memory");
  // Preparation has to come before encoding; otherwise the blanks and line breaks it removes would
  // already be %20 or %0A.
  std::string encoded = encode_loose_bytes(TRY(whatwg_prepare(text, false)));
  // The flag lets curl parse schemes it can't transfer, so refusing a scheme is left to the
  // caller.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(describe(rc));
  return finish(u.get());
}

Result<CalUrl> resolve_url(const CalUrl& base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(describe(rc));
  std::string ref = encode_loose_bytes(TRY(whatwg_prepare(reference, is_special_scheme(base.scheme))));
  if (ref.empty()) {
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return finish(u.get());
  }
  // Setting a URL on a handle that already holds one makes curl resolve a relative reference
  // against it, so the base must be set first.
  rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(describe(rc));
  return finish(u.get());
}

Result<CalUrl> normalize_calendar_url(std::string_view input) {
  std::string_view t = trim_unicode_whitespace(input);
  if (t.empty()) return fail("caldav_url_empty");
  std::string candidate;
  if (ascii_istarts_with(t, "webcal://")) {
    candidate = "https://" + std::string(t.substr(9));
  } else if (ascii_istarts_with(t, "http://")) {
    return fail("caldav_insecure_url:https_required");
  } else if (ascii_istarts_with(t, "https://")) {
    candidate = std::string(t);
  } else if (t.find("://") != std::string_view::npos) {
    return fail("caldav_insecure_url:https_required");
  } else {
    // An address without a scheme, such as "example.com/dav", is taken as https.
    candidate = "https://" + std::string(t);
  }
  auto url = parse_url(candidate);
  if (!url) return fail("caldav_url_invalid:" + url.error());
  if (url->scheme != "https") return fail("caldav_insecure_url:https_required");
  if (url->host.empty()) return fail("caldav_url_invalid:no_host");
  return url;
}

bool same_registrable_domain(std::string_view a, std::string_view b) {
  std::string x = normalize_host(a);
  std::string y = normalize_host(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  if (is_ip_literal(x) || is_ip_literal(y)) return false;
  const psl_ctx_t* psl = psl_builtin();
  if (psl == nullptr) return false;
  const char* rx = psl_registrable_domain(psl, x.c_str());
  const char* ry = psl_registrable_domain(psl, y.c_str());
  // A null result means that the host has no registrable domain, for example because it is itself
  // a public suffix like "co.uk"; such a host matches only itself. The pointers refer into x and
  // y, which must stay alive here.
  return rx != nullptr && ry != nullptr && std::string_view(rx) == std::string_view(ry);
}

bool same_site(std::string_view host, const CalUrl& url) {
  if (url.host.empty()) return false;
  return same_registrable_domain(url.host, host);
}

bool same_site(std::string_view host, std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && same_site(host, *parsed);
}

// '/' is escaped too, so the result stays a single path segment: "a/b c" gives "a%2Fb%20c".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tevra::calendar
