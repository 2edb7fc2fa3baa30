#pragma once
// One request of the page's own scheme answered from the active web bundle or the built-in
// assets: the drop-in for the shell's scheme handler.
#include <string_view>

#include "context/assets.h"
#include "context/page_serving.h"

namespace tevra::bundle {

class BundleHost;

// `uri_path` is the raw (percent-encoded) path of the request URI, `scheme` its scheme. Answers
// 200 with Content-Type and Access-Control-Allow-Origin, or 404/500 with no headers and no body.
// Blocking (file reads, and the host's set-up on first use): run it on the blocking pool.
[[nodiscard]] context::PageResponse serve_bundle_request(BundleHost& host, const context::BuiltinAssets& assets,
                                                         std::string_view uri_path, std::string_view scheme);

}  // namespace tevra::bundle
