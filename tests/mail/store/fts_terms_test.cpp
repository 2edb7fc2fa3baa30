// The words read from the index's term pages are the words the engine's own
// vocabulary lists, through deletions, partial merges and a full merge.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "mail/store/fts_terms.h"
#include "mail/store/sqlite/sqlite.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

struct Index {
  test::MailFixture fx;
  std::vector<std::string> vocabulary;
  std::mt19937 rng{1214};

  Index() {
    // Small pages, so words, their lists and page footers spread over many
    // pages and a list runs on past the page its word starts on.
    fx.exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('pgsz', 128)");
    const std::string letters = "mestaing0123";
    std::uniform_int_distribution<int> len(3, 10), pick(0, static_cast<int>(letters.size()) - 1);
    std::set<std::string> words{"meeting", "meetings", "meetup", "m", "me", "mee"};
    while (words.size() < 700) {
      std::string w;
      for (int n = len(rng); n > 0; --n) w += letters[pick(rng)];
      words.insert(w);
    }
    vocabulary.assign(words.begin(), words.end());
  }

  // `rows` rows of 4 to 20 words each from rowid `first` on, in transactions of
  // 150 rows so the index has several segments.
  void add_rows(int first, int rows) {
    auto w = fx.store().write();
    std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> count(4, 20);
    for (int start = first; start < first + rows; start += 150) {
      auto tx = sqlite::Transaction::begin(*w);
      ASSERT_TRUE(tx);
      for (int id = start; id < std::min(first + rows, start + 150); ++id) {
        std::string body;
        for (int n = count(rng); n > 0; --n) body += vocabulary[word(rng)] + ' ';
        auto st = w->prepare("INSERT INTO messages_fts (rowid, subject, body) VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(st);
        st->bind(1, static_cast<std::int64_t>(id)).bind(2, vocabulary[word(rng)]).bind(3, body);
        ASSERT_TRUE(st->run());
      }
      ASSERT_TRUE(tx->commit());
    }
  }

  std::vector<std::string> engine_words(const std::string& prefix) {
    std::string high = prefix;
    high.back() = static_cast<char>(high.back() + 1);
    auto w = fx.store().write();
    EXPECT_TRUE(w->exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, messages_fts, row)"));
    auto st = w->prepare("SELECT term FROM temp.words WHERE term >= ?1 AND term < ?2 ORDER BY term");
    EXPECT_TRUE(st);
    st->bind(1, prefix).bind(2, high);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  std::optional<std::vector<std::string>> page_words(const std::string& prefix, std::size_t max = 100000) {
    auto r = fx.store().read();
    auto words = fts_words_with_prefix(*r, prefix, max);
    EXPECT_TRUE(words) << words.error().text();
    return words ? *words : std::nullopt;
  }

  void expect_same_words(const char* stage) {
    SCOPED_TRACE(stage);
    std::set<std::string> prefixes{"meeting", "meet", "zzz", "a", "0", "9z"};
    for (std::size_t i = 0; i < vocabulary.size(); i += 7) {
      for (std::size_t n = 1; n <= 5 && n <= vocabulary[i].size(); ++n) prefixes.insert(vocabulary[i].substr(0, n));
    }
    for (const auto& p : prefixes) {
      SCOPED_TRACE(p);
      const auto mine = page_words(p);
      ASSERT_TRUE(mine.has_value());
      EXPECT_EQ(*mine, engine_words(p));
    }
  }
};

TEST(FtsWords, page_words_are_the_engines_words_through_deletes_and_merges) {
  Index x;
  x.add_rows(1, 2400);
  x.expect_same_words("fresh segments");

  {
    auto w = x.fx.store().write();
    for (int id = 1; id <= 2400; id += 3) {
      auto st = w->prepare("DELETE FROM messages_fts WHERE rowid = ?1");
      ASSERT_TRUE(st);
      st->bind(1, static_cast<std::int64_t>(id));
      ASSERT_TRUE(st->run());
    }
  }
  x.add_rows(3000, 600);
  x.expect_same_words("after deletions");

  // A merge left half done trims the front pages off its input segments.
  x.fx.exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('merge', 40)");
  x.expect_same_words("during a merge");

  x.fx.exec("INSERT INTO messages_fts (messages_fts) VALUES ('optimize')");
  x.expect_same_words("one segment");
}

TEST(FtsWords, too_many_words_or_an_empty_index_answer_accordingly) {
  Index x;
  EXPECT_EQ(x.page_words("meet"), std::vector<std::string>{});
  x.add_rows(1, 600);
  const auto all_m = x.engine_words("m");
  ASSERT_GT(all_m.size(), 3u);
  EXPECT_EQ(x.page_words("m", all_m.size()), all_m);
  EXPECT_EQ(x.page_words("m", all_m.size() - 1), std::nullopt);
}

}  // namespace
}  // namespace tevra
