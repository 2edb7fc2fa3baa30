#pragma once
// Finds keys of an object being read. The object keeps its key order (a vector
// of members), so a plain lookup scans it; past a few keys a hash index takes
// over, so an object of many distinct keys is read in linear time.
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "util/json.h"

namespace tevra {

class JsonKeyIndex {
 public:
  explicit JsonKeyIndex(Json::object_t& members) : members_(members) {}

  // The first member named `key`, or the end.
  Json::object_t::iterator find(std::string_view key) {
    if (members_.size() < kIndexFrom) {
      for (auto it = members_.begin(); it != members_.end(); ++it)
        if (it->first == key) return it;
      return members_.end();
    }
    while (indexed_ < members_.size()) add(indexed_++);
    auto [first, last] = index_.equal_range(std::hash<std::string_view>{}(key));
    auto found = members_.end();
    for (auto it = first; it != last; ++it) {
      const auto member = members_.begin() + static_cast<std::ptrdiff_t>(it->second);
      if (member->first == key && member < found) found = member;
    }
    return found;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  void add(std::size_t i) {
    index_.emplace(std::hash<std::string_view>{}((members_.begin() + static_cast<std::ptrdiff_t>(i))->first), i);
  }

  Json::object_t& members_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
  std::size_t indexed_ = 0;
};

}  // namespace tevra
