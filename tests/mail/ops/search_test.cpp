// Where a search starts: from the full-text matches when they are few, along
// the date index otherwise, and the two starts answer the same threads in the
// same order (ties of equal dates included).
#include <gtest/gtest.h>

#include <random>

#include "mail/ops/search.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

// The thread number is the index modulo 8, so messages 0 and 8 share t0, 1 and 9 share t1, 2 and
// 10 share t2, 3 and 11 share t3; t4 to t7 have one message each. A search therefore has to fold
// several matches into one thread.
struct World {
  test::MailFixture fx;
  World() {
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Archive", "archive");
    // Twelve messages in eight threads; dates repeat so ties must be broken alike.
    const std::int64_t dates[] = {5000, 4000, 4000, 4000, 3000, 3000, 2000, 2000, 2000, 1000, 1000, 500};
    for (int i = 0; i < 12; ++i) {
      const std::string thread = "t" + std::to_string(i % 8);
      const auto id = fx.message({.account = "a",
                                  .thread = thread,
                                  .mailboxes = {i % 3 ? "a|INBOX" : "a|Archive"},
                                  .from_email = i % 4 ? "carol@example.org" : "dave@example.org",
                                  .subject = "budget notes " + std::to_string(i),
                                  .date_ms = dates[i],
                                  .flags = i % 2});
      // Only messages 0, 5 and 10 get a body with the rare word; the shared words are in the
      // subjects.
      fx.index(id, i % 5 == 0 ? std::optional<std::string>("quarterly zygote") : std::nullopt);
    }
  }
  // Returns the fourth column of SQLite's EXPLAIN QUERY PLAN, the readable description of each
  // plan step. The values are bound as for a real run, though the statement itself is not
  // executed.
  std::vector<std::string> plan_lines(const SearchPlan& plan) {
    auto conn = fx.store().read();
    auto st = conn->prepare("EXPLAIN QUERY PLAN " + plan.sql);
    EXPECT_TRUE(st);
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    for (std::size_t i = 0; i < plan.values.size(); ++i)
      std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, plan.values[i]);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(3));
    return out;
  }
  // Runs the plan's SQL directly, so a test can force either start instead of leaving the choice
  // to search_threads. Row order is kept, as the order is part of what is compared.
  std::vector<std::string> thread_ids(const SearchPlan& plan) {
    auto conn = fx.store().read();
    auto st = conn->prepare(plan.sql);
    EXPECT_TRUE(st);
    for (std::size_t i = 0; i < plan.values.size(); ++i)
      std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, plan.values[i]);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
};

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// The limit lies above the eight threads of World, so it never cuts a result and a difference
// between two starts can't hide behind it.
SearchQuery query(std::vector<std::string> words, std::vector<std::string> from = {}) {
  SearchQuery q;
  q.words = std::move(words);
  q.from = std::move(from);
  q.limit = 50;
  return q;
}

// The first three queries have a full-text term, from words or from a sender; the unread and date
// range ones have none. That split decides which branch below applies.
TEST(SearchPlan, few_matches_start_from_the_index_matches_and_many_from_the_date_order) {
  World w;
  SearchQuery unread;
  unread.is_unread = true;
  unread.in_role = MailboxRole::Inbox;
  SearchQuery range;
  range.after_ms = 1000;
  range.before_ms = 4000;
  const std::vector<SearchQuery> queries{query({"zygote"}), query({"budget"}, {"carol"}), query({}, {"dave"}), unread,
                                         range};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(i);
    const SearchPlan few = search_plan(queries[i], MatchCount::Few);
    const SearchPlan many = search_plan(queries[i], MatchCount::Many);
    const auto few_lines = w.plan_lines(few);
    const auto many_lines = w.plan_lines(many);
    // The date walk never sorts: the index gives the order, ties in row order.
    EXPECT_TRUE(any_contains(many_lines, "USING INDEX messages_date")) << testing::PrintToString(many_lines);
    // SQLite names a temporary B-tree in its plan when it has to sort or de-duplicate rows itself,
    // which would mean reading all matches before the first answer.
    EXPECT_FALSE(any_contains(many_lines, "TEMP B-TREE")) << testing::PrintToString(many_lines);
    if (!few.match.empty()) {
      // Starting from the matches means fetching messages by row id, one for each match, without
      // touching the date index.
      EXPECT_TRUE(any_contains(few_lines, "USING INTEGER PRIMARY KEY (rowid=?)")) << testing::PrintToString(few_lines);
      EXPECT_FALSE(any_contains(few_lines, "messages_date")) << testing::PrintToString(few_lines);
    } else {
      EXPECT_EQ(few.sql, many.sql) << "without a full-text term there is nothing to start from but the dates";
    }
    EXPECT_EQ(w.thread_ids(few), w.thread_ids(many));
  }
}

