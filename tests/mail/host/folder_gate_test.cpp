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
  const auto kept = folder_fault(*context.folder_faults, "acc|Work");
  ASSERT_TRUE(kept);

  const AccountContext next = context_of(fx.handle());
  ASSERT_TRUE(restore_kept_folder_faults(next));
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
