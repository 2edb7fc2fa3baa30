// SEARCH and ESEARCH answers read as numbers while they arrive: any length a
// mailbox can give, held as numbers and never as one long line, with the stream
// in step after an answer that can't be read.
#include <gtest/gtest.h>

#include "net/imap/framer.h"
#include "net/imap/framer_pieces.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"

namespace tevra::imap {
namespace {

// What one answer became: its search result, or "!" + why it could not be read.
struct Read {
  std::string text;  // the answer without its numbers
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
  bool has_all = false;
};

// Feeds `stream` `piece` bytes at a time; every response, and the most bytes held at once.
std::vector<Read> frame(const std::string& stream, std::size_t piece, FrameLimits limits, std::size_t* most_held) {
  ResponseFramer framer(limits);
  std::vector<Read> out;
  const std::size_t held = feed_in_pieces(framer, stream, piece, [&](std::string text, ResponseFramer& f) {
    Read r{std::move(text), {}, {}, false};
    if (auto s = f.take_streamed()) {
      r.ids = std::move(s->ids);
      r.all = std::move(s->all);
      r.has_all = s->has_all;
    }
    out.push_back(std::move(r));
  });
  if (most_held) *most_held = held;
  return out;
}

TEST(ImapSearchStream, answers_read_as_numbers_in_any_pieces) {
  using Ids = std::vector<std::uint32_t>;
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::string server;
    std::string text;  // what the parser is handed, or "!" + the error
    Ids ids;
    Ranges all;
  };
  const std::vector<Case> cases = {
      {"* SEARCH", "* SEARCH", {}, {}},
      {"* SEARCH 2 84 882", "* SEARCH", {2, 84, 882}, {}},
      {"* search 7  9 ", "* search", {7, 9}, {}},
      {"* SEARCH 2 84 (MODSEQ 917162500)", "* SEARCH (MODSEQ 917162500)", {2, 84}, {}},
      {"* SEARCH 4294967295", "* SEARCH", {4294967295u}, {}},
      {"* SEARCH 1 x", "!a result is not a number", {}, {}},
      {"* SEARCH 12a", "!a result is not a number", {}, {}},
      {"* SEARCH 4294967296", "!a result is above the 32-bit range", {}, {}},
      {"* SEARCH 1 (MODSEQ 5", "!unterminated list", {}, {}},
      {"* ESEARCH (TAG \"A5\") UID MIN 1 MAX 9 COUNT 3 ALL 1:2,9", "* ESEARCH (TAG \"A5\") UID MIN 1 MAX 9 COUNT 3",
       {}, {{1, 2}, {9, 9}}},
      {"* ESEARCH (TAG \"A ALL 1\") UID all 7:3,10:*", "* ESEARCH (TAG \"A ALL 1\") UID", {}, {{3, 7}, {10, 4294967295u}}},
      {"* ESEARCH (TAG \"A1\") UID COUNT 0", "* ESEARCH (TAG \"A1\") UID COUNT 0", {}, {}},
      {"* ESEARCH UID ALL 1:2,,3", "!ALL is not a sequence set", {}, {}},
      {"* ESEARCH UID ALL", "!ALL without a set", {}, {}},
      // Not search answers: read as any other line.
      {"* SEARCHES 1 2", "* SEARCHES 1 2", {}, {}},
      {"* 3 SEARCH 1", "* 3 SEARCH 1", {}, {}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(c.server + ", fed " + std::to_string(piece) + " at a time");
      const auto got = frame(c.server + "\r\n* 2 EXISTS\r\nA1 OK done\r\n", piece, {}, nullptr);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].text, c.text);
      EXPECT_EQ(got[0].ids, c.ids);
      EXPECT_EQ(got[0].all, c.all);
      EXPECT_EQ(got[1].text, "* 2 EXISTS") << "the stream is in step after the answer";
      EXPECT_EQ(got[2].text, "A1 OK done");
    }
  }
}

TEST(ImapSearchStream, numbers_reach_the_search_records) {
  ResponseFramer framer;
  framer.feed("* SEARCH 5 3 (MODSEQ 77)\r\n* ESEARCH (TAG \"A2\") UID COUNT 2 ALL 4:5\r\n");
  auto search = framer.next();
  ASSERT_TRUE(search && *search);
  auto r = parse_response(**search);
  ASSERT_TRUE(r) << r.error();
  r->search_ids = framer.take_streamed()->ids;
  auto s = read_search(std::move(*r));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->ids, (std::vector<std::uint32_t>{5, 3}));
  EXPECT_EQ(s->modseq, 77u);

  auto esearch = framer.next();
  ASSERT_TRUE(esearch && *esearch);
  auto e = parse_response(**esearch);
  ASSERT_TRUE(e) << e.error();
  auto streamed = framer.take_streamed();
  e->search_all = streamed->all;
  e->has_search_all = streamed->has_all;
  auto es = read_esearch(*e);
  ASSERT_TRUE(es) << es.error();
  EXPECT_EQ(es->tag, "A2");
  EXPECT_EQ(es->count, 2u);
  EXPECT_EQ(es->all, (std::vector<SeqRange>{{4, 5}}));
}

