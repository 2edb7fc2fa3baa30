// libFuzzer target for the body-structure walk of the header fetch: a BODYSTRUCTURE value read by
// the IMAP record reader and turned into the attachment parts the header sync stores, with the
// names the store keeps. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mail/mime/safe_name.h"
#include "mail/sync/headers.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto values = tevra::imap::parse_values(input);
  if (!values) return 0;
  for (const auto& v : *values) {
    auto structure = tevra::imap::read_body_structure(v);
    if (!structure) continue;
    std::vector<tevra::AttachmentPart> parts;
    tevra::collect_attachment_parts(*structure, "", parts);
    for (const auto& p : parts) {
      if (p.part_id.empty() || p.filename.empty() || p.mime.find('/') == std::string::npos) __builtin_trap();
      (void)tevra::mime::safe_attachment_name(p.filename, tevra::mime::default_attachment_name(p.mime));
    }
  }
  return 0;
}
