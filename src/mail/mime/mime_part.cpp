/*
 * Parses raw mail with GMime, sorts the leaves of a message into an HTML view, a plain-text view
 * and attachments, and turns an attachment into a record. Both parse functions pass the bytes
 * through bound_nesting first, which limits how deep the later recursion can go. classify_parts
 * leaves the parts it found in a multipart/related in a thread-local list that extract_attachment
 * consults, so a message's attachments must be extracted on the same thread, after it was
 * classified and before the next message is.
 */
#include "mail/mime/mime_part.h"

#include <mutex>

#include "mail/mime/nesting.h"
#include "mail/mime/safe_name.h"
#include "util/text.h"

namespace tevra::mime {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parser may have no subtype to give; null matches nothing.
bool iequals(const char* a, std::string_view b) { return a && ascii_iequals(a, b); }

// GMime copies the buffer into the stream, so the stream doesn't depend on `raw` afterwards.
GPtr<GMimeStream> memory_stream(std::string_view raw) {
  return GPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
}

// The byte array belongs to the stream, hence the copy: callers release the stream right after.
std::string stream_bytes(GMimeStream* s) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  if (!bytes || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The disposition type of the part, lower case; empty without the header.
std::string disposition_of(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  if (!d) return {};
  const char* t = g_mime_content_disposition_get_disposition(d);
  return t ? ascii_lower(t) : std::string();
}

// Only plain and HTML text can be a body. Other text, such as text/calendar, goes to the
// attachments, as does any text marked as an attachment.
bool is_body_leaf(GMimeObject* part) {
  if (!GMIME_IS_TEXT_PART(part)) return false;
  if (!is_text_subtype(part, "plain") && !is_text_subtype(part, "html")) return false;
  return disposition_of(part) != "attachment";
}

// Walks the part tree in document order and fills the views. The pointers are borrowed, so the
// message must outlive both the walker and the views.
struct Walker {
  BodyViews& views;
  std::vector<GMimeObject*> inline_binaries;

  // `path`: the part's IMAP section number; empty for the message's own part.
  void walk(GMimeObject* obj, bool in_alternative, bool in_related, int depth, const std::string& path) {
    if (GMIME_IS_MULTIPART(obj)) {
      // The input was bounded before parsing; a deeper multipart is left out all the same.
      if (depth >= kMaxMimeDepth) return;
      GMimeContentType* ct = g_mime_object_get_content_type(obj);
      const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
      const bool alt = iequals(sub, "alternative");
      const bool rel = iequals(sub, "related");
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      const int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) {
        // Numbers count positions from 1. The root multipart adds none of its own, so its first
        // child is "1" and the second child of that one is "1.2".
        const std::string number = std::to_string(i + 1);
        walk(g_mime_multipart_get_part(mp, i), alt, rel, depth + 1, path.empty() ? number : path + "." + number);
      }
      return;
    }
    if (is_body_leaf(obj)) {
      // The children of an alternative are versions of one content, so each goes only to the view
      // of its type. Elsewhere a text part is content of its own and must appear in both views.
      if (in_alternative) {
        (is_text_subtype(obj, "html") ? views.html : views.text).push_back(obj);
      } else {
        views.html.push_back(obj);
        views.text.push_back(obj);
      }
      return;
    }
    // An image shown by the HTML often has no disposition at all; its place in the
    // multipart/related is what marks it as inline.
    if (in_related && disposition_of(obj) != "attachment") inline_binaries.push_back(obj);
    // An attached message also arrives here: it isn't a multipart, so its inner parts aren't
    // walked. The part and its number are pushed together, as the two vectors share their index.
    views.attachments.push_back(obj);
    views.attachment_part_ids.push_back(path.empty() ? "1" : path);
  }
};

}  // namespace

void ensure_gmime() {
  static std::once_flag once;
  // GMime must be initialized before its first use; call_once makes concurrent first callers wait
  // until that is done.
  std::call_once(once, [] { g_mime_init(); });
}

std::optional<GPtr<GMimeMessage>> parse_message(std::string_view raw) {
  ensure_gmime();
  // None means nothing was cut, and the original bytes are parsed without a copy.
  const std::optional<std::string> bounded = bound_nesting(raw);
  auto stream = memory_stream(bounded ? std::string_view(*bounded) : raw);
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  // A message without a root part counts as a failure, because classify_parts hands that part to
  // the walker unchecked.
  if (!message || !g_mime_message_get_mime_part(message.get())) return std::nullopt;
  return message;
}

