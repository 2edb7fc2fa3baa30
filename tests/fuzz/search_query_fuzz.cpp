// libFuzzer target for search queries as the page sends them (JSON, read into
// a SearchQuery). Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "mail/store/search_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!value.is_discarded()) (void)tevra::parse_search_query(value);
  return 0;
}
