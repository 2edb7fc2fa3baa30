#pragma once
// The error of every mail-store routine and its display text.
#include <expected>
#include <string>
#include <string_view>

#include "mail/store/sqlite/sqlite.h"
#include "util/result.h"

namespace tevra {

struct MailStoreError {
  enum class Kind { SQLite, Io, Message };
  Kind kind = Kind::Message;
  std::string detail;  // the cause, without the "mail store" prefix
  int code = 0;        // engine result code for the SQLite variant

  MailStoreError() = default;
  MailStoreError(Kind k, std::string d, int c = 0) : kind(k), detail(std::move(d)), code(c) {}
  // Engine errors convert implicitly, so TRY can carry them out of a store routine.
  MailStoreError(const sqlite::Error& e) : kind(Kind::SQLite), detail(e.message), code(e.code) {}

  // "mail store: " (SQLite, Message) or "mail store io: " (Io) followed by the cause.
  [[nodiscard]] std::string text() const;
  // Command bodies answer error texts; this lets TRY carry a store error there.
  operator std::string() const { return text(); }
};

template <class T>
using StoreResult = std::expected<T, MailStoreError>;

[[nodiscard]] MailStoreError mail_error_msg(std::string_view text);
[[nodiscard]] MailStoreError mail_error_io(std::string_view text);
[[nodiscard]] std::string mail_error_text(MailStoreError error);

}  // namespace tevra
