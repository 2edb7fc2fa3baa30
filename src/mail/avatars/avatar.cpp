/*
 * Chooses the picture shown for a mail sender: a contact photo, a logo of the sender's domain, or
 * initials. resolve_avatar tries them in that order and falls through to the initials, so it has
 * an answer for every request. Logos are cached per domain in the mail store, including the result
 * that none was found, and a row is fetched again once it is over 30 days old. Logos reach the
 * caller as base64 data URLs, a contact photo as its https URL.
 */
#include "mail/avatars/avatar.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

#include "util/text.h"

namespace tevra {

namespace {

constexpr std::int64_t kLogoMaxAgeMs = 2'592'000'000;  // 30 days

// Entries must be lower case, since they are compared exactly with the output of sender_domain.
// The array size has to follow the list: a larger number would add empty entries.
constexpr std::array<std::string_view, 35> kFreeMailDomains = {
    "gmail.com",      "googlemail.com", "outlook.com",  "hotmail.com", "live.com",     "msn.com",
    "hotmail.co.uk",  "yahoo.com",      "yahoo.co.uk",  "ymail.com",   "icloud.com",   "me.com",
    "mac.com",        "aol.com",        "proton.me",    "protonmail.com", "pm.me",     "gmx.de",
    "gmx.net",        "gmx.com",        "web.de",       "mail.com",    "zoho.com",     "yandex.ru",
    "yandex.com",     "fastmail.com",   "hey.com",      "tutanota.com", "wp.pl",       "o2.pl",
    "onet.pl",        "op.pl",          "interia.pl",   "qq.com",      "163.com"};

std::string_view trim_text(std::string_view s) {
  // Unicode trimming is used on valid UTF-8 only; other input loses just spaces and tabs at its
  // ends.
  if (is_valid_utf8(s)) return trim_unicode_whitespace(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone and ignores the locale; bytes of multibyte characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string avatar_initials(const std::optional<std::string>& name, std::string_view email) {
  std::string_view source = email;
  // A name of nothing but whitespace counts as absent, and the address is used.
  if (name && !trim_text(*name).empty()) source = trim_text(*name);
  icu::UnicodeString picked;
  int found = 0;
  bool at_piece_start = true;
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(source.size());
  while (i < len && found < 2) {
    UChar32 c = 0;
    // Advances i past the character, or past the invalid bytes, in which case c is negative. The
    // loop therefore moves on for malformed input too.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(source.data()), i, len, c);
    if (c < 0) {  // an invalid byte is a character of its own, not alphanumeric
      at_piece_start = false;
      continue;
    }
    if (u_isUWhiteSpace(c) || c == '.' || c == '@' || c == '_') {
      at_piece_start = true;
      continue;
    }
    if (at_piece_start && (u_isalpha(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
                           u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER)) {
      picked.append(c);
      ++found;
    }
    // Cleared after whatever character began the piece, even one that was not picked. "(Jo) Smith"
    // gives "S", because the bracket used up the start of the first piece.
    at_piece_start = false;
  }
  if (found == 0) return "?";
  // The root locale makes the result independent of the user's language. Upper-casing can lengthen
  // the text, as "ß" becomes "SS".
  picked.toUpper(icu::Locale::getRoot());
  std::string out;
  picked.toUTF8String(out);
  return out;
}

std::optional<std::string> sender_domain(std::string_view email) {
  email = trim_text(email);
  const auto at = email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view d = email.substr(at + 1);
  while (!d.empty() && d.back() == '>') d.remove_suffix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string domain = ascii_lower(d);
  // 253 characters is the DNS limit for a name and 63, below, the limit for a label. A name
  // without a dot is refused.
  if (domain.find('.') == std::string::npos || domain.size() > 253) return std::nullopt;
  bool has_non_digit = false;
  std::size_t start = 0;
  // Walks the labels; the last one ends at the end of the string, and start then passes the size
  // and stops the loop. An empty label, as in "a..com", is refused.
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string::npos) dot = domain.size();
    const std::string_view label = std::string_view(domain).substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-') return std::nullopt;
    for (char c : label) {
      // Non-ASCII letters fail here, so an internationalised domain passes only in its "xn--"
      // form.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return std::nullopt;
      if (!(c >= '0' && c <= '9')) has_non_digit = true;
    }
    start = dot + 1;
  }
  if (!has_non_digit) return std::nullopt;
  return domain;
}

bool is_free_mail_domain(std::string_view domain) {
  // Compares whole domains, so a subdomain of a listed one does not match.
  for (std::string_view d : kFreeMailDomains)
    if (d == domain) return true;
  return false;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to an unsigned byte comes first; where char is signed, a byte above 127 would
    // otherwise widen with its sign and spoil the upper bits.
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One or two bytes are left over. "M" becomes "TQ==" and "Ma" becomes "TWE="; the missing bits
  // are zero.
  if (const std::size_t rest = bytes.size() - i) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string avatar_data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64_encode(bytes);
}

bool avatar_request_valid(const AvatarRequest& request) {
  // Sizes are in bytes, and both limits are inclusive.
  return request.email.size() <= 320 && !(request.name && request.name->size() > 512);
}

std::optional<std::string> usable_contact_photo(const std::optional<std::string>& photo) {
  // Only https URLs of up to 2048 bytes pass; anything else makes resolve_avatar go on to a logo
  // or initials.
  if (!photo || photo->size() < 8 || photo->size() > 2048 || photo->rfind("https://", 0) != 0) return std::nullopt;
  if (trim_text(*photo).empty()) return std::nullopt;
  return photo;
}

std::optional<CachedAvatar> lookup_avatar(MailStore& store, std::string_view domain) {
  // The lock lasts for this call only, so resolve_avatar does not hold it while it fetches a logo.
  auto lock = store.read();
  auto st = lock->cached("SELECT kind, data, fetched_at_ms FROM avatars WHERE domain = ?1");
  if (!st) return std::nullopt;
  st->bind(1, domain);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  const auto type = st->type(1);
  // A database error or an unexpected column type is reported like a missing row, which makes the
  // caller fetch again and overwrite it.
  if (type != sqlite::ColumnType::Blob && type != sqlite::ColumnType::Null) return std::nullopt;
  auto kind = st->get_text(0);
  auto at = st->get_int64(2);
  if (!kind || !at) return std::nullopt;
  // Null data leaves the optional empty, which is how a stored "none" row comes back.
  CachedAvatar out{*kind, std::nullopt, *at};
  if (type == sqlite::ColumnType::Blob) out.data = st->blob(1);
  return out;
}

StoreResult<void> upsert_avatar(MailStore& store, std::string_view domain, std::string_view kind,
                                const std::optional<std::string>& data, std::int64_t fetched_at_ms) {
  auto lock = store.write();
  // One row per domain: a second write replaces kind, data and time together, so a "none" also
  // clears an old logo.
  auto st = TRY(lock->cached(
      "INSERT INTO avatars (domain, kind, data, fetched_at_ms) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(domain) DO UPDATE SET kind = ?2, data = ?3, fetched_at_ms = ?4"));
  st.bind(1, domain).bind(2, kind);
  if (data) st.bind_blob(3, *data);
  else st.bind_null(3);
  st.bind(4, fetched_at_ms);
  TRY(st.run());
  return {};
}

AvatarView resolve_avatar(MailStore& store, const AvatarRequest& request, bool sender_logos,
                          const LogoFetcher& fetch_logo, std::int64_t now_ms) {
  if (auto photo = usable_contact_photo(request.contact_photo)) return {AvatarView::Kind::Contact, *photo};
  if (sender_logos) {
    if (auto domain = sender_domain(request.email); domain && !is_free_mail_domain(*domain)) {
      const auto cached = lookup_avatar(store, *domain);
      // A row exactly 30 days old is still fresh. Without a fetch function a stale row is not
      // shown either, and the initials are used.
      const bool stale = !cached || now_ms - cached->fetched_at_ms > kLogoMaxAgeMs;
      if (!stale) {
        // A fresh "none" row ends in initials without a new fetch, so a domain with no logo is not
        // asked for at each request.
        if (cached->data && cached->kind != "none")
          return {AvatarView::Kind::Logo, avatar_data_url(cached->kind, *cached->data)};
      } else if (fetch_logo) {
        // The result of storing is ignored on purpose: the logo is shown even if it could not be
        // cached. A fetch without a logo replaces the row with "none", also where an older logo
        // was stored.
        if (auto logo = fetch_logo(*domain)) {
          (void)upsert_avatar(store, *domain, logo->media_type, logo->bytes, now_ms);
          return {AvatarView::Kind::Logo, avatar_data_url(logo->media_type, logo->bytes)};
        }
        (void)upsert_avatar(store, *domain, "none", std::nullopt, now_ms);
      }
    }
  }
  return {AvatarView::Kind::Initials, avatar_initials(request.name, request.email)};
}

}  // namespace tevra
