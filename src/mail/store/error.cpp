#include "mail/store/error.h"

namespace tevra {

std::string MailStoreError::text() const {
  return (kind == Kind::Io ? "mail store io: " : "mail store: ") + detail;
}

MailStoreError mail_error_msg(std::string_view text) { return {MailStoreError::Kind::Message, std::string(text)}; }
MailStoreError mail_error_io(std::string_view text) { return {MailStoreError::Kind::Io, std::string(text)}; }
std::string mail_error_text(MailStoreError error) { return error.text(); }

}  // namespace tevra
