// Server lines → parsed responses, as transcripts. Each case renders the parse in
// one canonical line so a table can state the whole result.
#include <gtest/gtest.h>

#include "net/imap/framer.h"
#include "net/imap/framer_pieces.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"

namespace tevra::imap {
namespace {

std::string render(const Value& v) {
  switch (v.kind) {
    case Value::Kind::nil: return "NIL";
    case Value::Kind::atom: return v.text;
    case Value::Kind::number: return "#" + v.text;
    case Value::Kind::string: {
      std::string out = "\"";
      for (char c : v.text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
      }
      return out + "\"";
    }
    case Value::Kind::list: {
      std::string out = "(";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + render(v.items[i]);
      return out + ")";
    }
  }
  return "?";
}

std::string render(const Response& r) {
  std::string out;
  out += r.kind == ResponseKind::tagged ? "tag:" + r.tag : r.kind == ResponseKind::untagged ? "*" : "+";
  if (r.number) out += " n=" + std::to_string(*r.number);
  if (!r.name.empty()) out += " " + r.name;
  if (r.code) {
    out += " [" + r.code->name;
    for (const auto& a : r.code->args) out += " " + render(a);
    out += "]";
  }
  if (r.is_status() || r.kind == ResponseKind::continuation) out += " text=" + r.text;
  for (const auto id : r.search_ids) out += " #" + std::to_string(id);
  for (const auto& d : r.data) out += " " + render(d);
  if (r.has_search_all) {
    out += " ALL ";
    for (std::size_t i = 0; i < r.search_all.size(); ++i) {
      const auto [first, last] = r.search_all[i];
      out += (i ? "," : "") + std::to_string(first) + (first == last ? "" : ":" + std::to_string(last));
    }
  }
  return out;
}

// Cuts one stream into responses and parses each, as the client does; "!" + details on failure.
std::vector<std::string> transcript(std::string_view stream, FrameLimits limits = {}) {
  ResponseFramer framer(limits);
  framer.feed(stream);
  std::vector<std::string> out;
  while (auto next = framer.next()) {
    if (!*next) {
      out.push_back("!" + next->error());
      continue;
    }
    auto streamed = framer.take_streamed();
    auto r = parse_response(**next);
    if (r && streamed) {
      r->search_ids = std::move(streamed->ids);
      r->search_all = std::move(streamed->all);
      r->has_search_all = streamed->has_all;
    }
    out.push_back(r ? render(*r) : "!" + r.error());
  }
  return out;
}

struct Case {
  const char* server;
  const char* parsed;
};

TEST(ImapParser, server_lines_parse_to_responses) {
  const Case cases[] = {
      {"A3 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n",
       "tag:A3 NO [AUTHENTICATIONFAILED] text=Invalid credentials (Failure)"},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", "* OK [UIDVALIDITY #3857529045] text=UIDs valid"},
      {"* OK [HIGHESTMODSEQ 18446744073709551615] Highest\r\n",
       "* OK [HIGHESTMODSEQ #18446744073709551615] text=Highest"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] text=Limited"},
      // Servers that send a status with no text at all.
      {"* OK [UIDNEXT 4392]\r\n", "* OK [UIDNEXT #4392] text="},
      {"A1 OK\r\n", "tag:A1 OK text="},
      {"* BYE Autologout; idle for too long\r\n", "* BYE text=Autologout; idle for too long"},
      {"+ idling\r\n", "+ text=idling"},
      {"+\r\n", "+ text="},
      {"+ eyJzdGF0dXMiOiI0MDAifQ==\r\n", "+ text=eyJzdGF0dXMiOiI0MDAifQ=="},
      {"* CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2 X-GM-EXT-1\r\n", "* CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2 X-GM-EXT-1"},
      {"* 23 EXISTS\r\n", "* n=23 EXISTS"},
      {"* 5 expunge\r\n", "* n=5 EXPUNGE"},
      {"* FLAGS (\\Answered \\Flagged $Forwarded)\r\n", "* FLAGS (\\Answered \\Flagged $Forwarded)"},
      {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\""},
      {"* LIST (\\Noselect) NIL \"\"\r\n", "* LIST (\\Noselect) NIL \"\""},
      {"* LIST () \".\" {9}\r\nWeird\"Box\r\n", "* LIST () \".\" \"Weird\"Box\""},
      {"* LIST () \"\\\\\" \"A \\\"q\\\" \\\\ b\"\r\n", "* LIST () \"\\\" \"A \"q\" \\ b\""},
      // Exchange puts two spaces before the STATUS list.
      {"* STATUS \"INBOX\"  (MESSAGES 3 UIDNEXT 4)\r\n", "* STATUS \"INBOX\" (MESSAGES #3 UIDNEXT #4)"},
      {"* SEARCH\r\n", "* SEARCH"},
      {"* SEARCH 2 84 882 (MODSEQ 917162500)\r\n", "* SEARCH #2 #84 #882 (MODSEQ #917162500)"},
      {"* VANISHED (EARLIER) 300:310,405,411\r\n", "* VANISHED (EARLIER) 300:310,405,411"},
      {"* 12 FETCH (BODY[HEADER.FIELDS (SUBJECT DATE)] {9}\r\nSubj: x\r\n)\r\n",
       "* n=12 FETCH (BODY[HEADER.FIELDS (SUBJECT DATE)] \"Subj: x\\r\\n\")"},
      {"* 1 FETCH (UID 7 BODY[]<0> {3}\r\n(){ BODY[1.2] NIL)\r\n", "* n=1 FETCH (UID #7 BODY[]<0> \"(){\" BODY[1.2] NIL)"},
      {"* 1 FETCH (INTERNALDATE \" 7-Mar-2024 09:05:01 +0100\")\r\n",
       "* n=1 FETCH (INTERNALDATE \" 7-Mar-2024 09:05:01 +0100\")"},
      // An empty literal and a literal ending the line that a line end follows.
      {"* 2 FETCH (BODY[HEADER] {0}\r\n UID 9)\r\n", "* n=2 FETCH (BODY[HEADER] \"\" UID #9)"},
      {"A7 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       "tag:A7 OK [COPYUID #38505 304,319:320 3956:3958] text=Done"},
      {"* ESEARCH (TAG \"A5\") UID MIN 1 MAX 9 COUNT 3 ALL 1:2,9\r\n",
       "* ESEARCH (TAG \"A5\") UID MIN #1 MAX #9 COUNT #3 ALL 1:2,9"},
      // Gmail quotes system labels with escaped backslashes.
      {"* 1 FETCH (X-GM-LABELS (\"\\\\Important\" \"\\\\Sent\" Work) UID 3)\r\n",
       "* n=1 FETCH (X-GM-LABELS (\"\\Important\" \"\\Sent\" Work) UID #3)"},
      // Exchange leaves a space before the closing parenthesis; Yahoo doubles spaces between parts.
      {"* 1 FETCH (UID 5 RFC822.SIZE 123 FLAGS (\\Seen) )\r\n", "* n=1 FETCH (UID #5 RFC822.SIZE #123 FLAGS (\\Seen))"},
      {"* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\")  (\"text\" \"html\") \"alternative\"))\r\n",
       "* n=1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\") (\"text\" \"html\") \"alternative\"))"},
      // NIL in any case; a server literal written with "+".
      {"* LIST (\\Noselect) nil \"x\"\r\n", "* LIST (\\Noselect) NIL \"x\""},
      {"* LIST () \"/\" {2+}\r\nab\r\n", "* LIST () \"/\" \"ab\""},
      // Malformed input: one clear error each, never a crash.
      {"A1 FOO bar\r\n", "!tagged response with status FOO"},
      {"* LIST (\\X \"/\" \"a\"\r\n", "!unterminated list"},
      {"* LIST (\\X) \"/\" \"abc\r\n", "!unterminated quoted string"},
      {"* 1 FETCH (UID 3\r\n", "!unterminated list"},
      {"*\r\n", "!no space after '*'"},
      {"\r\n", "!empty response"},
      {"* 99999999999 EXISTS\r\n", "!message number out of range"},
      {"* 1 FETCH (UID 1) )\r\n", "!unexpected character ')'"},
  };
  for (const Case& c : cases) {
    const auto got = transcript(c.server);
    ASSERT_EQ(got.size(), 1u) << c.server;
    EXPECT_EQ(got[0], c.parsed) << c.server;
  }
}

// A FETCH of a message whose multiparts nest `levels` deep, with an attachment
// beside the nesting at the top.
std::string nested_fetch(int levels) {
  std::string inner = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 4 1 NIL NIL NIL NIL)";
  for (int i = 0; i < levels; ++i) inner = "(" + inner + " \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
  return "* 5 FETCH (UID 17 BODYSTRUCTURE ((\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 10 NIL "
         "(\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\")) NIL NIL)" +
         inner + " \"MIXED\" (\"BOUNDARY\" \"a\") NIL NIL NIL) FLAGS (\\Seen))";
}

TEST(ImapParser, deep_nesting_is_read_and_the_rest_kept_opaque) {
  // 70 levels is what any sender can mail (Dovecot answers 73 lists deep); 300
  // passes every bound, so the part below the bound becomes an opaque part.
  for (const int levels : {70, 300, 5000}) {
    auto r = parse_response(nested_fetch(levels));
    ASSERT_TRUE(r) << levels << ": " << r.error();
    auto f = read_fetch(*r);
    ASSERT_TRUE(f) << levels << ": " << f.error();
    EXPECT_EQ(f->uid, 17u);
    ASSERT_EQ(f->flags.size(), 1u) << levels;
    const BodyStructure* b = &*f->body_structure;
    ASSERT_EQ(b->parts.size(), 2u);
    EXPECT_EQ(b->parts[0].subtype, "PDF");
    int depth = 0;
    for (b = &b->parts[1]; b->multipart; b = &b->parts[0]) ++depth;
    if (levels == 70) {
      EXPECT_EQ(depth, 70);
      EXPECT_FALSE(b->opaque);
      EXPECT_EQ(b->subtype, "PLAIN");
    } else {
      EXPECT_LT(depth, levels);
      EXPECT_TRUE(b->opaque) << levels;
    }
  }
  // A deep list that is cut short is still an error, not a skip past the end.
  std::string cut = "* 1 FETCH (BODYSTRUCTURE " + std::string(300, '(') + "\"a\"";
  auto bad = parse_response(cut);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unterminated list");
  // Fed without the framer, a literal cannot reach past the bytes given, skipped or not.
  auto short_literal = parse_response("* LIST (\\X) \"/\" {5}\r\nab");
  ASSERT_FALSE(short_literal);
  EXPECT_EQ(short_literal.error(), "literal longer than the response");
  auto deep_literal = parse_response("* 1 FETCH (X " + std::string(200, '(') + "{500}\r\nab" + std::string(200, ')') + ")");
  ASSERT_FALSE(deep_literal);
  EXPECT_EQ(deep_literal.error(), "literal longer than the response");
}

TEST(ImapFramer, byte_by_byte_feeding_gives_the_same_responses) {
  const std::string stream =
      "* 1 FETCH (UID 4 BODY[HEADER] {16}\r\nA: b\r\nC: {2}\r\n\r\n FLAGS (\\Seen))\r\n"
      "* LIST () \"/\" {3}\r\nabc\r\nA2 OK done\n";
  ResponseFramer framer;
  std::vector<std::string> got;
  for (char c : stream) {
    framer.feed(std::string_view(&c, 1));
    while (auto next = framer.next()) {
      ASSERT_TRUE(*next) << next->error();
      got.push_back(**next);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "* 1 FETCH (UID 4 BODY[HEADER] {16}\r\nA: b\r\nC: {2}\r\n\r\n FLAGS (\\Seen))");
  EXPECT_EQ(got[2], "A2 OK done");
  auto fetch = read_fetch(*parse_response(got[0]));
  ASSERT_TRUE(fetch) << fetch.error();
  ASSERT_EQ(fetch->sections.size(), 1u);
  EXPECT_EQ(*fetch->sections[0].data, "A: b\r\nC: {2}\r\n\r\n");
}

TEST(ImapFramer, bounds_are_enforced_before_buffering) {
  FrameLimits limits;
  limits.max_literal = 1000;
  limits.max_line = 100;
  // A line past the limit is not held while it goes on: nothing of it stays buffered.
  ResponseFramer framer(limits);
  for (int i = 0; i < 5; ++i) {
    framer.feed(std::string(30, 'x'));
    EXPECT_FALSE(framer.next());
  }
  EXPECT_LE(framer.buffered(), 100u);
  // A literal within the limit is fine.
  EXPECT_EQ(transcript("* 1 FETCH (BODY[] {3}\r\nabc)\r\n", limits).size(), 1u);
}

// An announced literal over its bound (a message whose header alone is 72 MB) is read past
// without a byte of it held, and only its own response is lost: its reason and first bytes
// are given, and the responses after it read as usual.
TEST(ImapFramer, a_literal_over_its_bound_is_passed_over_unheld) {
  FrameLimits limits;
  limits.max_literal = 1000;
  const std::size_t size = 5000;
  const std::string stream = "* 61 FETCH (UID 61 RFC822.SIZE 5012 BODY[HEADER] {" + std::to_string(size) + "}\r\n" +
                             std::string(size, 'h') + " FLAGS (\\Seen) BODY[TEXT] {3}\r\nabc)\r\n" +
                             "* 62 FETCH (UID 62 FLAGS ())\r\nA4 OK done\r\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE("fed " + std::to_string(piece) + " at a time");
    ResponseFramer framer(limits);
    std::vector<std::string> got;
    const std::size_t most_held = feed_in_pieces(framer, stream, piece, [&](std::string r, ResponseFramer& f) {
      if (r.starts_with("!")) {
        EXPECT_TRUE(f.skipped_untagged());
        EXPECT_TRUE(f.skipped_head().starts_with("* 61 FETCH (UID 61 RFC822.SIZE")) << f.skipped_head();
      }
      got.push_back(std::move(r));
    });
    EXPECT_EQ(got, (std::vector<std::string>{"!literal of 5000 bytes is above the limit of 1000 bytes",
                                             "* 62 FETCH (UID 62 FLAGS ())", "A4 OK done"}));
    EXPECT_LE(most_held, std::max<std::size_t>(piece, 200)) << "the literal was held";
  }
}

// One response with a line over the bound (a hostile message's structure) is passed over whole,
// literals and all, unbuffered; the responses after it read as usual, however the bytes come.
TEST(ImapFramer, a_response_with_an_over_long_line_is_passed_over_and_the_stream_stays_in_step) {
  FrameLimits limits;
  limits.max_line = 100;
  const std::string long_part(250, 's');
  struct SkipCase {
    std::string what;
    std::string stream;
    bool untagged;
  };
  const std::vector<SkipCase> cases = {
      {"one long line", "* 1 FETCH (UID 7 BODYSTRUCTURE (" + long_part + "))\r\n", true},
      {"long line, then a literal holding line ends and a brace",
       "* 1 FETCH (UID 7 BODYSTRUCTURE (" + long_part + ") BODY[HEADER] {13}\r\nA: {3}\r\nB\r\n\r\n)\r\n", true},
      {"a literal first, then the long line",
       "* 1 FETCH (UID 7 BODY[HEADER] {5}\r\nA\r\n\r\n BODYSTRUCTURE (" + long_part + "))\r\n", true},
      {"long line with a bare line feed", "* 1 FETCH (UID 7 BODYSTRUCTURE (" + long_part + "))\n", true},
      {"a tagged line", "A1 OK " + long_part + "\r\n", false},
  };
  const std::string after = "* 2 EXISTS\r\nA1 OK done\r\n";
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(c.what + ", fed " + std::to_string(piece) + " at a time");
      ResponseFramer framer(limits);
      const std::string stream = c.stream + after;
      std::vector<std::string> got;
      const std::size_t most_held = feed_in_pieces(framer, stream, piece, [&](std::string r, ResponseFramer& f) {
        if (r.starts_with("!")) EXPECT_EQ(f.skipped_untagged(), c.untagged);
        got.push_back(std::move(r));
      });
      EXPECT_EQ(got, (std::vector<std::string>{"!line longer than 100 bytes", "* 2 EXISTS", "A1 OK done"}));
      EXPECT_LE(most_held, limits.max_line + piece + 64) << "the long line was held";
    }
  }
}

TEST(ImapFramer, literals_that_together_pass_the_response_bound_are_passed_over_unread) {
  // Each literal is within its own bound, but a response of several would hold
  // them all at once: from the announcement that passes the response bound on,
  // the response is read past without holding a byte, and fails alone. By
  // default two literals of the largest size already pass it.
  const FrameLimits defaults;
  EXPECT_LT(defaults.max_response, 2 * defaults.max_literal);
  EXPECT_GT(defaults.max_response, defaults.max_literal + defaults.max_line);
  FrameLimits limits;
  limits.max_literal = 1000;
  limits.max_response = 1500;
  const std::size_t each = 999;
  ResponseFramer framer(limits);
  framer.feed("* 1 FETCH (UID 1 BODY[1] {" + std::to_string(each) + "}\r\n");
  framer.feed(std::string(each, 'x'));
  EXPECT_FALSE(framer.next());
  framer.feed(" BODY[2] {" + std::to_string(each) + "}\r\n");
  EXPECT_FALSE(framer.next());
  EXPECT_EQ(framer.buffered(), 0u);
  framer.feed(std::string(each, 'z'));
  EXPECT_FALSE(framer.next());
  EXPECT_EQ(framer.buffered(), 0u);
  framer.feed(")\r\n* 9 EXISTS\r\n");
  auto next = framer.next();
  ASSERT_TRUE(next && !*next);
  EXPECT_EQ(next->error(), "response above the size limit");
  auto after = framer.next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, "* 9 EXISTS");
  // One large literal passes whole, is handed over with the bytes after it
  // kept, and reads like any other.
  const std::size_t big = 5u << 20;
  ResponseFramer one;
  const std::string head = "* 2 FETCH (UID 9 BODY[] {" + std::to_string(big) + "}\r\n";
  one.feed(head + std::string(big, 'y') + ")\r\n* 3 EX");
  auto whole = one.next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), head.size() + big + 1);
  EXPECT_FALSE(one.next());
  one.feed("ISTS\r\n");
  auto exists = one.next();
  ASSERT_TRUE(exists && *exists);
  EXPECT_EQ(**exists, "* 3 EXISTS");
  auto parsed = parse_owned_response(std::move(**whole));
  ASSERT_TRUE(parsed) << parsed.error();
  auto f = read_fetch(std::move(*parsed));
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->sections.size(), 1u);
  EXPECT_EQ(f->sections[0].data->size(), big);
  EXPECT_EQ(f->uid, 9u);
}

