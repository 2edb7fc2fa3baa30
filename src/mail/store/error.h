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
  int system_errno = 0;  // the system's error number behind a failed read or write, when known

  MailStoreError() = default;
  MailStoreError(Kind k, std::string d, int c = 0) : kind(k), detail(std::move(d)), code(c) {}
  // Engine errors convert implicitly, so TRY can carry them out of a store routine.
  MailStoreError(const sqlite::Error& e)
      : kind(Kind::SQLite), detail(e.message), code(e.code), system_errno(e.system_errno) {}

  // "mail store: " (SQLite, Message) or "mail store io: " (Io) followed by the cause.
  [[nodiscard]] std::string text() const;
  // Command bodies answer error texts; this lets TRY carry a store error there.
  operator std::string() const { return text(); }
};

template <class T>
using StoreResult = std::expected<T, MailStoreError>;

[[nodiscard]] MailStoreError mail_error_msg(std::string_view text);
[[nodiscard]] MailStoreError mail_error_io(std::string_view text);
// A failed file operation: "mail store io: " + the system's words for `number` + ": " + `what`.
[[nodiscard]] MailStoreError mail_error_errno(int number, std::string_view what);
[[nodiscard]] std::string mail_error_text(MailStoreError error);

// The write failed for lack of room on the disk (or the user's quota): the engine's "database or
// disk is full", or a read or write that the system refused with ENOSPC or EDQUOT.
[[nodiscard]] bool is_disk_full(const MailStoreError& error);
// The same, for a store error that has become text on its way (a failed sync pass, a body
// fetch). A server's words about its own disk or quota don't count.
[[nodiscard]] bool is_disk_full_text(std::string_view text);

}  // namespace tevra