// A million UIDs (6.9 MB on one line) are read whole, held as numbers: the
// framer never holds much more than one read's worth of the line.
TEST(ImapSearchStream, a_million_uids_are_read_whole_without_holding_the_line) {
  std::string stream = "* SEARCH";
  for (std::uint32_t uid = 1; uid <= 1'000'000; ++uid) stream += " " + std::to_string(uid);
  stream += "\r\nA9 OK Search completed\r\n";
  std::size_t most_held = 0;
  const auto got = frame(stream, 64u << 10, {}, &most_held);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "* SEARCH");
  ASSERT_EQ(got[0].ids.size(), 1'000'000u);
  EXPECT_EQ(got[0].ids.front(), 1u);
  EXPECT_EQ(got[0].ids.back(), 1'000'000u);
  EXPECT_EQ(got[1].text, "A9 OK Search completed");
  EXPECT_LE(most_held, (64u << 10) + 64) << "the line was held";
}

// Past the count a mailbox can hold, or with a literal inside, the answer is
// passed over with its reason and the responses after it read as usual.
TEST(ImapSearchStream, an_answer_past_its_bounds_is_passed_over_in_step) {
  FrameLimits limits;
  limits.search.max_numbers = 1000;
  limits.search.max_other = 40;
  std::string numbers;
  for (int i = 1; i <= 1001; ++i) numbers += " " + std::to_string(i);
  struct Case {
    std::string what, answer, error;
  };
  const std::vector<Case> cases = {
      {"more numbers than a mailbox holds", "* SEARCH" + numbers, "!more than 1000 numbers"},
      {"a long text item", "* SEARCH 1 (MODSEQ " + std::string(60, '9') + ")", "!more than 40 bytes besides the numbers"},
      {"a literal", "* SEARCH 1 {5}\r\n1 2 3 4", "!a literal in a search answer"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(c.what + ", fed " + std::to_string(piece) + " at a time");
      ResponseFramer framer(limits);
      std::vector<std::string> got;
      feed_in_pieces(framer, c.answer + "\r\n* 4 EXISTS\r\n", piece, [&](std::string r, ResponseFramer& f) {
        if (r.starts_with("!")) {
          EXPECT_TRUE(f.skipped_untagged());
          EXPECT_EQ(untagged_response_name(f.skipped_head()), "SEARCH");
        }
        got.push_back(std::move(r));
      });
      EXPECT_EQ(got, (std::vector<std::string>{c.error, "* 4 EXISTS"}));
    }
  }
}

// What one UID SEARCH answered, from its answers as the client keeps them
// (framed, numbers streamed, parsed): the UIDs named, or why they can't be had.
TEST(ImapSearchStream, a_search_answers_the_uids_its_answers_name) {
  using Ids = std::vector<std::uint32_t>;
  struct Case {
    std::string what;
    std::string server;  // the command's untagged answers
    Ids uids;
    std::string error;  // empty: the UIDs
  };
  const std::vector<Case> cases = {
      {"an empty SEARCH: the server says none", "* SEARCH", {}, ""},
      {"SEARCH answers in pieces, with repeats", "* SEARCH 9 3\r\n* SEARCH 3 (MODSEQ 4) 1", {1, 3, 9}, ""},
      {"ESEARCH ALL, expanded", "* ESEARCH (TAG \"A4\") UID ALL 5:3,9,11:12", {3, 4, 5, 9, 11, 12}, ""},
      {"ESEARCH without ALL: none", "* ESEARCH (TAG \"A4\") UID", {}, ""},
      {"ESEARCH counting none", "* ESEARCH (TAG \"A4\") UID COUNT 0", {}, ""},
      {"ESEARCH beside SEARCH", "* ESEARCH UID ALL 2:3\r\n* SEARCH 7", {2, 3, 7}, ""},
      {"ESEARCH of message numbers", "* ESEARCH (TAG \"A4\") ALL 1:5", {},
       "ESEARCH answer could not be read: it names message numbers, not UIDs"},
      {"ESEARCH counting without naming", "* ESEARCH (TAG \"A4\") UID COUNT 3", {},
       "ESEARCH answer could not be read: it counts messages without naming them"},
      {"an ALL set past the bound", "* ESEARCH UID ALL 1:20", {},
       "ESEARCH answer could not be read: more than 16 numbers"},
      {"an ALL set to * past the bound", "* ESEARCH UID ALL 10:*", {},
       "ESEARCH answer could not be read: more than 16 numbers"},
      {"SEARCH answers past the bound together", "* SEARCH 1 2 3 4 5 6 7 8 9\r\n* ESEARCH UID ALL 20:27", {},
       "ESEARCH answer could not be read: more than 16 numbers"},
      {"the bound itself", "* ESEARCH UID ALL 3:16\r\n* SEARCH 2 1",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseFramer framer;
    std::vector<Response> answers;
    feed_in_pieces(framer, c.server + "\r\n", 7, [&](std::string text, ResponseFramer& f) {
      auto r = parse_response(text);
      ASSERT_TRUE(r) << r.error();
      if (auto streamed = f.take_streamed()) {
        r->search_ids = std::move(streamed->ids);
        r->search_all = std::move(streamed->all);
        r->has_search_all = streamed->has_all;
      }
      answers.push_back(std::move(*r));
    });
    auto got = search_answer_numbers(std::move(answers), true, 16);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.uids);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ImapSearchStream, untagged_response_names_from_their_first_bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"* 12 FETCH (UID 40 BODY[HEADER] {72000203}", "FETCH"},
      {"* SEARCH 1 2 3", "SEARCH"},
      {"* search", "SEARCH"},
      {"* OK [UIDVALIDITY 3] x", "OK"},
      {"* LIST (\\Noselect) \"/\" x", "LIST"},
      {"* 7 EXISTS", "EXISTS"},
      {"* 7", ""},
      {"A1 OK done", ""},
      {"* ", ""},
  };
  for (const auto& [head, name] : cases) EXPECT_EQ(untagged_response_name(head), name) << head;
}

}  // namespace
}  // namespace tevra::imap