// A thread ranks by its newest matching message, not its newest message. For the rare word t2
// matches through message 10, dated 1000, and so comes after t5 at 3000, although message 2 of t2
// is dated 4000.
TEST(SearchPlan, both_starts_list_the_same_threads_newest_match_first) {
  World w;
  for (const auto& q : {query({"zygote"}), query({"budget"}), query({"notes"}, {"carol"})}) {
    const auto many = w.thread_ids(search_plan(q, MatchCount::Many));
    // Without this, two empty answers would count as agreement.
    ASSERT_FALSE(many.empty());
    EXPECT_EQ(w.thread_ids(search_plan(q, MatchCount::Few)), many);
  }
  // The rare word is in messages 0, 5 and 10: dates 5000, 3000 and 1000.
  EXPECT_EQ(w.thread_ids(search_plan(query({"zygote"}), MatchCount::Few)),
            (std::vector<std::string>{"t0", "t5", "t2"}));
  auto rows = search_threads(w.fx.store(), query({"zygote"}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].thread_id, "t0");
  EXPECT_EQ((*rows)[2].thread_id, "t2");
}

}  // namespace
}  // namespace tevra::ops

namespace tevra::ops {
namespace {

// A generated store: words of every prefix length, a rare word, a word with a
// diacritic, senders sharing prefixes, unread and filed mail, and dates drawn
// from a few values so that many matches tie.
struct GeneratedStore {
  test::MailFixture fx;
  // The generator's seed is fixed, so a failing query can be run again on the same data. The
  // message count sets how many threads there can be and how often dates tie.
  explicit GeneratedStore(int messages) {
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Archive", "archive");
    std::mt19937 rng(7);
    const std::vector<std::string> words{"meeting", "meetings", "meetup", "meet", "budget", "notes", "café", "plan"};
    const std::vector<std::string> senders{"carol@example.org", "s12@mail.example", "s123@mail.example",
                                           "s1234@mail.example", "dave@example.org"};
    std::vector<std::string> threads;
    for (int i = 0; i < messages; ++i) {
      // About three messages to a thread: 400 messages draw from 134 thread ids.
      const std::string thread = "t" + std::to_string(rng() % (messages / 3 + 1));
      std::string body;
      // Seven draws in ten give "meeting" outright and the rest may still pick it, so with six
      // draws nearly every body contains it. This is the common word that the date walk is meant
      // for.
      for (int n = 0; n < 6; ++n) body += (rng() % 10 < 7 ? words[0] : words[rng() % words.size()]) + ' ';
      // With 400 messages the rare word lands in five of them: 5, 102, 199, 296 and 393.
      if (i % 97 == 5) body += "zygote";
      const auto id = fx.message({.account = "a",
                                  .thread = thread,
                                  .mailboxes = {rng() % 3 ? "a|INBOX" : "a|Archive"},
                                  .from_email = senders[rng() % senders.size()],
                                  .subject = (rng() % 2 ? "Re: " : "") + words[rng() % words.size()],
                                  .date_ms = 1000 * static_cast<std::int64_t>(rng() % 40),
                                  .flags = static_cast<std::int64_t>(rng() % 3 == 0 ? 0 : 1)},
                                 false);
      fx.index(id, body);
      threads.push_back(thread);
    }
    // std::unique drops only neighbouring duplicates, hence the sort. Each thread is then rebuilt
    // once, after all its messages are in.
    std::sort(threads.begin(), threads.end());
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    for (const auto& t : threads) fx.rebuild(t);
  }

