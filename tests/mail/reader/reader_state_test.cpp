/*
 * Runs the reader's state commands on a seeded mail store and checks what reaches the fake
 * accounts, the kv table and the event bus. The fixture installs an engine in a host and registers
 * the fake accounts outside that host, because backfill requests take no host and must still find
 * them. Its destructor clears the registration so the fake does not carry over into the next test.
 * Tests that look at events subscribe before the first command and drain the receiver after the
 * last one.
 */
#include "mail/reader/reader_state.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mail/reader/account_requests.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

// Records what the commands ask of running accounts; "acc" runs, others don't.
class RecordingAccounts final : public AccountRequests {
 public:
  // Assigning replaces the earlier list, so a later call with no ids shows up as an empty list
  // instead of leaving the old one in place.
  bool replace_visible_bodies(std::string_view account, const std::vector<std::int64_t>& ids) override {
    if (account != "acc") return false;
    visible[std::string(account)] = ids;
    return true;
  }
  // A request without a mailbox is stored under the marker "<backfill>", so one set can tell
  // folder syncs from backfills.
  bool queue_ondemand_sync(std::string_view account, const std::optional<std::string>& mailbox) override {
    if (account != "acc") return false;
    syncs.insert(mailbox.value_or("<backfill>"));
    return true;
  }
  // The assignment sits behind the short circuit: another account returns false and leaves the
  // flag alone, while "acc" sets it and returns the assigned true.
  bool cancel_backfill(std::string_view account) override { return account == "acc" && (cancelled = true); }
  std::map<std::string, std::vector<std::int64_t>> visible;
  std::set<std::string> syncs;
  bool cancelled = false;
};

struct ReaderState : ::testing::Test {
  ReaderState() {
    fx.account("acc", "me@example.org");
    box = fx.mailbox("acc", "INBOX", "inbox");
    // m1 and m2 share thread t1, and m2 is newer (20 against 10). m3 in t2 is the one seeded with
    // a full body, so it has nothing left to fetch.
    m1 = fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "e1", .date_ms = 10});
    m2 = fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "e2", .date_ms = 20});
    m3 = fx.message({.account = "acc", .thread = "t2", .mailboxes = {box}, .ext_id = "e3", .body_state = "full"});
    install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
    set_account_requests(accounts);
  }
  ~ReaderState() override { set_account_requests(nullptr); }

  // Empties the receiver without blocking. Mail events of another type are skipped, and the loop
  // ends at the first result that holds no MailEvent.
  std::vector<ThreadsChangedEvent> events(MailEventBus::Receiver& rx) {
    std::vector<ThreadsChangedEvent> out;
    while (true) {
      auto v = rx.try_recv();
      auto* e = std::get_if<MailEvent>(&v);
      if (!e) break;
      if (auto* t = std::get_if<ThreadsChangedEvent>(e)) out.push_back(*t);
    }
    return out;
  }

  // Declared before host and therefore destroyed after it; the engine put into host is built from
  // this fixture's folder and handle.
  test::MailFixture fx;
  MailHostState host;
  std::shared_ptr<RecordingAccounts> accounts = std::make_shared<RecordingAccounts>();
  std::string box;
  std::int64_t m1 = 0, m2 = 0, m3 = 0;
};

TEST_F(ReaderState, VisibleThreadsQueueMissingBodiesNewestFirst) {
  // t1 gives m2 and m1, t2 adds nothing because m3 is stored in full, and the unknown id is passed
  // over without an error.
  ASSERT_TRUE(set_visible_threads(host, {"t1", "t2", "no-such-thread"}));
  EXPECT_EQ(accounts->visible["acc"], (std::vector<std::int64_t>{m2, m1}));
  ASSERT_TRUE(set_visible_threads(host, {"t2"}));  // all stored: the account's list is emptied
  EXPECT_TRUE(accounts->visible["acc"].empty());
  EXPECT_EQ(set_visible_threads(host, std::vector<std::string>(501, "t")).error(), "invalid_thread_ids");
  MailHostState stopped;
  // An empty list succeeds even without an engine; one id is enough to need a started one.
  EXPECT_TRUE(set_visible_threads(stopped, {}));
  EXPECT_EQ(set_visible_threads(stopped, {"t1"}).error(), "mail_not_started");
}

