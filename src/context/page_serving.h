#pragma once
// Answers one request of the page's own scheme. Today every answer comes from the built-in
// assets; the web-bundle host will put its served site folders in front of them here.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/assets.h"

namespace tevra::context {

struct PageResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // empty for 404 and 500
  std::vector<std::uint8_t> body;
};

// File extensions whose missing files answer 404 instead of the entry page.
[[nodiscard]] bool is_served_extension(std::string_view lowercase_ext);

// `uri_path` is the raw (still percent-encoded) path of the request URI; `scheme` its scheme.
[[nodiscard]] PageResponse serve_page_request(const BuiltinAssets& assets, std::string_view uri_path,
                                              std::string_view scheme);

}  // namespace tevra::context
