// The record of folders the server refused: the growing wait before each is tried again, the
// user's open that cuts it short, what ends a fault, and the words the folder list shows.
#include <gtest/gtest.h>

#include "mail/actor/folder_faults.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

FolderFault refusal(const std::string& command, const std::string& words, bool refused = true) {
  FolderFault f;
  f.path = "Work";
  f.command = command;
  f.words = words;
  f.refused = refused;
  return f;
}

TEST(FolderFaults, each_refusal_in_a_row_doubles_the_wait_up_to_five_minutes) {
  const FolderRetryDelays delays;  // 30 s, up to 5 min
  FolderFaults faults;
  std::vector<std::int64_t> waits;
  std::int64_t now = 1'000'000;
  for (int i = 0; i < 7; ++i) {
    const FolderFault kept = note_folder_refused(faults, "acc|Work", refusal("SELECT", "Locked"), now, delays);
    waits.push_back(kept.delay_ms / 1000);
    EXPECT_EQ(kept.next_try_ms, now + kept.delay_ms);
    EXPECT_FALSE(folder_due(faults, "acc|Work", kept.next_try_ms - 1)) << "try " << i;
    EXPECT_TRUE(folder_due(faults, "acc|Work", kept.next_try_ms)) << "try " << i;
    now = kept.next_try_ms;
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 240, 300, 300, 300}));
  // Another folder is due all along; once the folder works, its next refusal starts over.
  EXPECT_TRUE(folder_due(faults, "acc|INBOX", now));
  EXPECT_TRUE(clear_folder_fault(faults, "acc|Work"));
  EXPECT_FALSE(clear_folder_fault(faults, "acc|Work"));
  EXPECT_EQ(note_folder_refused(faults, "acc|Work", refusal("SELECT", "Locked"), now, delays).delay_ms, 30'000);
  // Short delays, as tests give them, follow the same rule.
  const FolderRetryDelays quick{100ms, 250ms};
  EXPECT_EQ(next_folder_delay_ms(std::nullopt, quick), 100);
  EXPECT_EQ(next_folder_delay_ms(100, quick), 200);
  EXPECT_EQ(next_folder_delay_ms(200, quick), 250);
  EXPECT_EQ(next_folder_delay_ms(250, quick), 250);
}

