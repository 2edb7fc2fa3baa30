// Outbox passes of one account that overlap, as after an account task's restart while the old
// task's pass still waits on its server: each row is claimed by one pass only, and with the turns
// one pass per account runs at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mail/drafts/drafts_table.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/outbox/outbox_sender.h"
#include "support/mail_fixture.h"

namespace tevra::outbox {
namespace {

using namespace std::chrono_literals;
using send::SendFailure;
using send::SendFailureKind;
using send::SendOutcome;

constexpr std::int64_t kNow = 1'800'000'000'000;
// Far above any wait here on a loaded machine; only a fault waits this long.
constexpr auto kBound = 60s;

class OutboxPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc");
    fx.account("other");
  }
  // A message queued and due now; answers its outbox id.
  std::string queued(const std::string& account, const std::string& text) {
    DraftDoc d;
    d.from_addr = "me@example.com";
    d.to = {"ann@example.com"};
    d.subject = "S";
    d.text = text;
    auto id = save_draft(fx.store(), std::nullopt, account, std::nullopt, d, kNow - 60'000);
    EXPECT_TRUE(id) << id.error().text();
    auto q = enqueue_outbox(fx.store(), *id, 5, kNow - 60'000);
    EXPECT_TRUE(q) << q.error().text();
    fx.exec("UPDATE outbox SET not_before_ms = " + std::to_string(kNow) + " WHERE id = '" + q->outbox_id + "'");
    return q->outbox_id;
  }
  std::string col(const std::string& outbox_id, const std::string& column) {
    return fx.scalar_text("SELECT IFNULL(" + column + ", 'NULL') FROM outbox WHERE id = '" + outbox_id + "'");
  }
  test::MailFixture fx;
};

// The message's words ("row 7") in its bytes.
std::string words_of(const std::string& mime) {
  const auto at = mime.find("row ");
  return at == std::string::npos ? mime : mime.substr(at, mime.find_first_of("\r\n", at) - at);
}

// Two passes of one account at once, without turns: the claim alone decides. Every server answer
// is a passing failure, so each row goes back to 'pending', due later, while the other pass still
// holds it in its list of due rows: it must not be claimed and submitted again. One pass's server
// is slow, so the other is through the rows while the slow one still works down its list.
TEST_F(OutboxPassesTest, TwoPassesAtOnceNeverSubmitOneRowTwice) {
  constexpr int kRows = 12;
  std::set<std::string> ids;
  for (int i = 0; i < kRows; ++i) ids.insert(queued("acc", "row " + std::to_string(i)));

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> submitted;  // by the message's words
  std::set<std::thread::id> passes_seen;
  const auto fast_pass = std::this_thread::get_id();
  OutboxSenderServices services;
  services.smtp = [&](const std::string&, const std::vector<std::string>&, const std::string& mime,
                      const send::SubmissionHooks& hooks) -> SendOutcome {
    {
      // The first submission waits until the other pass submits too, so the two overlap.
      std::unique_lock lock(mutex);
      ++submitted[words_of(mime)];
      passes_seen.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait_for(lock, kBound, [&] { return passes_seen.size() == 2; });
    }
    if (!hooks.at_end_of_data()) return std::unexpected(SendFailure{SendFailureKind::transient, "submission_stopped"});
    if (std::this_thread::get_id() != fast_pass) std::this_thread::sleep_for(50ms);  // a slow answer
    return std::unexpected(SendFailure{SendFailureKind::transient, "transient error (451): try later"});
  };

  StoreResult<OutboxPassReport> first, second;
  std::thread other([&] { first = deliver_outbox(fx.store(), "acc", kNow, services); });
  second = deliver_outbox(fx.store(), "acc", kNow, services);
  other.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();

  EXPECT_EQ(passes_seen.size(), 2u) << "the passes did not overlap";
  EXPECT_EQ(submitted.size(), static_cast<std::size_t>(kRows));
  for (const auto& [words, times] : submitted) EXPECT_EQ(times, 1) << words;
  std::set<std::string> retried(first->retried.begin(), first->retried.end());
  for (const auto& id : second->retried) EXPECT_TRUE(retried.insert(id).second) << id << " retried by both passes";
  EXPECT_EQ(retried, ids);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND attempts = 1"), kRows);
}

// A pass that finds its account's pass at work (an old task's, waiting on its server after it sent
// the data) does nothing: it neither takes that row back nor claims another. Other accounts' passes
// go on meanwhile, and the account's next pass, once the first is done, has its turn again.
TEST_F(OutboxPassesTest, APassLeavesTheRowsToItsAccountsPassAtWork) {
  const std::string held = queued("acc", "row held");
  fx.exec("UPDATE outbox SET not_before_ms = " + std::to_string(kNow - 1) + " WHERE id = '" + held + "'");  // first
  const std::string next = queued("acc", "row next");
  const std::string elsewhere = queued("other", "row elsewhere");

  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false, release = false;
  std::map<std::string, int> submitted;
  OutboxPasses passes;
  OutboxSenderServices services;
  services.passes = &passes;
  services.smtp = [&](const std::string&, const std::vector<std::string>&, const std::string& mime,
                      const send::SubmissionHooks& hooks) -> SendOutcome {
    if (!hooks.at_end_of_data()) return std::unexpected(SendFailure{SendFailureKind::transient, "submission_stopped"});
    const std::string words = words_of(mime);
    std::unique_lock lock(mutex);
    ++submitted[words];
    if (words == "row held") {
      // The data is out; the server's answer is slow to come.
      waiting = true;
      changed.notify_all();
      changed.wait_for(lock, kBound, [&] { return release; });
    }
    lock.unlock();
    hooks.accepted();
    return {};
  };

  StoreResult<OutboxPassReport> old_pass;
  std::thread old_task([&] { old_pass = deliver_outbox(fx.store(), "acc", kNow, services); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return waiting; })) << "the first pass did not submit";
  }
  const auto [claimed, was_submitted] = std::pair(col(held, "state"), col(held, "submitted_at_ms"));

