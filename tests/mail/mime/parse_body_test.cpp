/*
 * Feeds raw messages, kept as constants or built in loops, to parse_body and checks what comes
 * back: the HTML and text views, the quote offset, the tracker count and the attachments. The
 * constants are read-only, so the tests share no changing state and can run in any order. Further
 * cases cover hostile file names, section numbers, bytes that are no message and nesting far past
 * the depth bound. decode_single_part is checked on its own, with a root part that has one content
 * and with one that has not.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/mime/parse_body.h"

namespace tevra::mime {
namespace {

// The HTML part needs both decodings: =E9 is one ISO-8859-1 byte that must come out as the UTF-8
// pair c3 a9, and =3D must become = before the gmail_quote class and the 1x1 image can be
// recognised.
const std::string kAlternative =
    "From: Ann <ann@example.org>\r\n"
    "Subject: hi\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Plain body\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>Caf=E9</p><div class=3D\"gmail_quote\">old</div><img width=3D\"1\" height=3D\"1\">\r\n"
    "--b1--\r\n";

// There is no text part, so the text view has to be derived from the HTML: style, title and script
// contents drop out, &amp; becomes &, and the paragraph end and the br each give a line break.
const std::string kHtmlOnly =
    "From: a@example.org\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><head><style>p{color:red}</style><title>T</title></head>"
    "<body><p>Hello &amp; welcome</p>line<br>two<script>x()</script></body></html>\r\n";

// A body of blanks, a tab and line breaks counts as no body: both views stay unset rather than
// holding an empty string.
const std::string kWhiteSpaceOnly =
    "From: a@example.org\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "   \r\n\t\r\n";

// The tree has four top-level parts, and the first is itself a multipart: the HTML is section 1.1,
// the image 1.2, and the PDF, the text file and the attached message are 2, 3 and 4. The
// upper-case image/PNG checks that types are lowered, and the PDF carries two competing names.
const std::string kMixed =
    "From: a@example.org\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: multipart/related; boundary=\"r\"\r\n"
    "\r\n"
    "--r\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>See <img src=\"cid:img1\"></p>\r\n"
    "--r\r\n"
    "Content-Type: image/PNG\r\n"
    "Content-ID: <img1>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--r--\r\n"
    "--m\r\n"
    "Content-Type: application/pdf; name=\"fallback.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQ=\r\n"
    "--m\r\n"
    "Content-Type: text/plain; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "attached text\r\n"
    "--m\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: inner@example.org\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--m--\r\n";

// With no HTML part, the quote offset of this message counts into the text view. The CRLF pairs
// inside the body are kept as they are.
const std::string kPlainQuoted =
    "From: a@example.org\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Sounds good\r\n"
    "\r\n"
    "On Mon, 3 Jun 2024, Ann wrote:\r\n"
    "> earlier\r\n";

TEST(ParseBody, ChoosesViewsAndComputesQuotesAndTrackers) {
  struct Case {
    const char* name;
    // A reference, so the table copies no message; the namespace constants it binds to outlive the
    // test.
    const std::string& raw;
    std::optional<std::string> html_contains;
    std::optional<std::string> text;  // exact, after trimming trailing CR/LF
    std::optional<std::string> quote_at;
    std::size_t trackers;
  } cases[] = {
      {"alternative", kAlternative, "<p>Caf\xc3\xa9</p>", "Plain body", "<div class=\"gmail_quote", 1},
      {"html only", kHtmlOnly, "<p>Hello &amp; welcome</p>", "Hello & welcome\nline\ntwo", std::nullopt, 0},
      {"white space only", kWhiteSpaceOnly, std::nullopt, std::nullopt, std::nullopt, 0},
      {"plain quoted", kPlainQuoted, std::nullopt, "Sounds good\r\n\r\nOn Mon, 3 Jun 2024, Ann wrote:\r\n> earlier",
       "On Mon", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedBody b = parse_body(c.raw);
    if (c.html_contains) {
      ASSERT_TRUE(b.html.has_value());
      EXPECT_NE(b.html->find(*c.html_contains), std::string::npos) << *b.html;
    } else {
      EXPECT_FALSE(b.html.has_value());
    }
    if (c.text) {
      ASSERT_TRUE(b.text.has_value());
      // Trimmed on a copy, so the expectation does not depend on whether the last line break
      // belongs to the part or to the boundary after it.
      std::string t = *b.text;
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      EXPECT_EQ(t, *c.text);
    } else {
      EXPECT_FALSE(b.text.has_value());
    }
    if (c.quote_at) {
      ASSERT_TRUE(b.quote_offset.has_value());
      // The offset counts into the HTML when there is one and into the text otherwise. A case with
      // quote_at must therefore expect at least one view, or this line would read an empty
      // optional.
      const std::string& base = b.html ? *b.html : *b.text;
      EXPECT_EQ(base.substr(*b.quote_offset, c.quote_at->size()), *c.quote_at);
    } else {
      EXPECT_FALSE(b.quote_offset.has_value());
    }
    EXPECT_EQ(b.tracker_count, c.trackers);
  }
}

TEST(ParseBody, ExtractsAttachmentsWithNamesTypesAndBytes) {
  const ParsedBody b = parse_body(kMixed);
  ASSERT_TRUE(b.html.has_value());
  // The HTML is the body and is not counted. The text/plain part is counted, because its
  // disposition makes it an attachment. The ASSERT also guards the indexing below.
  ASSERT_EQ(b.attachments.size(), 4u);
  const auto& img = b.attachments[0];
  // The part has no name, so one is built from its type: image/png gives "attachment" plus ".png".
  EXPECT_EQ(img.filename, "attachment.png");
  EXPECT_EQ(img.mime, "image/png");
  // The angle brackets of the Content-ID header are removed, which leaves the form that the cid:
  // link in the HTML uses.
  EXPECT_EQ(img.content_id, "img1");
  EXPECT_TRUE(img.is_inline);
  // Twelve base64 characters with one pad give 9 - 1 = 8 bytes, the PNG signature.
  EXPECT_EQ(img.data, std::string("\x89PNG\r\n\x1a\n", 8));
  const auto& pdf = b.attachments[1];
  EXPECT_EQ(pdf.filename, "report.pdf");  // the disposition's name wins over the type's
  EXPECT_EQ(pdf.mime, "application/pdf");
  EXPECT_EQ(pdf.data, "%PDF-1.4");
  EXPECT_FALSE(pdf.is_inline);
  EXPECT_EQ(pdf.content_id, std::nullopt);
  const auto& txt = b.attachments[2];
  EXPECT_EQ(txt.filename, "notes.txt");
  // Only the 13 known characters are compared, which leaves the trailing line break open.
  EXPECT_EQ(txt.data.substr(0, 13), "attached text");
  const auto& eml = b.attachments[3];
  EXPECT_EQ(eml.mime, "message/rfc822");
  EXPECT_EQ(eml.filename, "attachment.rfc822");
  // An attached message stays one attachment holding its own headers and body; its text is not
  // lifted into the outer views.
  EXPECT_NE(eml.data.find("Subject: inner"), std::string::npos);
  EXPECT_NE(eml.data.find("inner body"), std::string::npos);
}

// Names decoded from RFC 2231 and encoded words are reduced to a plain file name.
TEST(ParseBody, attachment_names_never_name_a_path) {
  // The first name joins its two sections to "../../.bashrc" and loses the directories and then
  // the dot. The second decodes to "../secret", a line feed and ".pdf", and loses the directory
  // and the control character. The third has nothing left after its last slash, so the name built
  // from the type takes over.
  const ParsedBody b = parse_body(
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--m\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*0*=utf-8''..%2F..%2F; filename*1=\".bashrc\"\r\n\r\none\r\n"
      "--m\r\nContent-Type: application/pdf; name=\"=?UTF-8?Q?=2E=2E=2Fsecret=0A.pdf?=\"\r\n\r\ntwo\r\n"
      "--m\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=\"../..\"\r\n\r\nthree\r\n"
      "--m--\r\n");
  ASSERT_EQ(b.attachments.size(), 3u);
  EXPECT_EQ(b.attachments[0].filename, "bashrc");
  EXPECT_EQ(b.attachments[1].filename, "secret.pdf");
  EXPECT_EQ(b.attachments[2].filename, "attachment.png");
}

// Each attachment carries its IMAP section number and whether the lists show it (the header
// sync's rule); the part the nesting bound cut is listed, without a number the server would share.
TEST(ParseBody, attachments_carry_their_section_and_whether_they_are_listed) {
  const ParsedBody mixed = parse_body(kMixed);
  std::vector<std::string> seen;
  // The flag is folded into the string, so one comparison covers order, number and listing, and a
  // failure prints them all.
  for (const auto& a : mixed.attachments) seen.push_back(a.part_id + (a.listed ? " listed" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"1.2", "2 listed", "3 listed", "4 listed"}));

  std::string body = "Content-Type: text/plain\r\n\r\nthe bottom\r\n";
  // Built from the inside out: each pass wraps the body so far, so b1 ends up outermost. Each
  // level has its own text part before the nested one, which gives the parser a body to find above
  // the cut.
  for (int i = 120; i > 0; --i) {
    const std::string b = "b" + std::to_string(i);
    body = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
           "\r\nContent-Type: text/plain\r\n\r\nLevel " + std::to_string(i) + "\r\n--" + b + "\r\n" + body +
           "\r\n--" + b + "--\r\n";
  }
  const ParsedBody deep = parse_body("From: m@example.org\r\nMIME-Version: 1.0\r\n" + body);
  ASSERT_TRUE(deep.text.has_value());
  EXPECT_EQ(deep.text->substr(0, 7), "Level 1");
  ASSERT_EQ(deep.attachments.size(), 1u);
  EXPECT_EQ(deep.attachments[0].filename, "attachment.octet-stream");
  EXPECT_EQ(deep.attachments[0].part_id, "");
  EXPECT_TRUE(deep.attachments[0].listed);
  // The cut part keeps its raw bytes, so the innermost text can still be found in the attachment.
  EXPECT_NE(deep.attachments[0].data.find("the bottom"), std::string::npos);
}

TEST(ParseBody, UnparseableBytesFallBackToTheTextAfterTheFirstBlankLine) {
  // The first line has no colon and a byte that is not valid UTF-8, so there is no header to read.
  // The text then starts after the bare LF pair, without the first line.
  const ParsedBody b = parse_body("no header here \xff\n\nthe body\nmore\n");
  EXPECT_FALSE(b.html.has_value());
  EXPECT_TRUE(b.attachments.empty());
  ASSERT_TRUE(b.text.has_value());
  EXPECT_NE(b.text->find("the body"), std::string::npos);
  EXPECT_EQ(b.text->find("no header"), std::string::npos);
  // Empty input gives no text at all, not an empty string.
  EXPECT_EQ(parse_body("").text, std::nullopt);
}

TEST(DecodeSinglePart, DecodesTheRootPartOrKeepsTheBytes) {
  EXPECT_EQ(decode_single_part("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                               "JVBERi0xLjQ=\r\n"),
            "%PDF-1.4");
  const std::string multi = "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\na\r\n--x--\r\n";
  // A multipart root has no single content to decode, so the input comes back byte for byte.
  EXPECT_EQ(decode_single_part(multi), multi);
}

TEST(ParseBody, deeply_nested_multiparts_open_as_far_as_they_go) {
  // Any sender can nest multiparts; the reader shows the text inside, and
  // nesting past any sane depth still gives an answer instead of a crash.
  for (const int levels : {70, 2000}) {
    std::string body = "Content-Type: text/plain\r\n\r\nDeep inside\r\n";
    for (int i = levels; i > 0; --i) {
      const std::string b = "b" + std::to_string(i);
      body = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + body + "\r\n--" + b +
             "--\r\n";
    }
    const ParsedBody parsed = parse_body("From: m@example.org\r\nSubject: Deep\r\nMIME-Version: 1.0\r\n" + body);
    // At 70 levels the innermost text must be reached. At 2000 the call only has to return, so
    // nothing is asked of its result.
    if (levels == 70) {
      ASSERT_TRUE(parsed.text) << levels;
      EXPECT_NE(parsed.text->find("Deep inside"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tevra::mime
