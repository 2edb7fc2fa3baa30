// Where a search starts: from the full-text matches when they are few, along
// the date index otherwise, and the two starts answer the same threads in the
// same order (ties of equal dates included).
#include <gtest/gtest.h>

#include "mail/ops/search.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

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
      fx.index(id, i % 5 == 0 ? std::optional<std::string>("quarterly zygote") : std::nullopt);
    }
  }
  std::vector<std::string> plan_lines(const SearchPlan& plan) {
    auto conn = fx.store().read();
    auto st = conn->prepare("EXPLAIN QUERY PLAN " + plan.sql);
    EXPECT_TRUE(st);
    for (std::size_t i = 0; i < plan.values.size(); ++i)
      std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, plan.values[i]);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(3));
    return out;
  }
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

SearchQuery query(std::vector<std::string> words, std::vector<std::string> from = {}) {
  SearchQuery q;
  q.words = std::move(words);
  q.from = std::move(from);
  q.limit = 50;
  return q;
}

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
    EXPECT_FALSE(any_contains(many_lines, "TEMP B-TREE")) << testing::PrintToString(many_lines);
    if (!few.match.empty()) {
      EXPECT_TRUE(any_contains(few_lines, "USING INTEGER PRIMARY KEY (rowid=?)")) << testing::PrintToString(few_lines);
      EXPECT_FALSE(any_contains(few_lines, "messages_date")) << testing::PrintToString(few_lines);
    } else {
      EXPECT_EQ(few.sql, many.sql) << "without a full-text term there is nothing to start from but the dates";
    }
    EXPECT_EQ(w.thread_ids(few), w.thread_ids(many));
  }
}

TEST(SearchPlan, both_starts_list_the_same_threads_newest_match_first) {
  World w;
  for (const auto& q : {query({"zygote"}), query({"budget"}), query({"notes"}, {"carol"})}) {
    const auto many = w.thread_ids(search_plan(q, MatchCount::Many));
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