  auto new_pass = deliver_outbox(fx.store(), "acc", kNow + 1'000, services);
  auto everyone = deliver_outbox(fx.store(), "", kNow + 1'000, services);
  auto other_pass = deliver_outbox(fx.store(), "other", kNow + 1'000, services);
  const std::string held_after = col(held, "state");
  const std::string next_after = col(next, "state");
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  old_task.join();

  EXPECT_EQ(claimed, "in_flight");
  EXPECT_EQ(was_submitted, std::to_string(kNow));
  ASSERT_TRUE(new_pass) << new_pass.error().text();
  EXPECT_TRUE(new_pass->busy);
  EXPECT_TRUE(new_pass->sent.empty());
  ASSERT_TRUE(everyone) << everyone.error().text();
  EXPECT_TRUE(everyone->busy) << "a pass over every account waits for each account's pass";
  EXPECT_EQ(held_after, "in_flight") << "taken back from the pass at work";
  EXPECT_EQ(next_after, "pending") << "claimed beside the pass at work";
  ASSERT_TRUE(other_pass) << other_pass.error().text();
  EXPECT_FALSE(other_pass->busy);
  EXPECT_EQ(other_pass->sent, std::vector<std::string>{elsewhere});

  ASSERT_TRUE(old_pass) << old_pass.error().text();
  EXPECT_EQ(old_pass->sent, (std::vector<std::string>{held, next}));
  EXPECT_EQ(submitted, (std::map<std::string, int>{{"row held", 1}, {"row next", 1}, {"row elsewhere", 1}}));
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox"), 0);

  auto after = deliver_outbox(fx.store(), "acc", kNow + 2'000, services);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->busy) << "the turn was not given back";
}

}  // namespace
}  // namespace tevra::outbox