  // The answer of the statement the search ran before it could choose a start:
  // the date walk testing each row against the gathered matches.
  std::vector<std::string> reference(const SearchQuery& q) {
    auto conn = fx.store().read();
    auto ids = search_thread_ids(*conn, q, MatchCount::Many, search_plan(q, MatchCount::Many).match);
    // The function returns a value, so it can't use ASSERT; on an error the test is marked failed
    // and an empty list goes back.
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<std::string>{};
  }
};

// Covers what could make two starts differ: prefixes from one letter up to the whole word,
// capitals, accents, punctuation alone, a line break inside a word, phrases, senders that are
// prefixes of each other, and filters on top of a match.
std::vector<SearchQuery> generated_queries() {
  // The default limit is set before fill runs, so a query can still replace it.
  auto q = [](auto fill) {
    SearchQuery s;
    s.limit = 20;
    fill(s);
    return s;
  };
  return {
      q([](SearchQuery& s) { s.words = {"meeting"}; }),
      q([](SearchQuery& s) { s.words = {"Meet"}; }),
      q([](SearchQuery& s) { s.words = {"m"}; }),
      q([](SearchQuery& s) { s.words = {"me"}; }),
      q([](SearchQuery& s) { s.words = {"mee"}; }),
      q([](SearchQuery& s) { s.words = {"meeti"}; }),
      q([](SearchQuery& s) { s.words = {"zygote"}; }),
      q([](SearchQuery& s) { s.words = {"nothingmatches"}; }),
      q([](SearchQuery& s) { s.words = {"cafe"}; }),
      q([](SearchQuery& s) { s.words = {"café"}; }),
      q([](SearchQuery& s) { s.words = {"!!"}; }),
      q([](SearchQuery& s) { s.words = {"mee\nting"}; }),
      q([](SearchQuery& s) { s.words = {"meeting budg"}; }),
      q([](SearchQuery& s) { s.words = {"meeting", "budget"}; }),
      q([](SearchQuery& s) { s.from = {"s12"}; }),
      q([](SearchQuery& s) { s.from = {"s123"}; }),
      q([](SearchQuery& s) { s.from = {"carol@example"}; }),
      q([](SearchQuery& s) { s.subject = {"re"}; }),
      q([](SearchQuery& s) {
        s.words = {"meet"};
        s.from = {"s1"};
        s.is_unread = true;
      }),
      q([](SearchQuery& s) {
        s.words = {"meeting"};
        s.in_role = MailboxRole::Archive;
        // Dates run from 0 to 39000 in steps of 1000, so this window cuts off mail at both ends.
        s.after_ms = 5000;
        s.before_ms = 30000;
      }),
      q([](SearchQuery& s) {
        s.words = {"meetings"};
        // With forty dates for 400 messages, a cut after three threads is likely to fall among
        // equal dates, where a different tie order would show.
        s.limit = 3;
      }),
      q([](SearchQuery& s) {
        s.words = {"meeting"};
        // More than the store has messages, so this limit never cuts and the whole answer is
        // compared.
        s.limit = 500;
      }),
  };
}

// Crosses two spellings of the match, the joined one and the one with prefixes written out as
// words, with the three starts. Each combination must give the same threads in the same order as
// the reference, since the search may choose between them by cost alone.
TEST(SearchStarts, every_start_answers_what_the_date_walk_answered) {
  GeneratedStore g(400);
  const auto queries = generated_queries();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const SearchQuery& q = queries[i];
    SCOPED_TRACE(testing::PrintToString(q.words) + " from " + testing::PrintToString(q.from) + " #" +
                 std::to_string(i));
    const auto expected = g.reference(q);
    {
      auto conn = g.fx.store().read();
      auto spelled = spelled_out_match(*conn, q);
      ASSERT_TRUE(spelled);
      const std::string joined = search_plan(q, MatchCount::Many).match;
      for (const auto& match : {joined, spelled->match}) {
        for (const MatchCount start : {MatchCount::Few, MatchCount::Many, MatchCount::ManyProbed}) {
          // Asking about single rows with a term left to the engine is exact but slow; the search never does it.
          if (start == MatchCount::ManyProbed && match != joined && !spelled->seekable) continue;
          SCOPED_TRACE(match + " start " + std::to_string(static_cast<int>(start)));
          auto ids = search_thread_ids(*conn, q, start, match);
          ASSERT_TRUE(ids) << ids.error().text();
          EXPECT_EQ(*ids, expected);
        }
      }
    }
    // Finally the public search makes its own choice of start and must arrive at the same list.
    auto rows = search_threads(g.fx.store(), q);
    ASSERT_TRUE(rows);
    std::vector<std::string> found;
    for (const auto& r : *rows) found.push_back(r.thread_id);
    EXPECT_EQ(found, expected);
  }
}

// The expected texts follow from the generator's word and sender lists. "meeti" becomes "meeting"
// or "meetings" because those are the stored words beginning with it; a new word such as
// "meetinghouse" would change the result. In a phrase only the last word is completed: "notes
// meetu" gives "notes meetup".
TEST(SearchStarts, spelled_out_prefixes_keep_short_and_foreign_ones_to_the_engine) {
  GeneratedStore g(60);
  auto conn = g.fx.store().read();
  struct Case {
    std::vector<std::string> words, from;
    std::string match;
    // One term can decide this for the whole match: "meeti" alone is seekable, but together with
    // the accented word it is not. Keeping the star does not rule it out, as "mee" shows.
    bool seekable;
  } cases[] = {
      {{"Meeti"}, {}, R"(("meeting" OR "meetings"))", true},
      {{"Mee\tti"}, {}, R"(("meeting" OR "meetings"))", true},
      {{"notes meetu"}, {}, R"(("notes meetup"))", true},
      {{}, {"s123@mail"}, R"(from_t : ("s123 mail"))", true},
      {{"mee"}, {}, R"("mee"*)", true},
      {{"meeting", "budget"}, {}, R"(("meeting" OR "meetings") AND ("budget"))", true},
      {{"m"}, {}, R"("m"*)", false},
      {{"café", "meeti"}, {}, R"("café"* AND ("meeting" OR "meetings"))", false},
      {{"absentword"}, {}, R"("absentword"*)", false},
      {{"?!"}, {}, R"("?!"*)", false},
  };
  for (const auto& c : cases) {
    SearchQuery q;
    q.words = c.words;
    q.from = c.from;
    auto m = spelled_out_match(*conn, q);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->match, c.match);
    EXPECT_EQ(m->seekable, c.seekable) << c.match;
  }
}

// With 2,600 messages on forty dates, each date has dozens of matches, so the thirty threads asked
// for are chosen largely by how ties are broken.
TEST(SearchStarts, a_word_in_most_messages_is_answered_along_the_dates) {
  GeneratedStore g(2600);
  SearchQuery q;
  q.words = {"meeting"};
  q.limit = 30;
  {
    auto conn = g.fx.store().read();
    auto spelled = spelled_out_match(*conn, q);
    // Makes sure the query meets the condition for probing single rows; with a term left to the
    // engine the search would not take that start.
    ASSERT_TRUE(spelled && spelled->seekable);
  }
  auto rows = search_threads(g.fx.store(), q);
  ASSERT_TRUE(rows);
  std::vector<std::string> found;
  for (const auto& r : *rows) found.push_back(r.thread_id);
  EXPECT_EQ(found, g.reference(q));
  // The limit must be filled, so that two equally short lists can't pass.
  EXPECT_EQ(found.size(), 30u);
}

}  // namespace
}  // namespace tevra::ops
