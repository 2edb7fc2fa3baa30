/*
 * Converts address lists to the JSON text stored in columns and back. Writing builds the brackets
 * and keys by hand and leaves the quoting of names and emails to the JSON dump. Reading runs the
 * checked parser first, then tests the shape of each element and stops at the first wrong one. A
 * reader gets the whole list or a mismatch error that names the column, not a partial list.
 */
#include "mail/store/addresses.h"

#include <sqlite3.h>

#include "mail/store/json_read.h"

namespace tevra {

std::string write_address(const Address& a) {
  return "{\"name\":" + json_read::dump(nlohmann::json(a.name)) +
         ",\"email\":" + json_read::dump(nlohmann::json(a.email)) + "}";
}

std::string write_address_list(const std::vector<Address>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += write_address(list[i]);
  }
  out += ']';
  return out;
}

namespace {

std::string read_list(std::string_view text, std::vector<Address>& out) {
  // Only these two keys are watched for repeats, because the parsed object holds one value per key
  // and would hide the second.
  auto parsed = json_read::parse_checked(text, {"name", "email"});
  if (!parsed.error.empty()) return parsed.error;
  const auto& v = parsed.value;
  if (!v.is_array()) return "invalid type: expected a sequence of addresses";
  for (const auto& e : v) {
    if (e.is_object()) {
      auto n = e.find("name");
      auto m = e.find("email");
      if (n == e.end()) return "missing field `name`";
      if (m == e.end()) return "missing field `email`";
      if (!n->is_string() || !m->is_string()) return "invalid type: expected a string";
      out.push_back({n->get<std::string>(), m->get<std::string>()});
    } else if (e.is_array()) {
      if (e.size() != 2) return "invalid length " + std::to_string(e.size()) + ", expected struct Address with 2 elements";
      if (!e[0].is_string() || !e[1].is_string()) return "invalid type: expected a string";
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
    } else {
      return "invalid type: expected struct Address";
    }
  }
  // The empty string stands for success, so each failure path above must return some text.
  return {};
}

}  // namespace

sqlite::DbResult<std::vector<Address>> parse_address_list(int column, std::string_view text) {
  std::vector<Address> out;
  std::string err = read_list(text, out);
  // `out` may already hold the elements before the bad one; returning the error drops them.
  if (!err.empty()) {
    return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "Conversion error from type Text at index: " +
                                                              std::to_string(column) + ", " + err});
  }
  return out;
}

}  // namespace tevra
