// libFuzzer target for the strict JSON reader: requests (last key wins, compact
// byte lists) and stored records (duplicates kept), then a record read and a
// write back. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json_read.h"

using namespace tevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto parsed : {parse_ipc_json(text), parse_json(text)}) {
    if (!parsed) continue;
    Json& v = *parsed;
    (void)contains_byte_array(v);
    (void)has_duplicate_key(v, "a");
    (void)describe_json_value(v);
    if (auto r = FieldReader::open(v, "Rec", 3)) {
      (void)r->opt_text("a");
      (void)r->opt_u64("b");
      (void)r->text_list("c");
    }
    expand_byte_arrays(v);
    (void)json_text(v);
  }
  (void)stored_value_error(text, "missing field `a`");
  return 0;
}
