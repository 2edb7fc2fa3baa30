/*
 * Raw message bytes become the reader's fields here: the MIME parser sorts the parts, the first
 * HTML and first plain part are decoded, and quotes and trackers are then measured on the strings
 * that were kept. Bytes the parser rejects go through a plainer route that yields text only. A
 * single fetched part has its own entry, which hands back its input when there is nothing to
 * decode.
 */
#include "mail/mime/parse_body.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "mail/mime/mime_part.h"
#include "mail/mime/quote/quote.h"
#include "util/text.h"

namespace tevra::mime {

namespace {

bool only_white_space(std::string_view s) {
  if (is_valid_utf8(s)) return trim_unicode_whitespace(s).empty();
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')) return false;
  return true;
}

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gets 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= s.size() && is_valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not n, so a good character after a broken lead byte survives: 0xC3 then
      // "A" gives U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

// Drops everything up to the first blank line as the header; with no blank line the whole input
// counts as body.
ParsedBody fallback(std::string_view raw) {
  ParsedBody out;
  const std::string text = lossy_utf8(raw);
  std::string_view body = text;
  if (auto p = body.find("\r\n\r\n"); p != std::string_view::npos) body.remove_prefix(p + 4);
  else if (auto q = body.find("\n\n"); q != std::string_view::npos) body.remove_prefix(q + 2);
  body = trim_unicode_whitespace(body);
  if (!body.empty()) {
    out.text = std::string(body);
    out.quote_offset = quote_start(*out.text);
  }
  return out;
}

}  // namespace

ParsedBody parse_body(std::string_view raw) {
  auto message = parse_message(raw);
  if (!message) return fallback(raw);
  const BodyViews views = classify_parts(*message->get());
  ParsedBody out;
  for (GMimeObject* p : views.html)
    if (is_text_subtype(p, "html")) {
      out.html = decoded_text(p);
      break;
    }
  for (GMimeObject* p : views.text)
    if (is_text_subtype(p, "plain")) {
      out.text = decoded_text(p);
      break;
    }
  if (!out.text && !views.text.empty() && is_text_subtype(views.text.front(), "html"))
    out.text = html_to_text(decoded_text(views.text.front()));
  // Comes after the HTML conversion, so blank text from either source counts as none.
  if (out.text && only_white_space(*out.text)) out.text.reset();
  for (std::size_t i = 0; i < views.attachments.size(); ++i)
    if (auto a = extract_attachment(views.attachments[i])) {
      if (!is_cut_part(views.attachments[i])) a->part_id = views.attachment_part_ids[i];
      out.attachments.push_back(std::move(*a));
    }
  // The offset points into the HTML whenever there is one, so the text is measured only without
  // it.
  if (out.html) {
    out.quote_offset = html_quote_offset(*out.html);
    out.tracker_count = count_trackers(*out.html);
  } else if (out.text) {
    out.quote_offset = quote_start(*out.text);
  }
  return out;
}

std::string decode_single_part(std::string_view fetched) {
  auto object = parse_part(fetched);
  if (!object) return std::string(fetched);
  GMimeObject* root = object->get();
  if (GMIME_IS_MULTIPART(root)) return std::string(fetched);
  if (auto a = extract_attachment(root)) return std::move(a->data);
  return std::string(fetched);
}

}  // namespace tevra::mime
