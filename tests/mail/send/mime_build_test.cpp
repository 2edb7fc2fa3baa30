// Built messages are read back with GMime, an independent parser, so encodings are checked by
// decoding rather than by comparing our own output with itself.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "mail/drafts/staging.h"
#include "mail/send/address_parse.h"
#include "mail/send/mime_build.h"
#include "support/temp_dir.h"

namespace tevra::send {
namespace {

// Owns one reference to the parsed message and drops it at the end, so an instance must not be
// copied, and pointers taken from msg are valid only while it lives. Tests check msg before use,
// since it is null when parsing fails.
struct Parsed {
  GMimeMessage* msg = nullptr;
  explicit Parsed(const std::string& raw) {
    // GMime must be initialised before any other call to it; the static makes that happen once,
    // whichever test comes first.
    static const bool inited = [] { g_mime_init(); return true; }();
    (void)inited;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    msg = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() { if (msg) g_object_unref(msg); }
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
    return v ? v : "";
  }
};

// Writing the content wrapper to a stream undoes the transfer encoding, so the result is the bytes
// a reader would see. The byte array belongs to the stream, so it is copied into the string before
// the stream is released. The part must be a leaf, not a multipart.
std::string decoded(GMimeObject* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return s;
}

std::string mime_type(GMimeObject* o) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
}

// The structure as "type[child,child]" for compact expectations.
std::string shape(GMimeObject* o) {
  std::string s = mime_type(o);
  // Children are added recursively, so a nested body shows up as brackets within brackets.
  if (GMIME_IS_MULTIPART(o)) {
    s += "[";
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
      s += (i ? "," : "") + shape(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
    s += "]";
  }
  return s;
}

// The added 2 keeps the line end of the last header, which header_names needs to find where that
// line stops. The input must contain the blank line that ends the headers.
std::string header_block(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

// A draft that builds without errors and has no sender name, so each test changes only the fields
// it is about.
DraftDoc base_doc() {
  DraftDoc d;
  d.message_id = "abc@tevra.test";
  d.from_addr = "me@example.com";
  d.to = {"you@example.com"};
  d.subject = "Hello";
  d.text = "Hi\nthere";
  return d;
}

std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  const std::string head = header_block(raw);
  std::size_t i = 0;
  while (i < head.size()) {
    const auto eol = head.find("\r\n", i);
    const std::string line = head.substr(i, eol - i);
    // A line starting with a space or tab continues the header above it, so it does not count as a
    // name of its own.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    i = eol + 2;
  }
  return names;
}

TEST(MimeBuild, HeaderOrderAndSevenBitOutput) {
  test::TempDir dir;
  DraftDoc d = base_doc();
  d.cc = {"Ann <ann@example.com>"};
  d.bcc = {"hidden@example.com"};
  d.in_reply_to = "parent@x";
  // The blank entry is dropped, the bare id gets angle brackets and the bracketed one stays as it
  // is, which gives "<root@x> <parent@x>".
  d.references = {" ", "root@x", "<parent@x>"};
  // The flag demands at least one recipient. The last argument is the time in seconds since 1970,
  // fixed at 0 so that the Date header can be compared.
  const auto raw = build_mime_message(d, true, dir.path(), 0);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(header_names(*raw), (std::vector<std::string>{"From", "Subject", "Message-ID", "To", "Cc", "In-Reply-To",
                                                          "References", "MIME-Version", "Date", "Content-Type",
                                                          "Content-Transfer-Encoding"}));
  EXPECT_NE(raw->find("\r\nReferences: <root@x> <parent@x>\r\n"), std::string::npos);
  EXPECT_NE(raw->find("\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  // Blind copies must not show in the message itself; their addresses come only from
  // envelope_recipients.
  EXPECT_EQ(raw->find("hidden@"), std::string::npos);
  EXPECT_NE(raw->find("\r\n\r\nHi\r\nthere"), std::string::npos);
  // The whole output, body included, has to be seven-bit with every LF preceded by a CR.
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const unsigned char c = (*raw)[i];
    ASSERT_LT(c, 0x80) << "at " << i;
    if (c == '\n') {
      ASSERT_EQ((*raw)[i - 1], '\r') << "bare LF at " << i;
    }
  }
}

TEST(MimeBuild, NonAsciiTextSurvivesAParser) {
  test::TempDir dir;
  DraftDoc d = base_doc();
  // The comma and quotes would split or end the name if it were written bare, and the accents need
  // encoding as well.
  d.from_name = "Zoë Ünïcode, \"the\" sender";
  d.to = {"\"Smith, John\" <john@example.com>", "Ülrich <u@example.com>"};
  // Non-ASCII text on both sides of a long ASCII run makes the subject too long for one encoded
  // word, so joining the pieces again is tested too.
  d.subject = std::string("Grüße — ") + std::string(120, 'x') + " 日本語のテキスト";
  // A line of 2000 characters is over the 998 that mail allows, so it cannot be sent as it stands
  // and needs an encoding that can break it. The space at the end must survive that as well.
  d.text = "Ça va?\n" + std::string(2000, 'a') + "\nend ";
  const auto raw = build_mime_message(d, true, dir.path(), 0);
  ASSERT_TRUE(raw) << raw.error();
  Parsed p(*raw);
  ASSERT_TRUE(p.msg);
  EXPECT_EQ(g_mime_message_get_subject(p.msg), d.subject);
  InternetAddressList* from = g_mime_message_get_from(p.msg);
  ASSERT_EQ(internet_address_list_length(from), 1);
  EXPECT_EQ(internet_address_get_name(internet_address_list_get_address(from, 0)), *d.from_name);
  InternetAddressList* to = g_mime_message_get_addresses(p.msg, GMIME_ADDRESS_TYPE_TO);
  ASSERT_EQ(internet_address_list_length(to), 2);
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 0)), "Smith, John");
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 1)), "Ülrich");
  // Apart from line breaks, which become CRLF, the text comes back exactly as it was written.
  EXPECT_EQ(decoded(g_mime_message_get_mime_part(p.msg)), "Ça va?\r\n" + std::string(2000, 'a') + "\r\nend ");
  // The column goes to 0 at each LF and the loop raises it to 1 for the next byte, so from the
  // second line on it numbers bytes from 1 and includes the CR.
  for (std::size_t i = 0, col = 0; i < raw->size(); ++i, ++col) {
    if ((*raw)[i] == '\n') col = 0;
    ASSERT_LE(col, 998u);
  }
}