std::optional<GPtr<GMimeObject>> parse_part(std::string_view raw) {
  ensure_gmime();
  const std::optional<std::string> bounded = bound_nesting(raw);
  auto stream = memory_stream(bounded ? std::string_view(*bounded) : raw);
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeObject> part(g_mime_parser_construct_part(parser.get(), nullptr));
  if (!part) return std::nullopt;
  return part;
}

namespace {
// Parts that the parser put in a multipart/related beside the HTML count as
// inline binary content; remembered per message while its attachments are read.
thread_local std::vector<GMimeObject*> tl_inline_parts;
}  // namespace

BodyViews classify_parts(GMimeMessage& message) {
  BodyViews views;
  Walker w{views};
  w.walk(g_mime_message_get_mime_part(&message), false, false, 0, "");
  // Replaces the list of the message classified before on this thread.
  tl_inline_parts = std::move(w.inline_binaries);
  return views;
}

// The nesting bound renames the Content-Type of the part it cuts (see nesting.h).
bool is_cut_part(GMimeObject* part) { return g_mime_object_get_header(part, "X-Nested-Content-Type") != nullptr; }

bool is_text_subtype(GMimeObject* part, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, "text", subtype);
}

std::string decoded_text(GMimeObject* part) {
  if (!GMIME_IS_TEXT_PART(part)) return {};
  // GMime allocates this string for the caller, hence the g_free after the copy.
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!t) return {};
  std::string out(t);
  g_free(t);
  return out;
}

std::optional<std::string> attachment_name(GMimeObject* part) {
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part))
    if (const char* f = g_mime_content_disposition_get_parameter(d, "filename")) return std::string(f);
  if (g_mime_object_get_header(part, "Content-Type"))
    if (GMimeContentType* ct = g_mime_object_get_content_type(part))
      if (const char* n = g_mime_content_type_get_parameter(ct, "name")) return std::string(n);
  return std::nullopt;
}

// Content is taken by kind, and the order of the tests matters: a text part is also a GMimePart,
// so it has to be caught first to get its charset converted. A multipart has no content of its own
// and gives none.
std::optional<ParsedAttachment> extract_attachment(GMimeObject* part) {
  ParsedAttachment a;
  if (GMIME_IS_MULTIPART(part)) return std::nullopt;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner) {
      GPtr<GMimeStream> s(g_mime_stream_mem_new());
      // An attached message is written out whole, with its headers, so the data can be opened as a
      // message again.
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, s.get());
      a.data = stream_bytes(s.get());
    }
  } else if (GMIME_IS_TEXT_PART(part) && (is_text_subtype(part, "plain") || is_text_subtype(part, "html"))) {
    a.data = decoded_text(part);
  } else if (GMIME_IS_PART(part)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part))) {
      GPtr<GMimeStream> s(g_mime_stream_mem_new());
      // The wrapper undoes the transfer encoding as it writes, so `data` holds the decoded bytes,
      // not base64.
      g_mime_data_wrapper_write_to_stream(content, s.get());
      a.data = stream_bytes(s.get());
    }
  } else {
    return std::nullopt;
  }
  a.mime = "application/octet-stream";
  // GMime supplies a default type when the header is absent. Checking for the header keeps such a
  // part at application/octet-stream.
  if (g_mime_object_get_header(part, "Content-Type")) {
    if (GMimeContentType* ct = g_mime_object_get_content_type(part)) {
      const char* type = g_mime_content_type_get_media_type(ct);
      const char* sub = g_mime_content_type_get_media_subtype(ct);
      if (type && *type) a.mime = sub && *sub ? std::string(type) + "/" + sub : std::string(type);
    }
  }
  a.mime = ascii_lower(a.mime);
  // Stored without surrounding blanks and angle brackets: " <a@b>" becomes "a@b".
  if (const char* cid = g_mime_object_get_header(part, "Content-ID")) {
    std::string_view v(cid);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
      v.remove_suffix(1);
    while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
    a.content_id = std::string(v);
  }
  const std::string disp = disposition_of(part);
  a.is_inline = disp == "inline";
  // Pointers are only compared here. A part from parse_part was never classified and depends on
  // its disposition alone.
  for (GMimeObject* p : tl_inline_parts)
    if (p == part) a.is_inline = true;
  const std::optional<std::string> name = attachment_name(part);
  a.filename = safe_attachment_name(name.value_or(""), default_attachment_name(a.mime));
  // An image in a multipart/related without a name or an attachment disposition stays unlisted; a
  // name is enough to list it, even when inline. A cut part is listed because it stands for
  // content that no view shows.
  a.listed = GMIME_IS_MESSAGE_PART(part) || disp == "attachment" || name || a.mime == "text/calendar" ||
             is_cut_part(part);
  return a;
}

}  // namespace tevra::mime