TEST(ImapParser, a_given_up_response_reads_like_a_borrowed_one) {
  // Large literals are filled in after the parse, wherever they sit; small
  // ones, quoted strings and everything around them read as usual.
  const std::string a(300000, 'a'), b(70000, 'b');
  const std::string raw = "* 4 FETCH (UID 12 BODY[1] {" + std::to_string(a.size()) + "}\r\n" + a +
                          " X-GM-LABELS (\"x\" {2}\r\nyz {" + std::to_string(b.size()) + "}\r\n" + b +
                          ") BODY[2] {3}\r\nccc FLAGS (\\Seen))";
  auto borrowed = parse_response(raw);
  ASSERT_TRUE(borrowed) << borrowed.error();
  auto owned = parse_owned_response(std::string(raw));
  ASSERT_TRUE(owned) << owned.error();
  EXPECT_EQ(render(*owned), render(*borrowed));
  auto f = read_fetch(std::move(*owned));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f->sections[0].data, a);
  EXPECT_EQ(*f->sections[1].data, "ccc");
  EXPECT_EQ(*f->gm_labels, (std::vector<std::string>{"x", "yz", b}));
  // A failed parse gives the same error either way.
  EXPECT_EQ(parse_owned_response("* 1 FETCH (UID 3").error(), "unterminated list");
}