TEST(MimeBuild, BodyStructureTable) {
  test::TempDir dir;
  // The length is given because the literal holds a NUL: without it the string would end after 8
  // of the 10 bytes. Such bytes also show whether the attachment passes through as binary.
  const std::string blob = std::string("\x89PNG\r\n\x1a\n\0\xff", 10) + std::string(300, '\x01');
  // Staging stores the bytes under the directory and returns an id. The build call has to get the
  // same directory, since the attachments refer to their content by that id.
  const auto id = stage_attachment_bytes(dir.path(), std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
  ASSERT_TRUE(id) << id.error();
  const OutAttachment att{.filename = "résumé photo.png", .content_type = "image/png", .id = *id};
  // A content type that does not parse falls back to application/octet-stream and does not stop
  // the build.
  const OutAttachment bad_type{.filename = "x.bin", .content_type = "not a type", .id = *id};
  struct Case {
    const char* name;
    std::optional<std::string> html, calendar;
    std::vector<OutAttachment> atts;
    std::string shape;
  };
  // A second form of the body puts both in multipart/alternative, plain text first. Attachments
  // wrap whatever body there is in multipart/mixed, with that body as the first child. When both
  // HTML and a calendar reply are given, the HTML is left out.
  const std::vector<Case> cases = {
      {"plain", {}, {}, {}, "text/plain"},
      {"html", "<p>hi</p>", {}, {}, "multipart/alternative[text/plain,text/html]"},
      {"calendar wins over html", "<p>hi</p>", "BEGIN:VCALENDAR\nEND:VCALENDAR", {},
       "multipart/alternative[text/plain,text/calendar]"},
      {"attachment", {}, {}, {att}, "multipart/mixed[text/plain,image/png]"},
      {"html and attachment", "<b>x</b>", {}, {att, bad_type},
       "multipart/mixed[multipart/alternative[text/plain,text/html],image/png,application/octet-stream]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftDoc d = base_doc();
    d.html = c.html;
    d.calendar_reply = c.calendar;
    d.attachments = c.atts;
    const auto raw = build_mime_message(d, true, dir.path(), 0);
    ASSERT_TRUE(raw) << raw.error();
    Parsed p(*raw);
    ASSERT_TRUE(p.msg);
    GMimeObject* top = g_mime_message_get_mime_part(p.msg);
    EXPECT_EQ(shape(top), c.shape);
    if (c.calendar) {
      // Child 0 is the plain text, so the calendar is child 1. Its method parameter marks it as an
      // answer to an invitation.
      GMimeObject* cal = g_mime_multipart_get_part(GMIME_MULTIPART(top), 1);
      EXPECT_STREQ(g_mime_object_get_content_type_parameter(cal, "method"), "REPLY");
      EXPECT_EQ(decoded(cal), "BEGIN:VCALENDAR\r\nEND:VCALENDAR");
    }
    if (!c.atts.empty()) {
      // In a mixed message child 0 is the body, whether single or alternative, so child 1 is the
      // first attachment in both cases that have one.
      GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(top), 1);
      EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), "résumé photo.png");
      EXPECT_EQ(decoded(part), blob);
      EXPECT_NE(raw->find("Content-Transfer-Encoding: base64"), std::string::npos);
    }
  }
}

