// libFuzzer target for the IMAP response framer, parser and record readers.
// Built and run by scripts/run-fuzz, not by the normal build.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/imap/framer.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"

using namespace tevra::imap;

namespace {

void read_everything(const Response& r) {
  (void)read_fetch(r);
  (void)read_list(r);
  (void)read_status(r);
  (void)read_search(r);
  (void)read_esearch(r);
  (void)read_vanished(r);
  (void)read_capabilities(r);
  (void)code_number(r, "UIDVALIDITY");
  (void)read_appenduid(r);
  (void)read_copyuid(r);
  (void)read_permanent_flags(r);
  for (const Value& v : r.data) {
    (void)read_body_structure(v);
    (void)read_envelope(v);
    if (v.is_list())
      for (const Value& item : v.items) (void)read_body_structure(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The stream as a server would send it, cut into chunks whose sizes come
  // from the first byte, so the framer sees lines and literals split anywhere.
  FrameLimits limits;
  limits.max_line = 8192;
  limits.max_literal = 1 << 16;
  limits.max_literals_per_response = 64;
  ResponseFramer framer(limits);
  const std::size_t chunk = size > 0 ? (data[0] % 17) + 1 : 1;
  for (std::size_t pos = 0; pos < size; pos += chunk) {
    framer.feed(input.substr(pos, chunk));
    while (auto next = framer.next()) {
      if (!*next) {
        (void)untagged_response_name(framer.skipped_head());
        continue;
      }
      auto streamed = framer.take_streamed();
      if (auto r = parse_response(**next)) {
        if (streamed) {
          r->search_ids = std::move(streamed->ids);
          r->search_all = std::move(streamed->all);
          r->has_search_all = streamed->has_all;
        }
        read_everything(*r);
      }
    }
  }
  // The same bytes as one response and as bare values; given up to the parser,
  // then read leniently as the header fetch does.
  if (auto r = parse_response(input)) read_everything(*r);
  if (auto r = parse_owned_response(std::string(input))) (void)read_fetch(std::move(*r), FetchReading::salvage);
  (void)parse_values(input);
  (void)read_sequence_set(input);
  return 0;
}
