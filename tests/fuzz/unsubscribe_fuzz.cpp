// libFuzzer target for List-Unsubscribe and List-Unsubscribe-Post headers: the
// input's first line is the post header, the rest the list header.
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/unsubscribe/unsubscribe_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string post(text.substr(0, nl));
  const std::string list(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  (void)tevra::plan_from_headers(list, post, "news@lists.example.org");
  (void)tevra::percent_decode(text);
  (void)tevra::url_scheme_with_host(text);
  (void)tevra::mail_domain(text);
  return 0;
}
