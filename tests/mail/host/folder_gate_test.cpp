// The account's gate as the door meets it: which works a fault holds back, how a failure is
// counted by whose doing it was, and the book kept across a restart of the program.
#include <gtest/gtest.h>

#include <thread>

#include "mail/host/folder_gate.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"
#include "util/time.h"

namespace tevra {
namespace {

using K = imap::ImapError::Kind;

AccountContext context_of(MailStoreHandle store = nullptr) {
  AccountContext c;
  c.account_id = "acc";
  c.store = std::move(store);
  c.folder_retry = {std::chrono::hours(1), std::chrono::hours(2)};
  return c;
}

FolderFailure failure(FolderBlame blame, const std::string& command, K kind = K::no) {
  FolderFailure f;
  f.blame = blame;
  f.command = command;
  f.words = "Locked";
  f.kind = kind;
  return f;
}

const FolderRef kWork{"acc|Work", "Work"};

TEST(FolderGate, a_fault_holds_the_works_it_says_something_of) {
  const std::vector<FolderWork> upkeep = {FolderWork::sync, FolderWork::status, FolderWork::withheld,
                                          FolderWork::backfill};
  const std::vector<FolderWork> open_only = {FolderWork::action, FolderWork::body, FolderWork::sent_copy,
                                             FolderWork::draft_copy, FolderWork::search};
  struct Case {
    std::string what;
    FolderWork work;
    std::vector<FolderFailure> failures;  // told to the gate in turn
    bool holds_open_only;                 // whether the user's work on the folder waits too
  };
  const std::vector<Case> cases = {
      {"SELECT refused", FolderWork::sync, {failure(FolderBlame::refused, "SELECT")}, true},
      {"EXAMINE refused", FolderWork::body, {failure(FolderBlame::refused, "EXAMINE")}, true},
      {"the search refused", FolderWork::sync, {failure(FolderBlame::refused, "UID SEARCH")}, false},
      {"STATUS broke twice", FolderWork::status,
       {failure(FolderBlame::broke, "STATUS", K::bad), failure(FolderBlame::broke, "STATUS", K::bad)}, false},
      {"a header fetch broke twice", FolderWork::sync,
       {failure(FolderBlame::broke, "UID FETCH", K::connection_lost),
        failure(FolderBlame::broke, "UID FETCH", K::connection_lost)},
       true},
      {"SELECT unanswered twice", FolderWork::sync,
       {failure(FolderBlame::broke, "SELECT", K::io), failure(FolderBlame::broke, "SELECT", K::io)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AccountContext context = context_of();
    auto gate = make_folder_gate(context);
    for (const FolderFailure& f : c.failures) gate->failed(kWork, c.work, f);
    ASSERT_TRUE(folder_fault(*context.folder_faults, "acc|Work"));
    for (const FolderWork w : upkeep) EXPECT_TRUE(gate->held(kWork, w)) << folder_work_name(w);
    for (const FolderWork w : open_only) EXPECT_EQ(gate->held(kWork, w).has_value(), c.holds_open_only) << folder_work_name(w);
    // Known by its path alone, as the bodies and the drafts name it.
    EXPECT_TRUE(gate->held({{}, "Work"}, FolderWork::sync));
    EXPECT_FALSE(gate->held({"acc|INBOX", "INBOX"}, FolderWork::sync)) << "another folder waits for nothing";
  }
}

TEST(FolderGate, a_break_counts_at_the_second_end_and_nothing_the_network_did_counts) {
  const AccountContext context = context_of();
  auto gate = make_folder_gate(context);
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::network, "SELECT", K::io));
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::network, "SELECT", K::not_sent));
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::broke, "SELECT", K::connection_lost));
  EXPECT_FALSE(folder_fault(*context.folder_faults, "acc|Work")) << "the first end only counts";
  EXPECT_FALSE(gate->held(kWork, FolderWork::sync));
  // A good sync between forgets the count.
  gate->worked(kWork, FolderWork::sync);
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::broke, "SELECT", K::connection_lost));
  EXPECT_FALSE(folder_fault(*context.folder_faults, "acc|Work"));
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::broke, "SELECT", K::connection_lost));
  const auto fault = folder_fault(*context.folder_faults, "acc|Work");
  ASSERT_TRUE(fault);
  EXPECT_TRUE(fault->broke);
  EXPECT_EQ(folder_last_error(*context.folder_faults, "acc|Work"), "SELECT broke the connection: Locked");
  EXPECT_EQ(take_folder_news(context), FolderShown::changed);
  EXPECT_EQ(take_folder_news(context), FolderShown::same);

  // A session stopped on purpose is nobody's doing.
  AccountContext stopping = context_of();
  stopping.stop_flag = std::make_shared<std::atomic<bool>>(true);
  auto stopped = make_folder_gate(stopping);
  for (int i = 0; i < 3; ++i) stopped->failed(kWork, FolderWork::sync, failure(FolderBlame::broke, "SELECT", K::io));
  EXPECT_FALSE(folder_fault(*stopping.folder_faults, "acc|Work"));
}

