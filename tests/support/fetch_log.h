#pragma once
// What a client asked an IMAP server for, read from the lines an IMAP proxy relayed.
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tevra::test {

// A header FETCH as the sync and the backfill send it (not a body or flag FETCH).
inline constexpr const char* kHeaderFetch = R"(\S+ UID FETCH (\S+) \(UID FLAGS INTERNALDATE RFC822\.SIZE BODYSTRUCTURE .*)";

// The UIDs of a UID set such as "7,10:12" ("*" and malformed parts are skipped).
inline std::set<std::uint32_t> uid_set(const std::string& text) {
  std::set<std::uint32_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const std::size_t colon = part.find(':');
    try {
      const unsigned long a = std::stoul(part.substr(0, colon));
      const unsigned long b = colon == std::string::npos ? a : std::stoul(part.substr(colon + 1));
      for (unsigned long u = std::min(a, b); u <= std::max(a, b); ++u) out.insert(static_cast<std::uint32_t>(u));
    } catch (const std::exception&) {
    }
    at = comma + 1;
  }
  return out;
}

// The UIDs whose headers were asked for on the connections `keep` accepts.
template <typename Keep>
std::set<std::uint32_t> header_fetch_uids(const std::vector<std::pair<int, std::string>>& received, Keep keep) {
  const std::regex re(kHeaderFetch);
  std::set<std::uint32_t> out;
  std::smatch m;
  for (const auto& [conn, line] : received)
    if (keep(conn) && std::regex_match(line, m, re)) out.merge(uid_set(m[1].str()));
  return out;
}

}  // namespace tevra::test
