/*
 * Asks a domain's own web server for an icon and takes the first answer that has a 2xx status, a
 * body within the size limit and a listed image type. The Content-Type value is first reduced to a
 * bare lower-case type, and that reduced form is both what is checked and what is returned.
 */
#include "mail/avatars/logo_fetch.h"

#include "mail/safe_http/safe_http.h"

namespace tevra {

std::string logo_media_type(std::string_view v) {
  // Runs before the parameters are cut, so a control or non-ASCII byte after the semicolon also
  // gives an empty type, which matches nothing in the list.
  for (char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
  if (const auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Exact types only: the type goes into the page's data URL as it stands.
bool is_logo_media_type(std::string_view t) {
  for (std::string_view p : {"image/png", "image/svg+xml", "image/x-icon", "image/vnd.microsoft.icon"})
    if (t == p) return true;
  return false;
}

std::optional<FetchedLogo> fetch_domain_logo(const std::string& domain) {
  for (const char* path : {"/apple-touch-icon.png", "/favicon.ico"}) {
    auto r = safe_http::guarded_get("https://" + domain + path, kLogoMaxBytes);
    if (!r || r->too_large || r->status < 200 || r->status > 299) continue;
    const std::string type = logo_media_type(r->content_type);
    if (r->body.empty() || r->body.size() > kLogoMaxBytes || !is_logo_media_type(type)) continue;
    return FetchedLogo{type, std::move(r->body)};
  }
  return std::nullopt;
}

}  // namespace tevra
