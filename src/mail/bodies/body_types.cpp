/*
 * Gives body states and fetch errors their texts and reads them back. State names must match in
 * both directions and with the literals in the store's SQL. An error's kind survives only as the
 * beginning of its text: fetch_error_text puts a prefix there and the is_..._text functions test
 * for it, so both sides share the constants below.
 */
#include "mail/bodies/body_types.h"

#include <fmt/format.h>

namespace tevra {

namespace {
constexpr std::string_view kNotSentPrefix = "not sent by the server: ";
constexpr std::string_view kGonePrefix = "gone from the server: ";
constexpr std::string_view kFailedPrefix = "fetch failed: ";
// Begins with the whole of kNotSentPrefix on purpose of the tests below: a Broke text also passes
// is_not_sent_text. To tell the two apart, ask is_broke_text.
constexpr std::string_view kBrokePrefix = "not sent by the server: its fetch ended the session (";
}  // namespace

// The match is exact, including case. Callers choose what an unknown text means; the body store
// takes it as None.
std::optional<BodyState> parse_body_state(std::string_view text) {
  if (text == "none") return BodyState::None;
  if (text == "text_only") return BodyState::TextOnly;
  if (text == "full") return BodyState::Full;
  if (text == "evicted") return BodyState::Evicted;
  if (text == "partial") return BodyState::Partial;
  if (text == "too_large") return BodyState::TooLarge;
  return std::nullopt;
}

std::string_view body_state_text(BodyState state) {
  switch (state) {
    case BodyState::None: return "none";
    case BodyState::TextOnly: return "text_only";
    case BodyState::Full: return "full";
    case BodyState::Evicted: return "evicted";
    case BodyState::Partial: return "partial";
    case BodyState::TooLarge: return "too_large";
  }
  // Reached only by a value outside the enum.
  return "none";
}

std::string fetch_error_text(const FetchError& error) {
  switch (error.kind) {
    case FetchError::Kind::Store: return error.store.text();
    case FetchError::Kind::NotFound: return "message not found";
    case FetchError::Kind::Offline: return "unavailable offline: " + error.detail;
    case FetchError::Kind::TooLarge:
      return error.size > 0 ? "too large to fetch (" + size_text(error.size) + ")" : "too large to fetch";
    case FetchError::Kind::NotSent: return std::string(kNotSentPrefix) + error.detail;
    case FetchError::Kind::Gone: return std::string(kGonePrefix) + error.detail;
    case FetchError::Kind::Failed: return std::string(kFailedPrefix) + error.detail;
    case FetchError::Kind::Broke: return std::string(kBrokePrefix) + error.detail + ")";
  }
  return "message not found";
}

bool is_failed_text(std::string_view text) { return text.starts_with(kFailedPrefix); }

// Gone has a prefix of its own and needs the second test; Broke is covered by the first.
bool is_not_sent_text(std::string_view text) { return text.starts_with(kNotSentPrefix) || is_gone_text(text); }

bool is_gone_text(std::string_view text) { return text.starts_with(kGonePrefix); }

bool is_broke_text(std::string_view text) { return text.starts_with(kBrokePrefix); }

std::string size_text(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at TB, so larger sizes stay in that unit. 5242880 bytes become 5120 KB, then 5 MB.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  std::string text = fmt::format("{:.1f}", v);
  // Drops an empty decimal: 2048 bytes give "2 KB", while 1536 keep "1.5 KB".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + kUnits[unit];
}

}  // namespace tevra
