#include "mail/send/envelope_sender.h"

#include "mail/send/address_parse.h"

namespace tevra::send {

Result<std::string> envelope_sender(const DraftDoc& doc) {
  // The same reading as the message's From header, so the envelope matches what is written.
  if (doc.from_name && !is_blank(*doc.from_name)) {
    auto addr = parse_bare_address(trim_ascii(doc.from_addr));
    if (!addr) return fail("invalid_from:" + doc.from_addr + ":" + addr.error());
    return std::move(*addr);
  }
  auto mailbox = TRY(parse_mail_address(doc.from_addr));
  return std::move(mailbox.email);
}

}  // namespace tevra::send
