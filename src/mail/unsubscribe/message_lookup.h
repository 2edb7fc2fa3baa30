#pragma once
// The id rule of the reader commands and the lookup of one message by its
// thread and the id the page knows (its ext_id).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/store/mail_store.h"
#include "util/result.h"

namespace tevra {

inline constexpr const char* kInvalidId = "invalid_id";
inline constexpr const char* kMessageNotFound = "message_not_found";

// 1 to 512 bytes, no C0/C1 control character and no DEL; else "invalid_id".
[[nodiscard]] Status check_id(std::string_view id);

struct UnsubscribeHeaders {
  std::int64_t id = 0;
  std::string account_id;
  std::optional<std::string> message_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
};

// Checks both ids, then finds the message of that thread with that ext_id:
// "message_not_found" when there is none, a store error's text otherwise.
[[nodiscard]] Result<UnsubscribeHeaders> load_unsubscribe_headers(MailStore& store, std::string_view thread_id,
                                                                  std::string_view message_id);

}  // namespace tevra