// A sync's flag fetch or window search that fails is that step's: it waits out its own delay while
// the folder opens for every other work, its pass included, and only the step going well ends it.
TEST(FolderGate, a_failing_step_of_a_sync_holds_that_step_alone) {
  const std::vector<FolderWork> others = {FolderWork::sync,   FolderWork::status,    FolderWork::withheld,
                                          FolderWork::backfill, FolderWork::action,  FolderWork::body,
                                          FolderWork::sent_copy, FolderWork::draft_copy, FolderWork::search};
  struct Case {
    std::string what;
    FolderWork step;
    std::vector<FolderFailure> failures;  // told to the gate in turn
    std::string shown;                    // the folder's entry
  };
  const std::vector<Case> cases = {
      {"the flag fetch refused", FolderWork::flags, {failure(FolderBlame::refused, "UID FETCH")},
       "flag fetch: UID FETCH refused: Locked"},
      {"the flag fetch unanswered twice", FolderWork::flags,
       {failure(FolderBlame::broke, "UID FETCH", K::io), failure(FolderBlame::broke, "UID FETCH", K::io)},
       "flag fetch: UID FETCH: the server did not answer in time"},
      {"the window search answered BAD twice", FolderWork::listing,
       {failure(FolderBlame::broke, "UID SEARCH", K::bad), failure(FolderBlame::broke, "UID SEARCH", K::bad)},
       "message listing: UID SEARCH broke the connection: Locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AccountContext context = context_of();
    auto gate = make_folder_gate(context);
    for (const FolderFailure& f : c.failures) gate->failed(kWork, c.step, f);
    ASSERT_TRUE(step_fault(*context.folder_faults, "acc|Work", c.step));
    EXPECT_TRUE(gate->held(kWork, c.step));
    for (const FolderWork w : others) EXPECT_FALSE(gate->held(kWork, w)) << folder_work_name(w);
    EXPECT_FALSE(gate->held(kWork, c.step == FolderWork::flags ? FolderWork::listing : FolderWork::flags));
    EXPECT_FALSE(folder_fault(*context.folder_faults, "acc|Work")) << "the folder itself carries nothing";
    EXPECT_TRUE(folder_ready(context, {.mailbox_id = "acc|Work", .path = "Work"}, now_ms()));
    EXPECT_EQ(folder_last_error(*context.folder_faults, "acc|Work"), c.shown);
    EXPECT_FALSE(fault_retry(context, "acc|Work", now_ms())) << "not before its delay";
    EXPECT_EQ(fault_retry(context, "acc|Work", now_ms() + 3'600'001), FaultRetry::sync) << "then by a whole sync";
    EXPECT_FALSE(history_faults(context)) << "the folder's history is fetched all the same";

    // The folder's own fault is shown over the step's while it lasts; the pass ending it leaves the
    // step's, which ends only with the step.
    gate->failed(kWork, FolderWork::sync, failure(FolderBlame::refused, "SELECT"));
    EXPECT_EQ(folder_last_error(*context.folder_faults, "acc|Work"), "SELECT refused: Locked");
    gate->worked(kWork, FolderWork::sync);
    EXPECT_EQ(folder_last_error(*context.folder_faults, "acc|Work"), c.shown);
    EXPECT_TRUE(gate->held(kWork, c.step));
    gate->worked(kWork, c.step);
    EXPECT_FALSE(gate->held(kWork, c.step));
    EXPECT_FALSE(folder_last_error(*context.folder_faults, "acc|Work"));
  }

  // A step's break counts against that step alone: a fault of the folder does not make its first
  // end set it aside, and the folder's work breaking between does not add to it.
  const AccountContext context = context_of();
  auto gate = make_folder_gate(context);
  gate->failed(kWork, FolderWork::status, failure(FolderBlame::refused, "STATUS"));
  gate->failed(kWork, FolderWork::flags, failure(FolderBlame::broke, "UID FETCH", K::connection_lost));
  EXPECT_FALSE(step_fault(*context.folder_faults, "acc|Work", FolderWork::flags)) << "the first end only counts";
  gate->failed(kWork, FolderWork::flags, failure(FolderBlame::broke, "UID FETCH", K::connection_lost));
  const auto aside = step_fault(*context.folder_faults, "acc|Work", FolderWork::flags);
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->delay_ms, 3'600'000);
  EXPECT_EQ(folder_fault(*context.folder_faults, "acc|Work")->command, "STATUS") << "the folder's own is kept";
  // Each end after grows the step's delay.
  gate->failed(kWork, FolderWork::flags, failure(FolderBlame::broke, "UID FETCH", K::connection_lost));
  EXPECT_EQ(step_fault(*context.folder_faults, "acc|Work", FolderWork::flags)->delay_ms, 7'200'000);
  // The folder leaving the list takes the step's fault along.
  EXPECT_TRUE(forget_unlisted_folders(context, {}));
  EXPECT_FALSE(step_fault(*context.folder_faults, "acc|Work", FolderWork::flags));
}

