/*
 * Checks how operations on threads change two markers in the key-value table, `returned:<thread>`
 * and `snooze_reply:<thread>`. Each case seeds the markers, runs the tracker on a write connection
 * and compares both markers as one short text. The tracker works inside the caller's transaction,
 * so its changes stand or fall with that transaction.
 */
#include <gtest/gtest.h>

#include "mail/store/kv.h"
#include "mail/threads/snooze_reply.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

class SnoozeMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc");
    const auto inbox = fx.mailbox("acc", "INBOX", "inbox");
    // Both threads hold one inbox message and differ in their state: only the first is given the
    // 5000 that makes it count as snoozed.
    for (const char* t : {"snoozed", "awake"}) {
      test::NewMessage m;
      m.account = "acc";
      m.thread = t;
      m.mailboxes = {inbox};
      fx.message(m);
    }
    fx.thread_state("snoozed", "acc", false, false, 5000);
    fx.thread_state("awake", "acc", false);
  }

  // A null `returned` leaves that marker unset, which differs from storing an empty text.
  void markers(const std::string& thread, const char* returned, bool reply) {
    if (returned) fx.kv("returned:" + thread, returned);
    if (reply) fx.kv("snooze_reply:" + thread, "1");
  }
  // Renders the returned marker, a slash and the reply marker, with "-" for a missing one:
  // "reply/-" means returned is "reply" and no reply marker is left.
  std::string state(const std::string& thread) {
    auto r = kv_get(fx.store(), "returned:" + thread);
    auto s = kv_get(fx.store(), "snooze_reply:" + thread);
    return (*r ? **r : "-") + "/" + (*s ? **s : "-");
  }
  Status run(std::string_view kind, std::vector<std::string> threads) {
    auto conn = fx.store().write();
    auto r = track_snooze_reply(*conn, kind, threads);
    if (!r) return fail(r.error().text());
    return {};
  }

  test::MailFixture fx;
};

TEST_F(SnoozeMarkers, by_operation_kind) {
  struct Case {
    const char* kind;
    const char* thread;
    bool reply_before;
    const char* after;
  };
  // Unsnoozing a snoozed thread rewrites the returned marker according to whether a reply marker
  // was there. The kinds that expect "-/-" clear both markers, and those that expect "old/1" touch
  // neither.
  const Case cases[] = {
      {"unsnooze", "snoozed", true, "reply/-"},
      {"unsnooze", "snoozed", false, "snooze/-"},
      {"unsnooze", "awake", true, "old/-"},  // not snoozed: only the reply marker goes
      {"done", "snoozed", true, "-/-"},
      {"move", "awake", true, "-/-"},
      {"delete", "awake", true, "-/-"},
      {"snooze", "awake", true, "-/-"},
      {"spam", "awake", true, "-/-"},
      {"block_sender", "awake", true, "-/-"},
      {"mark_read", "snoozed", true, "old/1"},
      {"pin", "snoozed", true, "old/1"},
      {"label_add", "awake", true, "old/1"},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole loop, so markers kept by one row would otherwise leak
    // into the next.
    fx.exec("DELETE FROM kv");
    markers(c.thread, "old", c.reply_before);
    ASSERT_TRUE(run(c.kind, {c.thread})) << c.kind;
    EXPECT_EQ(state(c.thread), c.after) << c.kind << " " << c.thread;
  }
}

TEST_F(SnoozeMarkers, every_named_thread_and_rollback_with_the_transaction) {
  markers("snoozed", "old", true);
  markers("awake", "old", true);
  {
    auto conn = fx.store().write();
    // Declared after the connection and so destroyed before it: the rollback runs while the
    // connection still exists.
    auto tx = sqlite::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    const std::vector<std::string> both = {"snoozed", "awake"};
    ASSERT_TRUE(track_snooze_reply(*conn, "done", both));
    // dropped without commit: the caller's later step failed
  }
  EXPECT_EQ(state("snoozed"), "old/1");
  // The same call without an open transaction takes effect at once, for both threads.
  ASSERT_TRUE(run("done", {"snoozed", "awake"}));
  EXPECT_EQ(state("snoozed"), "-/-");
  EXPECT_EQ(state("awake"), "-/-");
}

}  // namespace
}  // namespace tevra
