#pragma once
// Raw message bytes to what the reader shows: HTML, plain text, quote offset,
// tracker count and the attachments with their decoded bytes. Pure; never fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::mime {

struct ParsedAttachment {
  std::string filename;  // a safe file name (see safe_name.h)
  std::string mime;  // lower-case type/subtype
  std::string data;  // decoded bytes
  std::optional<std::string> content_id;  // without angle brackets
  bool is_inline = false;
  // The IMAP section number of the part ("2", "1.3"); empty for a part cut by the nesting bound,
  // whose number the server may count otherwise.
  std::string part_id;
  // A part the lists show as an attachment, by the rule the header sync applies to the body
  // structure: an attached message, a part with disposition attachment, a name, or type
  // text/calendar; and a part cut by the nesting bound.
  bool listed = false;
};

struct ParsedBody {
  std::optional<std::size_t> quote_offset;  // into html when present, else into text
  std::vector<ParsedAttachment> attachments;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::size_t tracker_count = 0;
};

[[nodiscard]] ParsedBody parse_body(std::string_view raw);

// Tags removed, head/style/script/template content dropped, line breaks for
// <br> and </p>, entities decoded, runs of white space collapsed.
[[nodiscard]] std::string html_to_text(std::string_view html);

// The bytes of the root part of a fetched part (its MIME header and content):
// decoded text or bytes, an attached message's raw form; the input unchanged
// for a multipart or for bytes that do not parse.
[[nodiscard]] std::string decode_single_part(std::string_view fetched);

}  // namespace tevra::mime
