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
// TooLarge: the server's answer for the message is more than the reader takes
// (a header of tens of megabytes); nothing is stored and it is not asked again.
enum class BodyState : std::uint8_t { None = 0, TextOnly = 1, Full = 2, Evicted = 3, Partial = 4, TooLarge = 5 };

[[nodiscard]] std::optional<BodyState> parse_body_state(std::string_view text);
[[nodiscard]] std::string_view body_state_text(BodyState state);

struct FetchTarget {
  std::int64_t message_id = 0;
  std::string account_id;
  std::string ext_id;
  std::string mailbox_id;  // the folder's, as its gate knows it
  std::string mailbox_path;
  std::uint32_t uid = 0;
  std::int64_t size = 0;
  std::int64_t date_ms = 0;
  BodyState body_state = BodyState::None;
};

struct FetchSection {
  enum class Kind : std::uint8_t { Full, Partial, Part, Prefix };
  Kind kind = Kind::Full;
  std::uint32_t limit = 0;  // Partial: bytes of the body text; Prefix: bytes of the message
  std::string part_id;      // Part: IMAP section number such as 2 or 1.3

  static FetchSection full() { return {}; }
  static FetchSection partial(std::uint32_t limit) { return {Kind::Partial, limit, {}}; }
  // The whole message's first `limit` bytes.
  static FetchSection prefix(std::uint32_t limit) { return {Kind::Prefix, limit, {}}; }
  static FetchSection part(std::string id) { return {Kind::Part, 0, std::move(id)}; }
  bool operator==(const FetchSection&) const = default;
};

struct FetchError {
  // TooLarge: the server answered, but with more than the reader takes in one
  // answer; asking again brings the same.
  // NotSent: the connection works and the server answered, but not with the
  // message: no answer for its UID after the session looked at the mailbox
  // afresh, an answer without the body, or a refusal (NO).
  // Gone: as NotSent, and the server's own search of the mailbox no longer lists the UID: the
  // message was deleted there.
  // Offline: the server could not be reached (the connection failed, was lost or timed out).
  // Failed: the server was reached, but the fetch failed otherwise (a BAD, an answer that could
  // not be read, a request that can't be sent); the detail says what.
  // Broke: the fetch of this message alone ended the session (the server closed the connection on
  // it, or went silent, right after answering): the server did not send it, and asking again at once
  // would only end the next session too.
  enum class Kind : std::uint8_t { Store, NotFound, Offline, TooLarge, NotSent, Gone, Failed, Broke };
  Kind kind = Kind::NotFound;
  MailStoreError store;  // Store
  std::string detail;    // Offline, NotSent, Gone, Failed
  std::int64_t size = 0;  // TooLarge: the message's (or part's) size in bytes, 0 when unknown

  static FetchError from_store(MailStoreError e) { return {Kind::Store, std::move(e), {}, 0}; }
  static FetchError not_found() { return {}; }
  static FetchError offline(std::string d) { return {Kind::Offline, {}, std::move(d), 0}; }
  static FetchError too_large(std::int64_t size) { return {Kind::TooLarge, {}, {}, size}; }
  static FetchError not_sent(std::string d) { return {Kind::NotSent, {}, std::move(d), 0}; }
  static FetchError gone(std::string d) { return {Kind::Gone, {}, std::move(d), 0}; }
  static FetchError failed(std::string d) { return {Kind::Failed, {}, std::move(d), 0}; }
  static FetchError broke(std::string d) { return {Kind::Broke, {}, std::move(d), 0}; }
};

// "message not found", "unavailable offline: " + detail, "too large to fetch (68.7 MB)"
// (without the size when it is unknown), "not sent by the server: " + detail, "gone from the
// server: " + detail, "fetch failed: " + detail, "not sent by the server: its fetch ended the
// session (" + detail + ")", or the store error's text.
[[nodiscard]] std::string fetch_error_text(const FetchError& error);
// Whether a text of fetch_error_text is that of NotSent, Gone or Broke: the message costs only itself.
[[nodiscard]] bool is_not_sent_text(std::string_view text);
// Whether a text of fetch_error_text is that of Broke: the session it was fetched on is over.
[[nodiscard]] bool is_broke_text(std::string_view text);
// Whether a text of fetch_error_text is that of Gone.
[[nodiscard]] bool is_gone_text(std::string_view text);
// Whether a text of fetch_error_text is that of Failed: the server was reached and answered.
[[nodiscard]] bool is_failed_text(std::string_view text);
// "512 bytes", "1.5 KB", "68.7 MB": units of 1024, as the page writes sizes.
[[nodiscard]] std::string size_text(std::int64_t bytes);

}  // namespace tevra
