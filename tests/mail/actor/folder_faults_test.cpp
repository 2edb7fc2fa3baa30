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

TEST(FolderFaults, a_status_answer_ends_only_a_status_refusal) {
  FolderFaults faults;
  (void)note_folder_refused(faults, "acc|A", refusal("STATUS", "No such folder"), 0, {});
  (void)note_folder_refused(faults, "acc|B", refusal("SELECT", "Locked"), 0, {});
  EXPECT_TRUE(clear_folder_fault_of(faults, "acc|A", "STATUS"));
  EXPECT_FALSE(clear_folder_fault_of(faults, "acc|B", "STATUS"));
  EXPECT_FALSE(folder_last_error(faults, "acc|A"));
  EXPECT_TRUE(folder_last_error(faults, "acc|B"));
  EXPECT_TRUE(any_folder_fault(faults));
  EXPECT_TRUE(clear_folder_fault(faults, "acc|B"));
  EXPECT_FALSE(any_folder_fault(faults));
}

TEST(FolderFaults, the_words_shown_and_logged) {
  struct Case {
    FolderFault fault;
    std::string shown;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {refusal("SELECT", "[UNAVAILABLE] Mailbox is locked"), "SELECT refused: [UNAVAILABLE] Mailbox is locked",
       "account acc: folder Work: SELECT refused by the server: [UNAVAILABLE] Mailbox is locked; the folder is tried "
       "again in 30 s, the account goes on"},
      {refusal("UID SEARCH", "no SEARCH answer", false), "UID SEARCH: no SEARCH answer",
       "account acc: folder Work: UID SEARCH answered without what it needed: no SEARCH answer; the folder is tried "
       "again in 30 s, the account goes on"},
  };
  for (const Case& c : cases) {
    FolderFaults faults;
    const FolderFault kept = note_folder_refused(faults, "acc|Work", c.fault, 0, {});
    EXPECT_EQ(folder_last_error(faults, "acc|Work"), c.shown);
    EXPECT_EQ(folder_fault_line("acc", kept), c.logged);
  }
}

TEST(FolderFaults, a_folder_that_ends_the_session_twice_in_a_row_is_set_aside) {
  const FolderRetryDelays delays;  // 30 s, up to 5 min
  struct Case {
    std::string what;
    std::vector<std::string> breaks;  // the folders each session in turn ended in ("+X": X worked between)
    std::optional<std::string> aside;  // the folder set aside after the last
  };
  const std::vector<Case> cases = {
      {"one session", {"acc|Work"}, std::nullopt},
      {"two in a row", {"acc|Work", "acc|Work"}, "acc|Work"},
      {"another folder between", {"acc|Work", "acc|INBOX", "acc|Work"}, std::nullopt},
      {"the folder worked between", {"acc|Work", "+acc|Work", "acc|Work"}, std::nullopt},
      {"a folder that left the list between", {"acc|Work", "-acc|Work", "acc|Work"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFaults faults;
    std::optional<FolderFault> kept;
    for (const std::string& step : c.breaks) {
      if (step.starts_with("+")) {
        (void)clear_folder_fault(faults, step.substr(1));
        continue;
      }
      if (step.starts_with("-")) {
        (void)forget_unlisted_folders(faults, {"acc|INBOX"});
        continue;
      }
      kept = note_folder_broke_session(faults, step, refusal("SELECT", "bad response: Work is broken"), 1'000, delays);
    }
    if (!c.aside) {
      EXPECT_FALSE(kept);
      EXPECT_FALSE(any_folder_fault(faults));
      continue;
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->delay_ms, 30'000);
    EXPECT_FALSE(folder_due(faults, *c.aside, 1'000 + 29'999));
    EXPECT_EQ(folder_last_error(faults, *c.aside), "SELECT broke the connection: bad response: Work is broken");
    EXPECT_EQ(folder_fault_line("acc", *kept),
              "account acc: folder Work: SELECT ended the session twice in a row: bad response: Work is broken; the "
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
  EXPECT_EQ(folder_fault_command(faults, "acc|Work"), "SELECT");
  EXPECT_TRUE(forget_unlisted_folders(faults, {"acc|INBOX"}));
  EXPECT_FALSE(any_folder_fault(faults));
}

}  // namespace
}  // namespace tevra
