#pragma once
// Finds keys of an object being read. The object keeps its key order (a vector
// of members), so a plain lookup scans it; past a few keys a hash index takes
// over, so an object of many keys is read in linear time. Only the first member
// of each name is indexed: a name written again (kept when duplicates are kept)
// never lengthens a lookup, however often it repeats.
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
    const std::size_t at = lookup(std::hash<std::string_view>{}(key), key);
    return at == kNone ? members_.end() : member(at);
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  Json::object_t::iterator member(std::size_t i) { return members_.begin() + static_cast<std::ptrdiff_t>(i); }

  // Entries of one hash are distinct names, so this looks at one entry unless hashes collide.
  std::size_t lookup(std::size_t hash, std::string_view key) {
    auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (member(it->second)->first == key) return it->second;
    return kNone;
  }

  void add(std::size_t i) {
    const std::string_view key = member(i)->first;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    if (lookup(hash, key) == kNone) index_.emplace(hash, i);
  }

  Json::object_t& members_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
  std::size_t indexed_ = 0;
};

}  // namespace tevra
