/*
 * Splits an address text into display name and bare address and checks each part's characters and
 * shape, without looking anything up. parse_mailbox_list calls parse_mail_address for each entry
 * that is not blank; that function settles the angle brackets, then leaves the address to
 * parse_bare_address, which gives a bare reason that the caller wraps with the full text.
 * valid_user and valid_domain read the first and last character unchecked, so they rely on
 * parse_bare_address to refuse empty parts first.
 */
#include "mail/send/address_parse.h"

#include <algorithm>

namespace tevra::send {

namespace {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 local parts and names (SMTPUTF8)
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_user(std::string_view user) {
  if (user.size() >= 2 && user.front() == '"' && user.back() == '"') {
    for (std::size_t i = 1; i + 1 < user.size(); ++i) {
      const unsigned char c = user[i];
      if (c < 0x20 || c == 0x7f) return false;
      if (c == '\\') {
        // Skips the escaped character, which must lie before the closing quote. In the four
        // characters "a\" the backslash is at 2, i becomes 3, and 3 + 1 reaches the size, so the
        // user is refused: its last quote is escaped and closes nothing.
        if (++i + 1 >= user.size()) return false;
      } else if (c == '"') {
        return false;
      }
    }
    return true;
  }
  if (user.front() == '.' || user.back() == '.') return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const unsigned char c = user[i];
    if (c == '.') {
      // Reading one ahead stays in range, because a dot in last place was refused above.
      if (user[i + 1] == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
  }
  return true;
}

bool valid_domain(std::string_view domain) {
  if (domain.size() > 255) return false;
  if (domain.front() == '[') {
    // Needs at least one character between the brackets. Only the character set is checked, not
    // whether the content forms an address.
    if (domain.back() != ']' || domain.size() < 3) return false;
    return std::all_of(domain.begin() + 1, domain.end() - 1, [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == ':';
    });
  }
  std::size_t start = 0;
  // The bound includes the size so that a trailing dot gives an empty last label: 'a.b.' comes
  // round again with start 4 and is refused, while 'a.b' leaves the loop with start 4 above its
  // size 3.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!(c >= 0x80 || std::isalnum(c) || c == '-' || c == '_')) return false;
    start = end + 1;
  }
  return true;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A display name as written: quotes around it are removed, escapes undone.
Result<std::string> read_display_name(std::string_view raw) {
  raw = trim_ascii(raw);
  if (has_control(raw)) return fail("Invalid input");
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      // An escape drops the backslash and keeps the next character. A backslash right before the
      // closing quote has nothing to escape and is kept.
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

}  // namespace

// The result points into the passed text and must not outlive it.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

Result<std::string> parse_bare_address(std::string_view text) {
  if (has_control(text)) return fail("Invalid input");
  if (text.find_first_of("<>") != std::string_view::npos) return fail("Unbalanced angle bracket");
  // The last @ separates, because a quoted user may hold one itself: "a@b"@c.example has the user
  // "a@b".
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return fail("Missing domain or user");
  if (!valid_user(text.substr(0, at))) return fail("Invalid email user");
  if (!valid_domain(text.substr(at + 1))) return fail("Invalid email domain");
  return std::string(text);
}

Result<Address> parse_mail_address(std::string_view text) {
  const auto failed = [&](const std::string& reason) {
    return fail("invalid_address:" + std::string(text) + ":" + reason);
  };
  const std::string_view t = trim_ascii(text);
  if (t.empty()) return failed("Missing domain or user");
  const auto open = t.find('<');
  if (open == std::string_view::npos) {
    if (t.find('>') != std::string_view::npos) return failed("Unbalanced angle bracket");
    auto addr = parse_bare_address(t);
    if (!addr) return failed(addr.error());
    return Address{.name = {}, .email = *addr};
  }
  // Demands one '<' and one '>', with the latter at the very end. This holds for the display name
  // too, so a bracket inside a quoted name is refused.
  if (t.back() != '>' || t.find('<', open + 1) != std::string_view::npos ||
      t.find('>') != t.size() - 1)
    return failed("Unbalanced angle bracket");
  auto name = read_display_name(t.substr(0, open));
  if (!name) return failed(name.error());
  auto addr = parse_bare_address(trim_ascii(t.substr(open + 1, t.size() - open - 2)));
  if (!addr) return failed(addr.error());
  return Address{.name = std::move(*name), .email = std::move(*addr)};
}

Result<std::vector<Address>> parse_mailbox_list(const std::vector<std::string>& texts) {
  std::vector<Address> out;
  for (const auto& text : texts) {
    if (is_blank(text)) continue;
    out.push_back(TRY(parse_mail_address(text)));
  }
  return out;
}

}  // namespace tevra::send
