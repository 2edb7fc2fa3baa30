#pragma once
// Turns one complete server response (as cut by ResponseFramer: lines and their
// literals, without the final CRLF) into a Response. Errors are "details" texts;
// the client reports them as "parse: " + details.
#include <string_view>

#include "net/imap/response.h"
#include "util/result.h"

namespace tevra::imap {

[[nodiscard]] Result<Response> parse_response(std::string_view raw, const ParseLimits& limits = {});
// The same for a response the caller gives up: its largest literal becomes the
// value's text without a copy (a 60 MB message body is held once, not twice).
[[nodiscard]] Result<Response> parse_owned_response(std::string&& raw, const ParseLimits& limits = {});

// Parses a run of values (as in response data), for tests and the record readers.
[[nodiscard]] Result<std::vector<Value>> parse_values(std::string_view raw, const ParseLimits& limits = {});

// The upper-cased name of the untagged response that `head` begins ("FETCH" for
// "* 12 FETCH (UID ..."), from its first bytes alone; empty when they name none.
std::string untagged_response_name(std::string_view head);

// ASCII upper-casing, used for response names and capabilities.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace tevra::imap
