#include "mail/bodies/body_types.h"

namespace tevra {

std::optional<BodyState> parse_body_state(std::string_view text) {
  if (text == "none") return BodyState::None;
  if (text == "text_only") return BodyState::TextOnly;
  if (text == "full") return BodyState::Full;
  if (text == "evicted") return BodyState::Evicted;
  if (text == "partial") return BodyState::Partial;
  return std::nullopt;
}

std::string_view body_state_text(BodyState state) {
  switch (state) {
    case BodyState::None: return "none";
    case BodyState::TextOnly: return "text_only";
    case BodyState::Full: return "full";
    case BodyState::Evicted: return "evicted";
    case BodyState::Partial: return "partial";
  }
  return "none";
}

std::string fetch_error_text(const FetchError& error) {
  switch (error.kind) {
    case FetchError::Kind::Store: return error.store.text();
    case FetchError::Kind::NotFound: return "message not found";
    case FetchError::Kind::Offline: return "unavailable offline: " + error.detail;
  }
  return "message not found";
}

}  // namespace tevra