TEST(FolderFaults, the_users_open_lets_one_try_of_a_waiting_folder_through) {
  FolderFaults faults;
  const FolderFault kept = note_folder_refused(faults, "acc|Work", refusal("SELECT", "Locked"), 5'000, {});
  ASSERT_FALSE(folder_due(faults, "acc|Work", 5'001));
  open_folder_now(faults, "acc|Work");
  // Only the open's own sync goes ahead: the other phases keep waiting, so one open is one try.
  EXPECT_FALSE(folder_due(faults, "acc|Work", 5'001));
  EXPECT_TRUE(take_folder_opened(faults, "acc|Work"));
  EXPECT_FALSE(take_folder_opened(faults, "acc|Work"));
  // Refused again on that try: the wait grows from the one before.
  EXPECT_EQ(note_folder_refused(faults, "acc|Work", refusal("SELECT", "Locked"), 6'000, {}).delay_ms,
            kept.delay_ms * 2);
  // An open of a folder that was never refused is noted too: a label folder opens its All Mail.
  open_folder_now(faults, "acc|Label");
  EXPECT_TRUE(take_folder_opened(faults, "acc|Label"));
}

// A good outcome ends only what its own work shows works again: a STATUS answer says nothing of
// SELECT, a whole sync nothing of STATUS, and no other work shows the session survives what broke it.
TEST(FolderFaults, a_good_outcome_ends_only_what_its_work_shows) {
  using W = FolderWork;
  struct Case {
    std::string what;
    W fault_work;
    std::string command;
    bool broke;
    W worked;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"a sync's refusal, then a sync", W::sync, "SELECT", false, W::sync, true},
      {"a sync's refusal, then a backfill", W::sync, "UID SEARCH", false, W::backfill, true},
      {"a backfill's refusal, then a sync", W::backfill, "UID FETCH", false, W::sync, true},
      {"a sync's refusal, then a STATUS answer", W::sync, "SELECT", false, W::status, false},
      {"a STATUS refusal, then a STATUS answer", W::status, "STATUS", false, W::status, true},
      {"a STATUS refusal, then a sync", W::status, "STATUS", false, W::sync, false},
      {"a STATUS break, then a sync", W::status, "STATUS", true, W::sync, false},
      {"a withheld retry's break, then a sync", W::withheld, "UID SEARCH", true, W::sync, false},
      {"a withheld retry's break, then the retry", W::withheld, "UID SEARCH", true, W::withheld, true},
      {"a sync's break, then a backfill", W::sync, "UID FETCH", true, W::backfill, false},
      {"a sync's break, then a sync", W::sync, "UID FETCH", true, W::sync, true},
      // A pass lists the new mail by UID while the search waits: only a search that answers ends it.
      {"a backfill's refused search, then a pass without it", W::backfill, "UID SEARCH", false, W::sync, false},
      {"a backfill's refused search, then the listing's search", W::backfill, "UID SEARCH", false, W::listing, true},
      {"a sync's refused search, then the listing's search", W::sync, "UID SEARCH", false, W::listing, true},
      {"a refused SELECT, then the listing's search", W::sync, "SELECT", false, W::listing, false},
      {"a search that broke the session, then the listing's search", W::sync, "UID SEARCH", true, W::listing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFaults faults;
    FolderFault f = refusal(c.command, "words", !c.broke);
    f.work = c.fault_work;
    f.broke = c.broke;
    (void)note_folder_refused(faults, "acc|Work", f, 0, {});
    EXPECT_EQ(clear_folder_fault(faults, "acc|Work", c.worked), c.ends);
    EXPECT_EQ(faults.lock_ignoring_poison()->faults.empty(), c.ends);
  }
}

TEST(FolderFaults, the_words_shown_and_logged) {
  struct Case {
    FolderFault fault;
    std::string shown;
    std::string logged;
  };
  std::vector<Case> cases = {
      {refusal("SELECT", "[UNAVAILABLE] Mailbox is locked"), "SELECT refused: [UNAVAILABLE] Mailbox is locked",
       "account acc: folder Work: SELECT refused by the server: [UNAVAILABLE] Mailbox is locked; the folder is tried "
       "again in 30 s, the account goes on"},
      {refusal("UID SEARCH", "no SEARCH answer", false), "UID SEARCH: no SEARCH answer",
       "account acc: folder Work: UID SEARCH answered without what it needed: no SEARCH answer; the folder is tried "
       "again in 30 s, the account goes on"},
  };
  FolderFault step = refusal("UID FETCH", "[UNAVAILABLE] Index is being rebuilt");
  step.work = FolderWork::flags;
  cases.push_back({step, "flag fetch: UID FETCH refused: [UNAVAILABLE] Index is being rebuilt",
                   "account acc: folder Work: UID FETCH refused by the server: [UNAVAILABLE] Index is being rebuilt; "
                   "its flag fetch is tried again in 30 s, the folder and the account go on"});
  for (const Case& c : cases) {
    FolderFaults faults;
    const FolderFault kept = note_folder_refused(faults, "acc|Work", c.fault, 0, {});
    EXPECT_EQ(folder_last_error(faults, "acc|Work"), c.shown);
    EXPECT_EQ(folder_fault_line("acc", kept), c.logged);
  }
}

TEST(FolderFaults, a_folders_work_that_ends_the_session_twice_sets_it_aside) {
  const FolderRetryDelays delays;  // 30 s, up to 5 min
  struct Case {
    std::string what;
    // Each step in turn: "Work" a session ended in the folder's STATUS, "Work/sync" in its sync,
    // "+Work/sync" its sync went well, "+Work" its STATUS answered, "-Work" it left the list.
    std::vector<std::string> steps;
    std::optional<std::string> aside;  // the folder set aside after the last
  };
  const std::vector<Case> cases = {
      {"one session", {"Work"}, std::nullopt},
      {"two", {"Work", "Work"}, "acc|Work"},
      // A good sync in another phase does not hide what broke the STATUS.
      {"the folder synced well between", {"Work", "+Work/sync", "Work"}, "acc|Work"},
      {"another folder broke between", {"Work", "INBOX", "Work"}, "acc|Work"},
      {"its STATUS answered between", {"Work", "+Work", "Work"}, std::nullopt},
      {"another work of it broke between", {"Work", "Work/sync"}, std::nullopt},
      {"it left the list between", {"Work", "-Work", "Work"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFaults faults;
    std::optional<FolderFault> kept;
    for (std::string step : c.steps) {
      const char mark = step.front();
      if (mark == '+' || mark == '-') step = step.substr(1);
      const bool sync = step.ends_with("/sync");
      const std::string id = "acc|" + step.substr(0, step.find('/'));
      const FolderWork work = sync ? FolderWork::sync : FolderWork::status;
      if (mark == '+') {
        (void)clear_folder_fault(faults, id, work);
      } else if (mark == '-') {
        (void)forget_unlisted_folders(faults, {"acc|INBOX"});
      } else {
        FolderFault f = refusal(sync ? "SELECT" : "STATUS", "bad response: Work is broken");
        f.work = work;
        kept = note_folder_broke_session(faults, id, f, 1'000, delays);
      }
    }
    if (!c.aside) {
      EXPECT_FALSE(kept);
      EXPECT_TRUE(faults.lock_ignoring_poison()->faults.empty());
      continue;
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->delay_ms, 30'000);
    EXPECT_EQ(kept->work, FolderWork::status);
    EXPECT_FALSE(folder_due(faults, *c.aside, 1'000 + 29'999));
    EXPECT_EQ(folder_last_error(faults, *c.aside), "STATUS broke the connection: bad response: Work is broken");
    EXPECT_EQ(folder_fault_line("acc", *kept),
              "account acc: folder Work: STATUS ended the session twice in a row: bad response: Work is broken; the "
              "folder is tried again in 30 s, the account goes on");
  }
  // Once set aside, each session it ends again sets it aside at once, for longer.
  FolderFaults faults;
  (void)note_folder_refused(faults, "acc|Work", refusal("SELECT", "Locked"), 0, delays);
  const auto again = note_folder_broke_session(faults, "acc|Work", refusal("SELECT", "bad response: x"), 0, delays);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->delay_ms, 60'000);
}

TEST(FolderFaults, a_folder_that_leaves_the_list_takes_its_fault_along) {
  FolderFaults faults;
  (void)note_folder_refused(faults, "acc|Gone", refusal("SELECT", "[NONEXISTENT] No such folder"), 0, {});
  (void)note_folder_refused(faults, "acc|Work", refusal("SELECT", "Locked"), 0, {});
  open_folder_now(faults, "acc|Gone");
  EXPECT_FALSE(forget_unlisted_folders(faults, {"acc|INBOX", "acc|Gone", "acc|Work"}));
  EXPECT_TRUE(forget_unlisted_folders(faults, {"acc|INBOX", "acc|Work"}));
  EXPECT_FALSE(folder_last_error(faults, "acc|Gone"));
  EXPECT_FALSE(take_folder_opened(faults, "acc|Gone"));
  EXPECT_EQ(folder_fault(faults, "acc|Work")->command, "SELECT");
  EXPECT_TRUE(forget_unlisted_folders(faults, {"acc|INBOX"}));
  EXPECT_TRUE(faults.lock_ignoring_poison()->faults.empty());
}

}  // namespace
}  // namespace tevra
