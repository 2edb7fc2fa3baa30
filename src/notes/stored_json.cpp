#include "notes/stored_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace tevra {

namespace {

// Line and column of the last character of `text` (1-based), as a reader stopping at its end reports.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
  std::size_t line = 1, column = 0;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::string stored_parse_error(std::string_view message) {
  // The parser words its errors "parse error at line L, column C: syntax error while parsing value - detail".
  std::size_t line = 1, column = 1;
  const auto at = message.find("at line ");
  // Messages already in the reader's wording ("... at line L column C") pass through unchanged.
  if (at != std::string_view::npos && message.find(", column ") != std::string_view::npos) {
    std::sscanf(std::string(message.substr(at)).c_str(), "at line %zu, column %zu", &line, &column);
  } else {
    return std::string(message);  // not a parser message: a store failure, answered as it is
  }
  std::string detail(message);
  if (auto dash = message.find(" - "); dash != std::string_view::npos) detail = std::string(message.substr(dash + 3));
  std::string wording;
  // "unexpected end of input" contains "expected end of input": test it first.
  if (detail.find("unexpected end of input") != std::string::npos ||
      message.find("empty input") != std::string_view::npos) {
    wording = "EOF while parsing a value";
    if (column > 0) --column;
  } else if (detail.find("expected end of input") != std::string::npos) {
    wording = "trailing characters";
  } else if (detail.find("invalid literal") != std::string::npos) {
    wording = "expected value";
  } else {
    wording = detail;
  }
  return fmt::format("{} at line {} column {}", wording, line, column);
}

std::string with_stored_position(std::string_view message, const Json& value) {
  const auto [line, column] = end_position(json_text(value));
  return fmt::format("{} at line {} column {}", message, line, column);
}

Result<StoredRows> read_stored_rows(KvStore& store, std::string_view table) {
  std::vector<std::string> unreadable;
  auto rows = TRY(kv_store_list(store, table, &unreadable));
  StoredRows out;
  if (!unreadable.empty()) {
    const std::string& first_bad = unreadable.front();
    auto bad = kv_store_read_json(store, table, first_bad);
    if (!bad) {
      out.error_after = stored_parse_error(bad.error());
    } else {
      out.error_after = "unreadable value";  // changed between the two reads; still refuse the walk
    }
    std::erase_if(rows, [&](const auto& row) { return row.first >= first_bad; });
  }
  out.rows = std::move(rows);
  return out;
}

Json canonical_json(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it.key().starts_with('\x01')) keys.push_back(it.key());  // the reader's duplicate marker
    }
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = canonical_json(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(canonical_json(e));
    return out;
  }
  return value;
}

}  // namespace tevra
