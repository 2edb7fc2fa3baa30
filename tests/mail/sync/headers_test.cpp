/*
 * Checks the header stage of mail sync on strings and plain values, with no server involved. The
 * FETCH half covers how UID lists and item lists are written, and how a raw answer passes through
 * imap::parse_response, imap::read_fetch and fetch_to_header to become a record with flags, dates
 * and attachment parts. The other half feeds header blocks to parse_header_fields and checks which
 * values survive, how they are tidied and what over-long input leaves behind. A last test fixes
 * the order in which finished records are sorted. The tests share no state, and parts_of is the
 * common path for the attachment cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mail/sync/headers.h"
#include "net/imap/parser.h"

namespace tevra {
namespace {

// The input may be unsorted and hold duplicates: {5, 3, 4, 4, 10} is read as 3, 4, 5, 10, and the
// first three join into the run "3:5". A lone UID is written without a colon, and an empty list
// gives an empty string.
TEST(HeaderFetch, uid_sets_and_item_lists) {
  EXPECT_EQ(uid_set({5, 3, 4, 4, 10}), "3:5,10");
  EXPECT_EQ(uid_set({7, 3, 4, 5, 9, 4}), "3:5,7,9");
  EXPECT_EQ(uid_set({42}), "42");
  EXPECT_EQ(uid_set({}), "");
  // 4294967295 is the largest 32-bit value, so a run check that computed the last UID plus one in
  // 32 bits would wrap to 0 here.
  EXPECT_EQ(uid_set({4294967295u, 4294967294u}), "4294967294:4294967295");
  EXPECT_EQ(header_fetch_items({}), "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
  // Server extensions append their items after the fixed list, CONDSTORE before the Gmail ones.
  // The scripted servers in the integration tests match this text, so a change of order breaks
  // them too.
  EXPECT_EQ(header_fetch_items({.condstore = true}),
            "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] MODSEQ)");
  EXPECT_EQ(header_fetch_items({.condstore = true, .gmail_ext = true}),
            "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] MODSEQ X-GM-MSGID X-GM-LABELS)");
}

TEST(HeaderFetch, long_uid_lists_split_at_run_boundaries) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 1; u <= 5000; u += 2) uids.push_back(u);  // no two consecutive: 2500 runs
  // These 501 consecutive UIDs shrink to "100000:100500", so the list mixes many short runs with
  // one range that stands for many messages.
  for (std::uint32_t u = 100000; u <= 100500; ++u) uids.push_back(u);  // one long run
  const auto chunks = uid_set_chunks(uids, 100);
  std::string joined;
  // The bound counts characters of the written set, not UIDs. The commas between chunks belong to
  // neither neighbour, so none may begin or end with one.
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 100u) << c;
    EXPECT_FALSE(c.empty());
    EXPECT_NE(c.front(), ',');
    EXPECT_NE(c.back(), ',');
    joined += (joined.empty() ? "" : ",") + c;
  }
  // Putting the commas back must give exactly the unsplit set, which shows that no run was lost,
  // cut in two or moved.
  EXPECT_EQ(joined, uid_set(uids));
  EXPECT_EQ(uid_set_chunks({1, 2, 3}, 100), std::vector<std::string>{"1:3"});
  // An empty list gives no chunks at all rather than one empty string, so a loop over the result
  // does nothing.
  EXPECT_TRUE(uid_set_chunks({}, 100).empty());
  // A single run is never cut, even when longer than the bound.
  EXPECT_EQ(uid_set_chunks({1000000, 1000001}, 4), std::vector<std::string>{"1000000:1000001"});
}

// The attachment parts of one FETCH answer, rendered "id name mime [cid] [inline] size".
std::string parts_of(const std::string& bodystructure) {
  // The UID in the wrapper is required: fetch_to_header returns nothing for an answer without one,
  // and h is dereferenced below without a check.
  auto r = imap::parse_response("* 1 FETCH (UID 1 BODYSTRUCTURE " + bodystructure + ")");
  // A failure comes back as text starting with "!", which matches none of the expected strings, so
  // a broken structure shows its error in the comparison instead of looking like a message without
  // attachments.
  if (!r) return "!" + r.error();
  auto f = imap::read_fetch(*r);
  if (!f) return "!" + f.error();
  auto h = fetch_to_header(*f);
  std::string out;
  for (const auto& a : h->attachments) {
    if (!out.empty()) out += "; ";
    // The parentheses around each conditional are needed because ?: binds more loosely than +.
    // Without them the text built so far would become part of the condition.
    out += a.part_id + " " + a.filename + " " + a.mime + (a.content_id ? " cid=" + *a.content_id : "") +
           (a.is_inline ? " inline" : "") + " " + std::to_string(a.size);
  }
  return out;
}

// Part ids follow the IMAP numbering: a message that is not a multipart is part 1, the children of
// the top multipart count from 1, and deeper levels add a dot, as in "2.2" for the second child of
// the second child.
TEST(HeaderFetch, attachment_parts_from_body_structures) {
  struct Case {
    const char* structure;
    const char* parts;
  };
  // The sizes are decoded sizes for Base64. 400 octets hold five full lines of 78, so 10 octets
  // are line breaks; the other 390 make 97 whole groups of four, which is 291 bytes. In the same
  // way 900 gives 657, 9 gives 6, and 3 octets give 0 because they fill no group. The 7bit parts
  // keep the octet count as it is.
  const Case cases[] = {
      {R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1 NIL NIL NIL NIL))", ""},
      {R"(("TEXT" "CALENDAR" ("method" "REQUEST") NIL NIL "7bit" 300 9))", "1 invite.ics text/calendar 300"},
      // Body, inline image with name and id, PDF attachment without a name.
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("image" "png" NIL " <logo@x> " NIL "base64" 400 NIL ("INLINE" ("FILENAME" "logo.png")) NIL)("application" "pdf" NIL NIL NIL "base64" 900 NIL ("attachment" NIL) NIL) "mixed"))",
       "2 logo.png image/png cid=logo@x inline 291; 3 attachment.pdf application/pdf 657"},
      // An image with only a content id is part of the HTML, not an attachment;
      // an inline part with a file name but no id is not shown inline.
      {R"((("image" "gif" NIL "<a@b>" NIL "base64" 5 NIL NIL NIL)("image" "jpeg" ("name" "p.jpg") NIL NIL "base64" 6 NIL ("inline" NIL) NIL) "related"))",
       "2 p.jpg image/jpeg 3"},
      // A forwarded message is one part; what it holds is not walked.
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("message" "rfc822" NIL NIL NIL "7bit" 800 (NIL "Fwd" NIL NIL NIL NIL NIL NIL NIL NIL) (("text" "plain" NIL NIL NIL "7bit" 5 1)("application" "zip" ("name" "in.zip") NIL NIL "base64" 70) "mixed") 20) "mixed"))",
       "2 message.eml message/rfc822 800"},
      // Children of a nested multipart in section 2.
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)(("text" "plain" NIL NIL NIL "7bit" 1 1)("application" "octet-stream" ("NAME" "a.bin") NIL NIL "base64" 3) "mixed") "mixed"))",
       "2.2 a.bin application/octet-stream 0"},
      // The disposition file name beats the content-type name; an empty name does not count.
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("text" "csv" ("name" "ct.csv") NIL NIL "7bit" 3 1 NIL ("attachment" ("filename" "disp.csv")) NIL)("text" "x" ("name" "") NIL NIL "7bit" 3 1) "mixed"))",
       "2 disp.csv text/csv 3"},
      // Names as senders write them outside ASCII: RFC 2231 with a charset (and in pieces),
      // encoded words, a forwarded message's name; every one read to UTF-8.
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("application" "pdf" NIL NIL NIL "base64" 9 NIL ("attachment" ("filename*" "utf-8''za%C5%BC%C3%B3%C5%82%C4%87.pdf")) NIL) "mixed"))",
       "2 za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.pdf application/pdf 6"},
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("application" "pdf" ("NAME" "=?UTF-8?B?emHFvMOzxYLEhy5wZGY=?=") NIL NIL "base64" 9 NIL NIL NIL) "mixed"))",
       "2 za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.pdf application/pdf 6"},
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("application" "pdf" NIL NIL NIL "base64" 9 NIL ("ATTACHMENT" ("FILENAME*0*" "iso-8859-2''za%BF%F3" "FILENAME*1" "\"l w\".pdf")) NIL) "mixed"))",
       "2 za\xc5\xbc\xc3\xb3\"l w\".pdf application/pdf 6"},
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("message" "rfc822" NIL NIL NIL "7bit" 80 (NIL "Fwd" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 5 1) 2 NIL ("attachment" ("filename" "=?utf-8?q?r=C3=A9ponse.eml?=")) NIL) "mixed"))",
       "2 r\xc3\xa9ponse.eml message/rfc822 80"},
      // Without a name: "attachment." and the subtype, as the body parser names it.
      {R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("IMAGE" "PNG" NIL NIL NIL "base64" 4 NIL ("attachment" NIL) NIL) "mixed"))",
       "2 attachment.png image/png 3"},
  };
  // The structure is printed on failure because the cases have no names, and EXPECT lets the
  // remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(parts_of(c.structure), c.parts) << c.structure;
}

// The chip shows the file's size before the file is fetched: Base64 parts are counted as the
// bytes they decode to, other encodings as the server counts them.
TEST(HeaderFetch, decoded_size_of_a_part) {
  // An absent encoding is a case of its own, hence the optional; it counts octets unchanged, like
  // 7bit.
  struct Case {
    std::optional<std::string> encoding;
    std::uint64_t octets;
    std::uint64_t size;
  };
  // A full line is 76 characters and a line break, 78 octets, and decodes to 57 bytes. For the
  // 4608-byte file: 6144 characters on 81 lines plus 162 octets of line breaks make 6306. Encoding
  // names match in any letter case.
  const Case cases[] = {
      {"base64", 6306, 4608},  // a 4.5 KiB file: 81 lines of Base64
      {"BASE64", 78, 57},      // one full line
      {"base64", 0, 0},
      {"7bit", 300, 300},
      {"quoted-printable", 500, 500},
      {std::nullopt, 10, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded_size_estimate(c.encoding, c.octets), c.size) << c.octets;
  // The same 6306 octets sent through a whole FETCH answer, to show that the estimate is what ends
  // up in the attachment's size.
  EXPECT_EQ(parts_of(R"((("text" "plain" NIL NIL NIL "7bit" 10 1)("application" "pdf" ("name" "q.pdf") NIL NIL "base64" 6306 NIL NIL NIL) "mixed"))"),
            "2 q.pdf application/pdf 4608");
}

TEST(HeaderFetch, answer_conversion) {
  // Items repeat on purpose. Flags of both FLAGS lists are combined, while the first X-GM-MSGID is
  // kept. BODY[1] must not be taken for the header; its literal still has to be consumed by its
  // length of 3 so that BODY[HEADER] after it is found.
  auto r = imap::parse_response(
      "* 4 FETCH (UID 17 FLAGS (\\SEEN \\Flagged \\Recent $Junk) FLAGS (\\Answered) RFC822.SIZE 1200 "
      "INTERNALDATE \" 7-Mar-2024 23:30:00 -0130\" MODSEQ (77) X-GM-MSGID 99 X-GM-MSGID 100 "
      "X-GM-LABELS (\\Inbox \"a b\") BODY[1] {3}\r\nxyz BODY[HEADER] {8}\r\nA: b\r\n\r\n)");
  // Asserted first because the lines below dereference the result.
  ASSERT_TRUE(r) << r.error();
  auto h = fetch_to_header(*imap::read_fetch(*r));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uid, 17u);
  // \Recent and $Junk leave no bit behind either, so the two remaining flags come one from each
  // list.
  EXPECT_EQ(h->flags, kFlagFlagged | kFlagAnswered);  // "\SEEN" in capitals is not \Seen
  EXPECT_EQ(h->size, 1200u);
  EXPECT_EQ(h->internal_date_ms, 1709859600000);  // 2024-03-08T01:00:00Z
  EXPECT_EQ(h->modseq, 77u);
  EXPECT_EQ(h->gm_msgid, 99u);
  EXPECT_EQ(h->labels, (std::vector<std::string>{"\\Inbox", "a b"}));
  EXPECT_EQ(h->header, "A: b\r\n\r\n");
  // Without a UID the answer can't be tied to a message, so the conversion yields nothing instead
  // of a record with UID 0.
  EXPECT_FALSE(fetch_to_header(*imap::read_fetch(*imap::parse_response("* 4 FETCH (FLAGS (\\Seen))"))));
}

// The day may be two digits, one digit, or padded with a space. For the first date, 02:44:25 at
// -0700 is 09:44:25 UTC.
TEST(HeaderFetch, internal_dates) {
  EXPECT_EQ(parse_internal_date("17-Jul-1996 02:44:25 -0700"), 837596665000);
  // Zero is a valid result, the epoch itself; failure is the empty optional, so callers must test
  // for a value and not for non-zero.
  EXPECT_EQ(parse_internal_date(" 1-Jan-1970 00:00:00 +0000"), 0);
  EXPECT_EQ(parse_internal_date("1-Jan-1970 00:00:01 +0000"), 1000);
  // Each string breaks one rule: empty, day out of range, unknown month, no zone, hour 25, text
  // after the zone, and 29 February in a year that is not a leap year.
  for (const char* bad : {"", "32-Jan-2020 00:00:00 +0000", "01-Foo-2020 00:00:00 +0000", "01-Jan-2020 00:00:00",
                          "01-Jan-2020 25:00:00 +0000", "01-Jan-2020 00:00:00 +0000x", "29-Feb-2023 00:00:00 +0000"})
    EXPECT_FALSE(parse_internal_date(bad)) << bad;
}

TEST(HeaderFields, header_blocks_parse) {
  // The block packs several rules into one message: a repeated From, encoded words, an address
  // group and an empty group, folded lines, an address without a mailbox, and values whose letter
  // case varies.
  const std::string block =
      "From: Old <old@x.org>\r\n"
      "Subject:  =?UTF-8?B?R3LDvMOfZQ==?= und mehr  \r\n"
      "From: =?ISO-8859-1?Q?J=F6rg?= <Joerg@Example.COM>, second@x.org\r\n"
      "To: a@x.org, Team: b@x.org, \"C, D\" <c@x.org>;, undisclosed-recipients:;\r\n"
      "Cc: \"Just A Name\" <>\r\n"
      "Date: Thu, 7 Mar 2024 10:00:00 +0100\r\n"
      "Message-ID:   <abc@host>  \r\n"
      "In-Reply-To: <p1@host> <p2@host>\r\n"
      "References: <r1@h>\r\n <r2@h> <r1@h>\r\n"
      "List-Unsubscribe: <mailto:u@x.org>,\r\n\t<https://x.org/u>\r\n"
      "List-Id: Friends   <friends.x.org>\r\n"
      "Precedence: BULK\r\n"
      "Auto-Submitted: Auto-Replied\r\n"
      "Content-Type: Text/Calendar; method=REQUEST\r\n"
      "\r\n"
      "Body: not a header\r\n";
  const ParsedHeaders p = parse_header_fields(block);
  EXPECT_EQ(p.from_name, "Jörg");
  EXPECT_EQ(p.from_email, "joerg@example.com");
  // The members of the group "Team" are listed like plain recipients and the empty group adds
  // none: a, b and c make three. The comma inside the quoted "C, D" does not split the entry.
  // Asserted because the next lines index into the list.
  ASSERT_EQ(p.to.size(), 3u);
  EXPECT_EQ(p.to[1].email, "b@x.org");
  EXPECT_EQ(p.to[2].name, "C, D");
  EXPECT_TRUE(p.cc.empty());
  EXPECT_EQ(p.subject, "Grüße und mehr");
  // 10:00 at +0100 is 09:00 UTC.
  EXPECT_EQ(p.date_ms, 1709802000000);
  EXPECT_EQ(p.message_id, "abc@host");
  // In-Reply-To keeps its first id, whereas References keeps all of them in order, the repeated
  // r1@h included.
  EXPECT_EQ(p.in_reply_to, "p1@host");
  EXPECT_EQ(p.references, (std::vector<std::string>{"r1@h", "r2@h", "r1@h"}));
  // A fold together with its tab becomes one space, just as the run of spaces in List-Id does.
  EXPECT_EQ(p.list_unsubscribe, "<mailto:u@x.org>, <https://x.org/u>");
  EXPECT_EQ(p.list_id, "Friends <friends.x.org>");
  EXPECT_EQ(p.precedence, "bulk");
  EXPECT_EQ(p.auto_submitted, "auto-replied");
  EXPECT_TRUE(p.is_calendar);
}

TEST(HeaderFields, odd_and_empty_values_stay_empty) {
  struct Case {
    const char* block;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    bool (*check)(const ParsedHeaders&);
  };
  // Most rows expect a missing or unusable value to stay unset, such as a sender without an
  // address or bytes that are not UTF-8. The last two are accepted: an id without angle brackets,
  // and lowercase field names on lines that end in a bare line feed.
  const Case cases[] = {
      {"", [](const ParsedHeaders& p) { return !p.date_ms && p.subject.empty() && !p.message_id && p.from_email.empty(); }},
      {"garbage without colon\r\n", [](const ParsedHeaders& p) { return p.subject.empty() && !p.message_id; }},
      {"From: Only Name\r\n", [](const ParsedHeaders& p) { return p.from_name.empty() && p.from_email.empty(); }},
      {"In-Reply-To: \r\n", [](const ParsedHeaders& p) { return !p.in_reply_to; }},
      {"Message-ID: <>\r\n", [](const ParsedHeaders& p) { return !p.message_id; }},
      {"Date: yesterday-ish\r\n", [](const ParsedHeaders& p) { return !p.date_ms; }},
      {"List-Id: \xff\xfe\r\n", [](const ParsedHeaders& p) { return !p.list_id; }},
      {"Precedence:   \r\n", [](const ParsedHeaders& p) { return !p.precedence; }},
      {"Content-Type: text/plain\r\n", [](const ParsedHeaders& p) { return !p.is_calendar; }},
      {"Message-ID: bare@id\r\n", [](const ParsedHeaders& p) { return p.message_id == "bare@id"; }},
      {"subject: lower\nfrom: a@b.c\n", [](const ParsedHeaders& p) { return p.subject == "lower" && p.from_email == "a@b.c"; }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(parse_header_fields(c.block))) << c.block;
  // Spaces and repeated brackets are stripped from both ends, and nothing between them gives an
  // empty string.
  EXPECT_EQ(normalize_message_id("  << id@x >>  "), "id@x");
  EXPECT_EQ(normalize_message_id("<>"), "");
}

// A field far longer than any real one (a hostile message): its beginning is read, cut after the
// last whole entry, and the fields around it and a huge field nobody reads cost nothing.
TEST(HeaderFields, over_long_fields_keep_their_beginning_in_whole_entries) {
  // Whole entries are added until the size is reached, so any cut found later was made by the
  // parser. Entries that end in a fold leave a line holding one space before the final line break;
  // that is a continuation, not the blank line that would end the headers, so the tail behind it
  // is still read.
  auto repeat = [](const std::string& head, auto entry, std::size_t bytes) {
    std::string v = head;
    for (int i = 0; v.size() < bytes; ++i) v += entry(i);
    return v + "\r\n";
  };
  const std::size_t huge = 3 * kHeaderFieldBound;
  const std::string tail = "Subject: after\r\nMessage-ID: <kept@x>\r\n";
  // Entries carry their index from 0, so if n of them survive, the last must be number n - 1. That
  // exposes a half-read entry as well as one lost in the middle.
  const auto to = [](int i) { return "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>,\r\n "; };
  const auto ref = [](int i) { return "<r" + std::to_string(i) + "@example.org>\r\n "; };
  const auto word = [](int i) { return "w" + std::to_string(i) + " "; };
  struct Case {
    std::string name;
    std::string block;
    std::function<void(const ParsedHeaders&)> check;
  };
  const Case cases[] = {
      {"recipients", repeat("To: ", to, huge) + tail,
       [](const ParsedHeaders& p) {
         // ASSERT leaves just this lambda, so the shared checks in the loop still run. It has to
         // hold before back() is used.
         ASSERT_GT(p.to.size(), 1000u);
         // The upper limit shows that the field really was cut.
         EXPECT_LT(p.to.size(), 10000u);
         EXPECT_EQ(p.to.back().email, "p" + std::to_string(p.to.size() - 1) + "@example.org");
         EXPECT_EQ(p.to.back().name, "Person " + std::to_string(p.to.size() - 1));
       }},
      {"references", repeat("References: ", ref, huge) + tail,
       [](const ParsedHeaders& p) {
         ASSERT_GT(p.references.size(), 1000u);
         EXPECT_EQ(p.references.front(), "r0@example.org");
         EXPECT_EQ(p.references.back(), "r" + std::to_string(p.references.size() - 1) + "@example.org");
       }},
      {"subject", tail + repeat("Subject: ", word, huge),
       [](const ParsedHeaders& p) {
         // The cut must respect the bound but still keep more than half of it, so dropping the
         // field altogether would fail.
         EXPECT_LE(p.subject.size(), kHeaderFieldBound);
         EXPECT_GT(p.subject.size(), kHeaderFieldBound / 2);
         EXPECT_TRUE(p.subject.starts_with("w0 w1 w2"));
       }},
      {"filler", repeat("X-Filler: ", word, 20 * huge) + tail, [](const ParsedHeaders&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedHeaders p = parse_header_fields(c.block);
    c.check(p);
    EXPECT_EQ(p.message_id, "kept@x");
    // In the "subject" case the long field follows the tail, and the later Subject replaces
    // "after"; its own check covers the value.
    if (c.name != "subject") EXPECT_EQ(p.subject, "after");
  }
}

TEST(HeaderFields, storage_order_by_date_then_uid) {
  // Builds a record with just the fields the ordering is tested on: UID, the Date header's time
  // and the server's internal date.
  auto rec = [](std::uint32_t uid, std::optional<std::int64_t> date, std::optional<std::int64_t> internal) {
    HeaderRecord r;
    r.fetched.uid = uid;
    r.fetched.internal_date_ms = internal;
    r.parsed.date_ms = date;
    return r;
  };
  // UID 2 has both dates: its header date -5 counts, not the internal 7, which would put it behind
  // UID 9. UID 9 has neither and lands between -5 and 1000. UIDs 5 and 3 share 1000 and are given
  // in reverse, so a stable sort without the UID tie-break would leave them reversed.
  std::vector<HeaderRecord> v = {rec(1, 2000, std::nullopt), rec(5, std::nullopt, 1000), rec(9, std::nullopt, std::nullopt),
                                 rec(3, std::nullopt, 1000), rec(2, -5, 7)};
  std::stable_sort(v.begin(), v.end(), header_record_order);
  std::vector<std::uint32_t> uids;
  for (const auto& r : v) uids.push_back(r.fetched.uid);
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{2, 9, 3, 5, 1}));
}

}  // namespace
}  // namespace tevra
