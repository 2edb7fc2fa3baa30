// libFuzzer target for address texts: a draft's mailboxes, bare addresses and account addresses.
// Each input line is one address of a mailbox list. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/accounts/provider.h"
#include "mail/send/address_parse.h"

using namespace tevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)send::parse_mail_address(text);
  (void)send::parse_bare_address(text);
  (void)normalize_email(text);
  (void)provider_from_address(text);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  (void)send::parse_mailbox_list(lines);
  return 0;
}
