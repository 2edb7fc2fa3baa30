#include "mail/store/error.h"

#include <sqlite3.h>

#include <cerrno>

namespace tevra {

std::string MailStoreError::text() const {
  return (kind == Kind::Io ? "mail store io: " : "mail store: ") + detail;
}

MailStoreError mail_error_msg(std::string_view text) { return {MailStoreError::Kind::Message, std::string(text)}; }
MailStoreError mail_error_io(std::string_view text) { return {MailStoreError::Kind::Io, std::string(text)}; }
MailStoreError mail_error_errno(int number, std::string_view what) {
  MailStoreError e{MailStoreError::Kind::Io, sqlite::system_error_words(number) + ": " + std::string(what)};
  e.system_errno = number;
  return e;
}
std::string mail_error_text(MailStoreError error) { return error.text(); }

bool is_disk_full(const MailStoreError& error) {
  if (error.system_errno == ENOSPC || error.system_errno == EDQUOT) return true;
  if (error.kind == MailStoreError::Kind::SQLite && (error.code & 0xff) == SQLITE_FULL) return true;
  return is_disk_full_text(error.text());
}

bool is_disk_full_text(std::string_view text) {
  // Only a store error's text counts: a server may say the same words of its own disk or quota.
  std::size_t store = text.find("mail store: ");
  if (store == std::string_view::npos) store = text.find("mail store io: ");
  if (store == std::string_view::npos) return false;
  const std::string_view cause = text.substr(store);
  // The engine's own text for SQLITE_FULL, and the fixed words of sqlite::system_error_words.
  for (std::string_view words : {"database or disk is full", "No space left on device", "Disk quota exceeded"})
    if (cause.find(words) != std::string_view::npos) return true;
  return false;
}

}  // namespace tevra
