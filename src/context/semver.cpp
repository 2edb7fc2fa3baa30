/*
 * Parses version strings strictly, orders them by semantic-version precedence and writes them
 * back. Parsing cuts the text from the right, first the build part, then the pre-release, and what
 * remains must be exactly three numbers. Anything malformed gives no value instead of a partial
 * one. Comparison relies on the pre-release form that parsing enforces.
 */
#include "context/semver.h"

#include <charconv>

namespace tevra::context {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros ("01") and values that do not fit 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, so "1..2" gives three and the callers can reject it. The parts are views into
// the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part goes first because it may contain dashes: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      // A numeric identifier such as "01" is refused here, though the build part may hold one;
      // compare_semver depends on this.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The build part is ignored, so "1.0.0+a" and "1.0.0+b" compare equal.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases: for "1.0.0" against "1.0.0-rc.1" this compares true
  // with false, which is greater.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare like their numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // Numeric identifiers rank below those with letters or dashes.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list wins: "alpha" ranks below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

// Gives back exactly the text that parse_semver accepted.
std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace tevra::context