TEST(MimeBuild, FailuresTable) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(DraftDoc&)> edit;
    bool require;
    std::string error;
  };
  // An empty error means the draft must build. A blank sender name lets fromAddr be parsed whole,
  // with its own name and brackets; a real name makes the same value fail, since fromAddr must
  // then be a bare address. Errors quote the address as entered, spaces included. Line breaks are
  // refused in headers, names and ids because they could start a header of their own, such as Bcc.
  const std::vector<Case> cases = {
      {"no recipients", [](DraftDoc& d) { d.to = {" "}; }, true, "missing_recipients"},
      {"blank from name lets a named fromAddr through", [](DraftDoc& d) { d.from_name = "  "; d.from_addr = "Me <me@x.org>"; }, true, ""},
      {"named fromAddr with a from name", [](DraftDoc& d) { d.from_name = "Me"; d.from_addr = "Me <me@x.org>"; }, true,
       "invalid_from:Me <me@x.org>:Unbalanced angle bracket"},
      {"bad from", [](DraftDoc& d) { d.from_addr = "nobody"; }, true, "invalid_address:nobody:Missing domain or user"},
      {"bad cc decides after good to", [](DraftDoc& d) { d.cc = {"a@b.c", " x@@y "}; }, true,
       "invalid_address: x@@y :Invalid email user"},
      {"bad bcc domain", [](DraftDoc& d) { d.bcc = {"a@-b.c"}; }, true, "invalid_address:a@-b.c:Invalid email domain"},
      {"unbalanced", [](DraftDoc& d) { d.to = {"Ann <a@b.c"}; }, true, "invalid_address:Ann <a@b.c:Unbalanced angle bracket"},
      {"line break in subject", [](DraftDoc& d) { d.subject = "Hi\r\nBcc: evil@x.org"; }, true, "invalid_header:Subject"},
      {"line break in name", [](DraftDoc& d) { d.to = {"Ann\r\nBcc: x <a@b.c>"}; }, true,
       "invalid_address:Ann\r\nBcc: x <a@b.c>:Invalid input"},
      {"line break in reference", [](DraftDoc& d) { d.references = {"a@b\nX: y"}; }, true, "invalid_header:References"},
      {"line break in message id", [](DraftDoc& d) { d.message_id = "a@b\rX"; }, true, "invalid_header:Message-ID"},
      {"unknown staged file", [](DraftDoc& d) { d.attachments = {{"f.txt", "text/plain", "not-a-uuid"}}; }, true,
       "attachment_unreadable:f.txt:invalid_attachment"},
      {"draft copy without recipients", [](DraftDoc& d) { d.to.clear(); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit starts from a new draft, so no case sees the changes of another.
    DraftDoc d = base_doc();
    c.edit(d);
    const auto raw = build_mime_message(d, c.require, dir.path(), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(raw) << raw.error();
    } else {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error(), c.error);
    }
  }
}

// With the recipient check off, empty lists leave out their headers altogether, while an empty
// subject still gets its Subject line. The bracketed id is kept as given, so the saved copy can be
// found by it.
TEST(MimeBuild, DraftCopyWithoutRecipientsHasNoAddressHeaders) {
  test::TempDir dir;
  DraftDoc d = base_doc();
  d.to.clear();
  d.subject = "";
  d.message_id = "<kept@x>";
  const auto raw = build_mime_message(d, false, dir.path(), 0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(header_names(*raw), (std::vector<std::string>{"From", "Subject", "Message-ID", "MIME-Version", "Date",
                                                          "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(header_message_id(*raw), "<kept@x>");
}

TEST(MimeBuild, EnvelopeRecipientsDeduplicateIgnoringCase) {
  DraftDoc d = base_doc();
  d.to = {"Bob <Bob@Example.com>", ""};
  d.cc = {"  bob@example.COM  ", "carol@example.com"};
  d.bcc = {"dave@example.com", "CAROL@example.com"};
  const auto env = envelope_recipients(d);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"Bob@Example.com", "carol@example.com", "dave@example.com"}));
  d.bcc = {"broken"};
  // One bad address fails the whole list even though the others are good, so no partial list comes
  // back.
  EXPECT_EQ(envelope_recipients(d).error(), "invalid_address:broken:Missing domain or user");
}

// The search ignores case, compares the full header name and stops at the blank line, so
// X-Message-ID and text in the body do not count. The first match decides: when it is empty the
// answer is nullopt, even if a filled one follows. A last line without a line end is still read.
TEST(MimeBuild, MessageIdLookupTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"From: a\r\nMessage-ID:  <x@y> \r\n\r\nbody", "<x@y>"},
      {"message-id: <lower@y>\r\n\r\n", "<lower@y>"},
      {"Message-ID:\r\nMessage-ID: <later@y>\r\n\r\n", std::nullopt},
      {"Subject: s\r\n\r\nMessage-ID: <in-body@y>\r\n", std::nullopt},
      {"X-Message-ID: <no@y>\r\nMessage-Id: <yes@y>", "<yes@y>"},
      {"", std::nullopt},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(header_message_id(raw), want) << raw;
}

// Spaces are trimmed first. Brackets are kept only when both ends have them, so "<a@b" gets a
// second opening one, and an empty id becomes "<>", not an error.
TEST(MimeBuild, BracketMessageIdTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a@b", "<a@b>"}, {" <a@b> ", "<a@b>"}, {"<a@b", "<<a@b>"}, {"", "<>"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(bracket_message_id(in), want) << in;
}

}  // namespace
}  // namespace tevra::send
