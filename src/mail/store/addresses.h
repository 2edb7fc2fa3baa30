#pragma once
// `Address` and the JSON address lists kept in `to_json`, `cc_json` and `senders_json`.
#include "mail/address.h"
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/sqlite/sqlite.h"

namespace tevra {


// {"name":…,"email":…}, compact.
[[nodiscard]] std::string write_address(const Address& address);
// "[" objects joined by "," "]"; "[]" when empty.
[[nodiscard]] std::string write_address_list(const std::vector<Address>& list);

// A JSON array whose elements are objects with string members "name" and
// "email" (others ignored, either one twice is an error) or [name, email]
// pairs. Failure is the conversion error of the column at `column`.
[[nodiscard]] sqlite::DbResult<std::vector<Address>> parse_address_list(int column, std::string_view text);

}  // namespace tevra