TEST(FolderGate, the_users_open_lets_one_sync_through_and_the_delay_ends_the_hold) {
  const AccountContext held_long = context_of();
  auto gate = make_folder_gate(held_long);
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::refused, "SELECT"));
  open_folder_now(*held_long.folder_faults, "acc|Work");
  EXPECT_TRUE(gate->held(kWork, FolderWork::status)) << "only the open's own sync passes";
  EXPECT_FALSE(gate->held(kWork, FolderWork::sync));
  EXPECT_TRUE(gate->held(kWork, FolderWork::sync)) << "once per open";

  AccountContext brief = context_of();
  brief.folder_retry = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  auto retried = make_folder_gate(brief);
  retried->failed(kWork, FolderWork::sync, failure(FolderBlame::refused, "SELECT"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(retried->held(kWork, FolderWork::sync)) << "its delay has passed: its retry goes";
}

TEST(FolderGate, the_book_is_kept_for_the_next_run_of_the_program) {
  test::MailFixture fx;
  fx.account("acc");
  const AccountContext context = context_of(fx.handle());
  auto gate = make_folder_gate(context);
  gate->failed(kWork, FolderWork::sync, failure(FolderBlame::refused, "SELECT"));
  gate->failed({"acc|Junk", "Junk"}, FolderWork::status, failure(FolderBlame::broke, "STATUS", K::bad));
  gate->failed({"acc|INBOX", "INBOX"}, FolderWork::flags, failure(FolderBlame::refused, "UID FETCH"));
  const auto kept = folder_fault(*context.folder_faults, "acc|Work");
  ASSERT_TRUE(kept);
  const auto kept_step = step_fault(*context.folder_faults, "acc|INBOX", FolderWork::flags);
  ASSERT_TRUE(kept_step);

  const AccountContext next = context_of(fx.handle());
  ASSERT_TRUE(restore_kept_folder_faults(next));
  // A step's fault comes back as that step's, its delay going on.
  const auto restored_step = step_fault(*next.folder_faults, "acc|INBOX", FolderWork::flags);
  ASSERT_TRUE(restored_step);
  EXPECT_EQ(restored_step->next_try_ms, kept_step->next_try_ms);
  EXPECT_FALSE(folder_fault(*next.folder_faults, "acc|INBOX"));
  EXPECT_TRUE(make_folder_gate(next)->held({"acc|INBOX", "INBOX"}, FolderWork::flags));
  const auto restored = folder_fault(*next.folder_faults, "acc|Work");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->next_try_ms, kept->next_try_ms) << "the delay goes on, not over";
  EXPECT_EQ(folder_last_error(*next.folder_faults, "acc|Work"), "SELECT refused: Locked");
  // Junk's first end still counts: its second sets it aside.
  make_folder_gate(next)->failed({"acc|Junk", "Junk"}, FolderWork::status, failure(FolderBlame::broke, "STATUS", K::bad));
  EXPECT_TRUE(folder_fault(*next.folder_faults, "acc|Junk"));

  // The fault ends: the kept book forgets it too.
  make_folder_gate(next)->worked(kWork, FolderWork::sync);
  const AccountContext third = context_of(fx.handle());
  ASSERT_TRUE(restore_kept_folder_faults(third));
  EXPECT_FALSE(folder_fault(*third.folder_faults, "acc|Work"));

  // A server's words and folder names that are not UTF-8 are kept all the same, never thrown on.
  FolderFailure raw = failure(FolderBlame::refused, "SELECT");
  raw.words = "Verrou \xe9 pos\xe9";
  make_folder_gate(third)->failed({"acc|Caf\xe9", "Caf\xe9"}, FolderWork::sync, raw);
  const AccountContext after_raw = context_of(fx.handle());
  ASSERT_TRUE(restore_kept_folder_faults(after_raw));
  EXPECT_TRUE(folder_fault(*after_raw.folder_faults, "acc|Caf\xef\xbf\xbd"));

  // A book kept before steps had faults of their own reads as it did.
  ASSERT_TRUE(kv_put(fx.store(), "folder_faults:acc",
                     R"({"faults": {"acc|Work": {"path": "Work", "work": 0, "command": "SELECT", "words": "Locked",)"
                     R"( "refused": true, "broke": false, "failed_ms": 1, "delay_ms": 2, "next_try_ms": 3}},)"
                     R"( "broke_once": []})"));
  const AccountContext older = context_of(fx.handle());
  EXPECT_TRUE(restore_kept_folder_faults(older));
  EXPECT_EQ(folder_last_error(*older.folder_faults, "acc|Work"), "SELECT refused: Locked");

  // A kept book that can't be read is forgotten, and holds nothing.
  ASSERT_TRUE(kv_put(fx.store(), "folder_faults:acc", "{\"faults\": 7}"));
  const AccountContext fourth = context_of(fx.handle());
  EXPECT_FALSE(restore_kept_folder_faults(fourth));
  EXPECT_TRUE(fourth.folder_faults->lock_ignoring_poison()->faults.empty());
  auto left = kv_get(fx.store(), "folder_faults:acc");
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
}