TEST(ImapRecords, fetch_items_are_read) {
  const std::string line =
      "* 3 FETCH (X-GM-THRID 1278455344230334865 X-GM-MSGID 1278455344230334866 "
      "X-GM-LABELS (\\Inbox \\Sent Important \"Muy Importante\" {3}\r\na\"b) UID 4 MODSEQ (12) "
      "FLAGS (\\Seen) FLAGS (\\Flagged) RFC822.SIZE 4423 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "RFC822.HEADER {6}\r\nA: b\r\n BODY[HEADER] NIL X-UNKNOWN (1 2))";
  auto r = parse_response(line);
  ASSERT_TRUE(r) << r.error();
  auto f = read_fetch(*r);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->seq, 3u);
  EXPECT_EQ(f->uid, 4u);
  EXPECT_EQ(f->modseq, 12u);
  EXPECT_EQ(f->gm_msgid, 1278455344230334866u);
  EXPECT_EQ(f->gm_thrid, 1278455344230334865u);
  EXPECT_EQ(*f->gm_labels, (std::vector<std::string>{"\\Inbox", "\\Sent", "Important", "Muy Importante", "a\"b"}));
  ASSERT_EQ(f->flags.size(), 2u);
  EXPECT_EQ(f->rfc822_size, 4423u);
  EXPECT_EQ(f->internal_date, "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(f->rfc822_header, "A: b\r\n");
  ASSERT_EQ(f->sections.size(), 1u);
  EXPECT_FALSE(f->sections[0].data);
}

