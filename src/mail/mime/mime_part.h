#pragma once
// The MIME parser's side: parsed objects with owned lifetimes, the split of a
// message into its HTML view, plain-text view and attachments, and the
// attachment records. Included only by the mime sources and their tests.
#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime/parse_body.h"

namespace tevra::mime {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

void ensure_gmime();

// None when the parser finds no message (or no body part) in the bytes.
[[nodiscard]] std::optional<GPtr<GMimeMessage>> parse_message(std::string_view raw);
// One MIME entity (headers and content) as the root object.
[[nodiscard]] std::optional<GPtr<GMimeObject>> parse_part(std::string_view raw);

struct BodyViews {
  std::vector<GMimeObject*> html;  // borrowed from the message
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> attachments;
  std::vector<std::string> attachment_part_ids;  // the IMAP section number of each attachment
};
[[nodiscard]] BodyViews classify_parts(GMimeMessage& message);

[[nodiscard]] bool is_text_subtype(GMimeObject* part, const char* subtype);
// A part the nesting bound made opaque.
[[nodiscard]] bool is_cut_part(GMimeObject* part);
// The part's text, charset-converted to UTF-8.
[[nodiscard]] std::string decoded_text(GMimeObject* part);

[[nodiscard]] std::optional<ParsedAttachment> extract_attachment(GMimeObject* part);
// Content-Disposition filename, else Content-Type name; none without either.
[[nodiscard]] std::optional<std::string> attachment_name(GMimeObject* part);

}  // namespace tevra::mime
