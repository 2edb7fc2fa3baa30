// libFuzzer target for the body parameters reader: header parameters as a server's body structure
// lists them (plain, RFC 2231 extended and continued forms, encoded words), decoded with the MIME
// parser, and the attachment name made of them. Built and run by scripts/run-fuzz.
// Input: one parameter per line, "name=value" (a line without "=" is a name with an empty value).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime/params.h"
#include "mail/mime/safe_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  tevra::mime::ParamList params;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t eq = line.find('=');
    params.emplace_back(std::string(line.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (const char* name : {"filename", "name", "boundary"}) {
    const auto value = tevra::mime::decoded_parameter(params, name);
    const std::string safe = tevra::mime::safe_attachment_name(value.value_or(""), "attachment");
    if (safe.empty() || safe.size() > tevra::mime::kMaxAttachmentNameBytes || safe.front() == '.' ||
        safe.find_first_of("/\\") != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
