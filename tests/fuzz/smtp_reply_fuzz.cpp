// libFuzzer target for SMTP reply reading: the server's lines fed one by one,
// EHLO keywords read from every complete reply. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/smtp/reply.h"

using namespace tevra::smtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReplyReader reader;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string error;
    if (reader.feed(line, error)) {
      const Reply reply = reader.take();
      (void)reply.text();
      const Extensions ext = parse_ehlo(reply);
      (void)ext.has("SIZE");
      (void)ext.has_auth("PLAIN");
      reader = ReplyReader();
    } else if (!error.empty()) {
      reader = ReplyReader();
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  (void)dot_stuff(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
