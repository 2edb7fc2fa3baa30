#include "notes/stored_json.h"

#include <algorithm>

#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra {

std::string with_stored_position(std::string_view message, const Json& value) {
  return stored_value_error(json_text(value), message);
}

void log_skipped_row(std::string_view area, std::string_view table, std::string_view id, std::string_view cause) {
  std::string line(table);
  line += " row ";
  line += debug_quoted(id);
  line += " unreadable, skipped: ";
  line += cause;
  log_line(area, line);
}

Json canonical_json(const Json& value) {
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    // Byte order of the names (std::string compares as unsigned bytes). Stable, so of a name
    // written more than once the last value comes last, and that one is kept.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::object();
    auto& sorted = out.get_ref<Json::object_t&>();
    sorted.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
      // The vector's own push_back: the ordered map's insert would scan every member.
      sorted.push_back({order[i]->first, canonical_json(order[i]->second)});
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const auto& e : value) elements.push_back(canonical_json(e));
    return out;
  }
  return value;
}

}  // namespace tevra
