#pragma once
// Helpers over the account records that the account commands share.
#include <string>
#include <string_view>

#include "mail/accounts/account_records.h"

namespace tevra {

// Trimmed and fully lower-cased (Unicode); no other check.
[[nodiscard]] std::string normalize_address(std::string_view address);

}  // namespace tevra