TEST_F(ReaderState, VisibleThreadsAskOnlyTheThreadsAccountForItsOwnMessages) {
  fx.account("other");
  const auto other_box = fx.mailbox("other", "INBOX", "inbox");
  // The same thread id under another account, and a body stored as far as it is ever fetched.
  fx.message({.account = "other", .thread = "t1", .mailboxes = {other_box}, .ext_id = "o1", .date_ms = 30});
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "e9", .date_ms = 40,
              .body_state = "partial"});
  ASSERT_TRUE(set_visible_threads(host, {"t1"}));
  // The "other" message dated 30 and the partial one dated 40 are both newer than m2, so either
  // would stand first here if it had been queued.
  EXPECT_EQ(accounts->visible["acc"], (std::vector<std::int64_t>{m2, m1}));
}

TEST_F(ReaderState, FoldersAndBackfill) {
  ASSERT_TRUE(open_folder(host, box));
  EXPECT_EQ(open_folder(host, "acc|Nope").error(), "mailbox_not_found");
  EXPECT_EQ(open_folder(host, "").error(), "invalid_id");
  ASSERT_TRUE(request_backfill("acc"));
  // Opening the folder queued a sync for box. The two refused folder ids added nothing to the set.
  EXPECT_EQ(accounts->syncs, (std::set<std::string>{box, "<backfill>"}));
  EXPECT_EQ(request_backfill("other").error(), "account_not_running");
  ASSERT_TRUE(cancel_backfill("acc"));
  EXPECT_TRUE(accounts->cancelled);
  EXPECT_EQ(cancel_backfill("other").error(), "account_not_running");
  set_account_requests(nullptr);  // nothing registered: no account runs
  EXPECT_EQ(request_backfill("acc").error(), "account_not_running");
}

TEST_F(ReaderState, FollowUpRecordsAndEvents) {
  auto rx = host.events->subscribe();
  EXPECT_EQ(set_follow_up(host, {"t1", 0}, 5).error(), "invalid_due");
  EXPECT_EQ(set_follow_up(host, {"t1", -3}, 5).error(), "invalid_due");
  ASSERT_TRUE(set_follow_up(host, {"t1", 1000}, 5));
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "e4"});
  ASSERT_TRUE(set_follow_up(host, {"t1", 2000}, 7));
  // Arming again rewrites the whole record: e4 arrived between the two calls and is now in the
  // baseline, and armedAtMs is the 7 passed as the last argument.
  EXPECT_EQ(fx.scalar_text("SELECT value FROM kv WHERE key = 'followup:t1'"),
            R"({"dueMs":2000,"armedAtMs":7,"baseline":["e1","e2","e4"]})");
  ASSERT_TRUE(set_follow_up(host, {"t1", std::nullopt}, 8));
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key = 'followup:t1'"), 0);
  ASSERT_TRUE(set_follow_up(host, {"t1", std::nullopt}, 9));  // clearing twice is fine
  const auto seen = events(rx);
  // Two arms and two clears give four events. The two calls with an invalid due time send none,
  // while the second clear sends one although no row was left to delete.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].view_keys, std::vector<std::string>{"followups"});
  EXPECT_EQ(seen[0].thread_ids, std::vector<std::string>{"t1"});
}

TEST_F(ReaderState, ReleaseNewSenders) {
  fx.kv("screened:t1", "1");
  fx.kv("screened:t2", "1");
  auto rx = host.events->subscribe();
  ASSERT_TRUE(release_new_senders(host, {"t1", "t9"}));
  // Releasing t1 leaves the row of t2. t9 has no row, yet the call succeeds and the event below
  // still names it.
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key LIKE 'screened:%'"), 1);
  EXPECT_EQ(release_new_senders(host, {}).error(), "invalid_thread_ids");
  const auto seen = events(rx);
  // The refused empty list sent no event.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].view_keys, std::vector<std::string>{"new_senders"});
  EXPECT_EQ(seen[0].thread_ids, (std::vector<std::string>{"t1", "t9"}));
}

}  // namespace
}  // namespace tevra
