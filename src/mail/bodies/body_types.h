#pragma once
// Records of the body fetch: how much of a message is stored, where it is
// fetched from, what is asked of the server and how a fetch fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mail/store/error.h"
#include "mail/store/eviction.h"  // account_files_dir, is_blob_hash

namespace tevra {

// Partial: a message above the full-fetch limit with its first part stored (the
// reader's text and HTML as far as they reach); all a body fetch ever takes of it.
enum class BodyState : std::uint8_t { None = 0, TextOnly = 1, Full = 2, Evicted = 3, Partial = 4 };

[[nodiscard]] std::optional<BodyState> parse_body_state(std::string_view text);
[[nodiscard]] std::string_view body_state_text(BodyState state);

struct FetchTarget {
  std::int64_t message_id = 0;
  std::string account_id;
  std::string ext_id;
  std::string mailbox_path;
  std::uint32_t uid = 0;
  std::int64_t size = 0;
  std::int64_t date_ms = 0;
  BodyState body_state = BodyState::None;
};

struct FetchSection {
  enum class Kind : std::uint8_t { Full, Partial, Part };
  Kind kind = Kind::Full;
  std::uint32_t limit = 0;  // Partial: bytes of the body text
  std::string part_id;      // Part: IMAP section number such as 2 or 1.3

  static FetchSection full() { return {}; }
  static FetchSection partial(std::uint32_t limit) { return {Kind::Partial, limit, {}}; }
  static FetchSection part(std::string id) { return {Kind::Part, 0, std::move(id)}; }
  bool operator==(const FetchSection&) const = default;
};

struct FetchError {
  enum class Kind : std::uint8_t { Store, NotFound, Offline };
  Kind kind = Kind::NotFound;
  MailStoreError store;  // Store
  std::string detail;    // Offline

  static FetchError from_store(MailStoreError e) { return {Kind::Store, std::move(e), {}}; }
  static FetchError not_found() { return {}; }
  static FetchError offline(std::string d) { return {Kind::Offline, {}, std::move(d)}; }
};

// "message not found", "unavailable offline: " + detail, or the store error's text.
[[nodiscard]] std::string fetch_error_text(const FetchError& error);

}  // namespace tevra