TEST(ImapRecords, bodystructure_with_a_forwarded_message) {
  const std::string line =
      "* 1 FETCH (UID 9 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 12 1 NIL NIL NIL)"
      "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 900 "
      "(\"Tue, 5 Mar 2024 10:00:00 +0000\" \"Fwd\" ((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL "
      "((NIL NIL \"bob\" \"example.org\")(\"Grp\" NIL NIL NIL)) NIL NIL NIL \"<id@x>\") "
      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"image\" \"png\" (\"name\" \"a.png\") \"<c1>\" NIL \"base64\" 300) "
      "\"mixed\") 30 NIL (\"attachment\" (\"filename\" \"fwd.eml\")) NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL))";
  auto r = parse_response(line);
  ASSERT_TRUE(r) << r.error();
  auto f = read_fetch(*r);
  ASSERT_TRUE(f) << f.error();
  const BodyStructure& b = *f->body_structure;
  ASSERT_TRUE(b.multipart);
  EXPECT_EQ(b.subtype, "mixed");
  ASSERT_EQ(b.parts.size(), 2u);
  EXPECT_EQ(b.parts[0].lines, 1u);
  const BodyStructure& msg = b.parts[1];
  ASSERT_TRUE(msg.envelope);
  EXPECT_EQ(msg.envelope->subject, "Fwd");
  EXPECT_EQ(msg.envelope->from[0].mailbox, "ann");
  EXPECT_EQ(msg.envelope->to.size(), 2u);
  EXPECT_EQ(msg.envelope->message_id, "<id@x>");
  EXPECT_EQ(msg.size, 900u);
  EXPECT_EQ(msg.lines, 30u);
  ASSERT_TRUE(msg.disposition);
  EXPECT_EQ(msg.disposition->params[0].second, "fwd.eml");
  ASSERT_EQ(msg.parts.size(), 1u);
  EXPECT_EQ(msg.parts[0].parts[1].id, "<c1>");
}

