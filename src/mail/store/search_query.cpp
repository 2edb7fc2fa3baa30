/*
 * Turns the JSON of a search request into a SearchQuery, or into an error that says what was
 * wrong. Both accepted forms, object and array, go through read_member, which picks the field and
 * its reader by the key's index in kKeys. Each reader checks the JSON type itself and converts
 * nothing loosely, so the number 1 is not taken for true. The first failure ends the parse and no
 * partly filled query is returned.
 */
#include "mail/store/search_query.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevra {

using nlohmann::json;

namespace {

// The order is part of the array form: [["a"], ["b"]] sets `words` and `from`. It must also match
// the cases in read_member, so a new key goes at the end, with a new case and a new count in the
// length error below.
constexpr std::array<std::string_view, 13> kKeys{"words",  "from",     "to",         "subject",     "hasAttachment",
                                                  "isUnread", "isPinned", "inRole",    "inMailboxId", "beforeMs",
                                                  "afterMs", "accountId", "limit"};

std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A text given for the limit reads: invalid type: string "ten", expected u32 at `limit`.
std::string wrong(std::string_view key, const json& v, std::string_view expected) {
  return "invalid type: " + type_of(v) + ", expected " + std::string(expected) + " at `" + std::string(key) + "`";
}

Result<std::vector<std::string>> read_list(std::string_view key, const json& v) {
  if (!v.is_array()) return fail(wrong(key, v, "a sequence of strings"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    // One wrong element fails the whole list, and the error describes that element, not the list.
    // An empty list is accepted.
    if (!e.is_string()) return fail(wrong(key, e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<bool> read_bool(std::string_view key, const json& v) {
  if (!v.is_boolean()) return fail(wrong(key, v, "a boolean"));
  return v.get<bool>();
}

Result<std::optional<std::string>> read_opt_text(std::string_view key, const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(wrong(key, v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<std::int64_t>> read_opt_i64(std::string_view key, const json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  // The JSON parser stores non-negative integers as unsigned, and is_number_integer is true for
  // those too, so this test must come first. 9223372036854775807 passes, one more is refused
  // instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail("invalid value: integer `" + v.dump() + "`, expected i64 at `" + std::string(key) + "`");
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  return fail(wrong(key, v, "i64"));
}

Result<std::uint32_t> read_u32(std::string_view key, const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  // Reached by integers that do not fit, such as -1 or 4294967296; they get a value error, while
  // 1.5 or a string gets a type error.
  if (v.is_number_integer()) {
    return fail("invalid value: integer `" + v.dump() + "`, expected u32 at `" + std::string(key) + "`");
  }
  return fail(wrong(key, v, "u32"));
}

Result<std::optional<MailboxRole>> read_role(std::string_view key, const json& v) {
  if (v.is_null()) return std::optional<MailboxRole>{};
  if (!v.is_string()) return fail(wrong(key, v, "a mailbox role"));
  auto role = parse_mailbox_role(v.get_ref<const std::string&>());
  if (!role) {
    // The names are spelled out by hand and have to follow the roles parse_mailbox_role accepts.
    return fail("unknown variant `" + v.get<std::string>() +
                "`, expected one of `inbox`, `sent`, `drafts`, `archive`, `all`, `trash`, `spam`, `custom` at `" +
                std::string(key) + "`");
  }
  return std::optional<MailboxRole>(*role);
}

Status read_member(SearchQuery& q, std::size_t index, const json& v) {
  // The index must be below kKeys.size(); both loops in parse_search_query keep to that.
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0: q.words = TRY(read_list(key, v)); break;
    case 1: q.from = TRY(read_list(key, v)); break;
    case 2: q.to = TRY(read_list(key, v)); break;
    case 3: q.subject = TRY(read_list(key, v)); break;
    case 4: q.has_attachment = TRY(read_bool(key, v)); break;
    case 5: q.is_unread = TRY(read_bool(key, v)); break;
    case 6: q.is_pinned = TRY(read_bool(key, v)); break;
    case 7: q.in_role = TRY(read_role(key, v)); break;
    case 8: q.in_mailbox_id = TRY(read_opt_text(key, v)); break;
    case 9: q.before_ms = TRY(read_opt_i64(key, v)); break;
    case 10: q.after_ms = TRY(read_opt_i64(key, v)); break;
    case 11: q.account_id = TRY(read_opt_text(key, v)); break;
    case 12: q.limit = TRY(read_u32(key, v)); break;
  }
  return {};
}

}  // namespace

Result<SearchQuery> parse_search_query(const json& value) {
  SearchQuery q;
  if (value.is_object()) {
    // Goes through the known keys, not the object's members. With several bad values, the one
    // earliest in kKeys is reported, wherever it stands in the object.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(std::string(kKeys[i]));
      if (it != value.end()) TRY(read_member(q, i, *it));
    }
    return q;
  }
  if (value.is_array()) {
    // Checked before the loop, which would otherwise index past kKeys.
    if (value.size() > kKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct SearchQuery with 13 elements");
    }
    // A position cannot be skipped with null unless its key allows null: [["a"], null] fails at
    // `from`.
    for (std::size_t i = 0; i < value.size(); ++i) TRY(read_member(q, i, value[i]));
    return q;
  }
  return fail("invalid type: " + type_of(value) + ", expected struct SearchQuery");
}

}  // namespace tevra
