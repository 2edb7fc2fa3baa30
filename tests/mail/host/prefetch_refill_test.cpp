// The body prefetch's refill: which messages it queues and how urgently, that
// its read costs one batch however large the account, and that it reads beside
// a write instead of waiting for it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mail/host/prefetch_refill.h"
#include "support/mail_fixture.h"
#include "support/statement_cost.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

std::vector<PrefetchCandidate> drain(RunningAccount& account) {
  std::vector<PrefetchCandidate> out;
  auto queue = account.prefetch_queue.lock_ignoring_poison();
  while (auto e = queue->pop()) out.push_back({e->id, e->priority});
  return out;
}

TEST(PrefetchRefill, queues_messages_without_a_body_by_urgency_newest_first) {
  test::MailFixture fx;
  fx.account("a");
  fx.account("b");
  const auto inbox = fx.mailbox("a", "INBOX", "inbox");
  const auto archive = fx.mailbox("a", "Archive", "archive");
  const auto other = fx.mailbox("b", "INBOX", "inbox");
  auto msg = [&](const std::string& account, std::vector<std::string> boxes, std::int64_t age,
                 const std::string& state = "none") {
    return fx.message({.account = account, .thread = "t" + std::to_string(age), .mailboxes = std::move(boxes),
                       .date_ms = kNow - age, .body_state = state});
  };
  const auto recent_inbox = msg("a", {inbox}, 1 * kDay);
  const auto recent_filed = msg("a", {archive}, 2 * kDay);
  const auto recent_both = msg("a", {archive, inbox}, 3 * kDay);
  const auto ninety_days = msg("a", {archive}, 90 * kDay);  // exactly 90 days is still recent
  const auto old_inbox = msg("a", {inbox}, 91 * kDay);
  const auto in_no_folder = msg("a", {}, 4 * kDay);
  const auto failed_before = msg("a", {inbox}, 5 * kDay);
  msg("a", {inbox}, 6 * kDay, "full");
  msg("a", {inbox}, 7 * kDay, "partial");
  msg("a", {inbox}, 8 * kDay, "text_only");
  msg("a", {inbox}, 9 * kDay, "evicted");
  msg("b", {other}, 1 * kDay);

  RunningAccount account;
  account.prefetch_failed.lock_ignoring_poison()->insert(failed_before);
  refill_prefetch_queue(account, fx.store(), "a", kNow);
  EXPECT_EQ(drain(account), (std::vector<PrefetchCandidate>{{recent_inbox, kPrefetchRecentInbox},
                                                            {recent_both, kPrefetchRecentInbox},
                                                            {recent_filed, kPrefetchRecent},
                                                            {in_no_folder, kPrefetchRecent},
                                                            {ninety_days, kPrefetchRecent},
                                                            {old_inbox, kPrefetchOld}}));
}

// What a refill's read reads must not grow with the account: before it had its
// index, it read and sorted every message of the account (0.4 s at 100,000).
// A folder waiting out a fault: its own messages are left for later, so they neither come back at
// every refill nor take the batch from the others; a message another folder holds too still comes.
TEST(PrefetchRefill, leaves_out_messages_held_only_in_a_folder_that_waits) {
  test::MailFixture fx;
  fx.account("a");
  const auto inbox = fx.mailbox("a", "INBOX", "inbox");
  const auto archive = fx.mailbox("a", "Archive", "archive");
  auto msg = [&](std::vector<std::string> boxes, std::int64_t age) {
    return fx.message({.account = "a", .thread = "t" + std::to_string(age), .mailboxes = std::move(boxes),
                       .date_ms = kNow - age});
  };
  const auto filed = msg({archive}, 1 * kDay);
  const auto both = msg({archive, inbox}, 2 * kDay);
  const auto inboxed = msg({inbox}, 3 * kDay);
  auto ids = [](const std::vector<PrefetchCandidate>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  auto held = prefetch_candidates(fx.store(), "a", kNow, {archive});
  ASSERT_TRUE(held);
  EXPECT_EQ(ids(*held), (std::vector<std::int64_t>{both, inboxed}));
  auto free = prefetch_candidates(fx.store(), "a", kNow, {});
  ASSERT_TRUE(free);
  EXPECT_EQ(ids(*free), (std::vector<std::int64_t>{filed, both, inboxed}));
}

TEST(PrefetchRefill, reads_one_batch_however_many_messages_the_account_holds) {
  struct Case {
    const char* name;
    void (*fill)(test::MailFixture&, int n);
  };
  const Case cases[] = {
      {"every message without a body", [](test::MailFixture& fx, int n) { fx.bulk_messages("a", "a|INBOX", n, kNow); }},
      {"all but the oldest hundred with a body",
       [](test::MailFixture& fx, int n) {
         fx.bulk_messages("a", "a|INBOX", n, kNow, "full");
         fx.bulk_messages("a", "a|INBOX", 100, kNow - 1'000'000'000);
       }},
      {"another account's mail without a body",
       [](test::MailFixture& fx, int n) {
         fx.bulk_messages("b", "b|INBOX", n, kNow);
         fx.bulk_messages("a", "a|INBOX", 100, kNow - 5000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::StatementCost> costs;
    for (int n : {200, 4000}) {
      test::MailFixture fx;
      fx.account("a");
      fx.account("b");
      fx.mailbox("a", "INBOX", "inbox");
      fx.mailbox("b", "INBOX", "inbox");
      c.fill(fx, n);
      auto conn = fx.store().read();
      costs.push_back(test::statement_cost(*conn, kPrefetchCandidatesSql, {std::string("a"), kPrefetchRefillBatch}));
      EXPECT_EQ(costs.back().rows, kPrefetchRefillBatch);
    }
    const auto& large = costs.back();
    EXPECT_NE(large.plan.find("INDEX messages_no_body"), std::string::npos) << large.plan;
    EXPECT_EQ(large.plan.find("TEMP B-TREE"), std::string::npos) << large.plan;
    EXPECT_LT(large.steps, costs.front().steps * 3 / 2)
        << "steps with 200 messages: " << costs.front().steps << ", with 4,000: " << large.steps;
  }
}

// A refill while a write is under way (a sync's batch, a body being stored)
// reads what is committed at once; it does not wait for the writer.
TEST(PrefetchRefill, reads_beside_a_write_under_way) {
  test::MailFixture fx;
  fx.account("a");
  const auto inbox = fx.mailbox("a", "INBOX", "inbox");
  const auto committed = fx.message({.account = "a", .thread = "t1", .mailboxes = {inbox}, .date_ms = kNow - kDay});
  std::promise<void> holding, release;
  std::thread writer([&] {
    auto w = fx.store().write();
    auto tx = sqlite::Transaction::begin(*w);
    if (tx) (void)w->exec("INSERT INTO messages (account_id, ext_id, thread_id, date_ms) VALUES ('a', 'x', 't2', 1)");
    holding.set_value();
    (void)release.get_future().wait_for(60s);
  });  // the transaction rolls back
  holding.get_future().wait();
  auto refill = std::async(std::launch::async, [&] {
    RunningAccount account;
    refill_prefetch_queue(account, fx.store(), "a", kNow);
    return drain(account);
  });
  const bool answered = refill.wait_for(30s) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the refill waited for the writer";
  EXPECT_EQ(refill.get(), (std::vector<PrefetchCandidate>{{committed, kPrefetchRecentInbox}}));
}

}  // namespace
}  // namespace tevra