// A folder whose bodies keep ending sessions has its body work set aside: its bodies wait with its
// words, while its upkeep, the user's actions on it and the backfill's wait go on as if it had no
// fault. A fault the folder carried already stays as it was, holding at least as much.
TEST(FolderGate, a_folders_body_work_set_aside_holds_only_its_bodies) {
  AccountContext c = context_of();
  auto gate = make_folder_gate(c);
  folder_body_work_aside(c, "acc|Work", "Work", "the bodies end the session", false, 60'000);
  EXPECT_TRUE(gate->held(kWork, FolderWork::body));
  for (const FolderWork work : {FolderWork::sync, FolderWork::status, FolderWork::withheld, FolderWork::backfill,
                                FolderWork::action, FolderWork::draft_copy, FolderWork::search})
    EXPECT_FALSE(gate->held(kWork, work)) << folder_work_name(work);
  SyncFolder work;
  work.mailbox_id = "acc|Work";
  work.path = "Work";
  EXPECT_TRUE(folder_ready(c, work, now_ms()));
  EXPECT_EQ(folders_held_for(c, FolderWork::body), std::vector<std::string>{"acc|Work"});
  EXPECT_TRUE(folders_held_for(c, FolderWork::action).empty());
  EXPECT_TRUE(faults_all_due(c, now_ms()));
  EXPECT_FALSE(history_faults(c));
  EXPECT_EQ(folder_last_error(*c.folder_faults, "acc|Work"), "UID FETCH broke the connection: the bodies end the session");

  // Refused before: the refusal stays, and holds everything it did.
  AccountContext d = context_of();
  make_folder_gate(d)->failed(kWork, FolderWork::sync, failure(FolderBlame::refused, "SELECT"));
  folder_body_work_aside(d, "acc|Work", "Work", "the bodies end the session", false, 60'000);
  EXPECT_EQ(folder_last_error(*d.folder_faults, "acc|Work"), "SELECT refused: Locked");
  EXPECT_TRUE(make_folder_gate(d)->held(kWork, FolderWork::action));
}

}  // namespace
}  // namespace tevra