TEST(ImapRecords, list_status_search_and_codes) {
  auto list = read_list(*parse_response("* LIST (\\HasNoChildren \\Drafts) NIL Entw&APw-rfe"));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->delimiter);
  EXPECT_EQ(list->name, "Entw&APw-rfe");
  EXPECT_EQ(list->attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Drafts"}));

  auto status = read_status(*parse_response("* STATUS Sent (UIDNEXT 5 UIDVALIDITY 7 MESSAGES 4 HIGHESTMODSEQ 99)"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->uidnext, 5u);
  EXPECT_EQ(status->highestmodseq, 99u);

  auto esearch = read_esearch(*parse_response("* ESEARCH (TAG \"A5\") UID COUNT 3 ALL 1:2,9"));
  ASSERT_TRUE(esearch);
  EXPECT_TRUE(esearch->uid);
  EXPECT_EQ(esearch->all, (std::vector<SeqRange>{{1, 2}, {9, 9}}));

  auto vanished = read_vanished(*parse_response("* VANISHED 3,5:4"));
  ASSERT_TRUE(vanished);
  EXPECT_EQ(vanished->uids, (std::vector<SeqRange>{{3, 3}, {4, 5}}));

  auto copy = read_copyuid(*parse_response("A7 OK [COPYUID 38505 304,319:320 3956:3958] Done"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->dest, (std::vector<SeqRange>{{3956, 3958}}));
  auto append = read_appenduid(*parse_response("A8 OK [APPENDUID 38505 3955] APPEND completed"));
  ASSERT_TRUE(append);
  EXPECT_EQ(append->uidvalidity, 38505u);

  EXPECT_FALSE(read_search(*parse_response("* SEARCH 1 x")));
  EXPECT_FALSE(read_sequence_set("1,,2"));
  EXPECT_FALSE(read_fetch(*parse_response("* 1 FETCH (UID 99999999999)")));
}

}  // namespace
}  // namespace tevra::imap
