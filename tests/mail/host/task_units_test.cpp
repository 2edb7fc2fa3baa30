// The account task's decisions that need no server: backoff, history window,
// folder rows and order, STATUS due times and change detection, on-demand targets.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail/host/account_task.h"
#include "mail/host/account_task_folders.h"
#include "mail/host/status_phase.h"
#include "mail/host/ondemand.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// Pins both ends of the jitter around a delay that doubles with each failure. The middle is 2 s at
// zero failures, 4 s at one and 16 s at three, and the jitter spans 25 percent either way, so
// three failures give 12 to 20 s.
TEST(AccountTask, backoff_bounds_by_consecutive_failures) {
  struct Case {
    std::uint32_t failures;
    double low_s, high_s;
  };
  // From seven failures on, the 300 s ceiling shows. 256 s plus a quarter would be 320 s and is
  // cut to 300. At eight the middle itself is held at 300 before the jitter, which is why the low
  // end is 225 and not 300. The row for 100 checks that a huge count still lands there instead of
  // overflowing the doubling.
  const std::vector<Case> cases = {{0, 1.5, 2.5},   {1, 3, 5},      {3, 12, 20},   {4, 24, 40},
                                   {7, 192, 300},  {8, 225, 300},  {100, 225, 300}};
  for (const auto& c : cases) {
    // The second argument is the random fraction passed in by the caller, so the test is
    // deterministic: 0.0 must give the low end exactly.
    EXPECT_EQ(backoff_delay(c.failures, 0.0), std::chrono::nanoseconds(static_cast<std::int64_t>(c.low_s * 1e9)))
        << c.failures;
    // A fraction just under 1 stands for the top of the range. The result may not pass the high
    // end, yet must come within 10 ms of it, so a range that is too narrow fails too.
    const auto high = backoff_delay(c.failures, 0.999999999);
    EXPECT_LE(high, std::chrono::nanoseconds(static_cast<std::int64_t>(c.high_s * 1e9))) << c.failures;
    EXPECT_GT(high, std::chrono::nanoseconds(static_cast<std::int64_t>((c.high_s - 0.01) * 1e9))) << c.failures;
  }
}

TEST(AccountTask, history_window_from_the_account_row) {
  // 30 days are 2,592,000,000 ms, and 1,700,000,000,000 less that is 1,697,408,000,000. Without a
  // depth there is no start date at all, rather than one of zero.
  EXPECT_EQ(history_since_ms(30, 1'700'000'000'000), 1'697'408'000'000);
  EXPECT_EQ(history_since_ms(std::nullopt, 1'700'000'000'000), std::nullopt);
  test::MailFixture fx;
  fx.account("acc", "a@example.org");
  // An unknown account and a NULL depth both read as no value, so a caller can't tell them apart
  // from this result.
  EXPECT_EQ(history_depth_days(fx.store(), "missing"), std::nullopt);
  fx.exec("UPDATE accounts SET history_depth_days = NULL WHERE id = 'acc'");
  EXPECT_EQ(history_depth_days(fx.store(), "acc"), std::nullopt);
  fx.exec("UPDATE accounts SET history_depth_days = 30 WHERE id = 'acc'");
  EXPECT_EQ(history_depth_days(fx.store(), "acc"), 30);
}

TEST(AccountTask, folder_display_names) {
  // The name is what follows the last delimiter: "A.B.C" split at "." gives "C". A path ending in
  // the delimiter gives an empty name, and a missing or empty delimiter leaves the path whole.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"INBOX/Work", "/", "Work"}, {"INBOX", "/", "INBOX"}, {"Archive/", "/", ""},
      {"Plain", std::nullopt, "Plain"}, {"A.B.C", ".", "C"}, {"A/B", "", "A/B"}};
  for (const auto& [path, delimiter, name] : cases) EXPECT_EQ(mailbox_display_name(path, delimiter), name) << path;
}

// A listed folder with its role already decided, so the tests don't depend on how roles are
// detected. The delimiter is fixed to "/", which is what makes "Lists/Rust" show as "Rust".
RoledFolder roled(const std::string& path, MailboxRole role) {
  return RoledFolder{ImapFolder{path, {}, std::string("/"), path}, role, RoleSource::name};
}

TEST(AccountTask, folder_refresh_upserts_orders_and_drops_stale_rows) {
  test::MailFixture fx;
  fx.account("acc", "a@example.org");
  // "Old" is absent from the list below, so the refresh must delete its row.
  fx.mailbox("acc", "Old", "custom");
  // This row shares its id, "acc|Sent", with a listed folder but has the wrong name, role and live
  // flag. The refresh has to overwrite all three, not just keep the row because it exists.
  fx.exec("INSERT INTO mailboxes (id, account_id, path, name, role, live) VALUES ('acc|Sent', 'acc', 'Sent', 'x', 'custom', 0)");
  const std::vector<RoledFolder> listed = {roled("Archive", MailboxRole::Archive), roled("Sent", MailboxRole::Sent),
                                           roled("INBOX", MailboxRole::Inbox), roled("Lists/Rust", MailboxRole::Custom)};
  auto folders = store_folder_list(fx.store(), "acc", listed, false);
  // Stops the test here on failure, since the next lines dereference the result.
  ASSERT_TRUE(folders) << folders.error().text();
  std::vector<std::string> order;
  for (const auto& f : *folders) order.push_back(f.path);
  // The order follows the role, not the server's listing or the alphabet: Sent comes before
  // Archive although it was listed after it, and the custom folder is last.
  EXPECT_EQ(order, (std::vector<std::string>{"INBOX", "Sent", "Archive", "Lists/Rust"}));
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM mailboxes WHERE id = 'acc|Old'"), 0);
  EXPECT_EQ(fx.scalar_text("SELECT role || ':' || name || ':' || live FROM mailboxes WHERE id = 'acc|Sent'"), "sent:Sent:1");
  EXPECT_EQ(fx.scalar_text("SELECT name FROM mailboxes WHERE id = 'acc|Lists/Rust'"), "Rust");
}

// Both conditions are needed: the flag passed in and a folder with the All role in the list.
// Either one alone leaves labels off.
TEST(AccountTask, gmail_labels_only_with_a_visible_all_mail) {
  const std::vector<RoledFolder> with_all = {roled("INBOX", MailboxRole::Inbox), roled("[Gmail]/All Mail", MailboxRole::All)};
  const std::vector<RoledFolder> without = {roled("INBOX", MailboxRole::Inbox)};
  EXPECT_TRUE(use_gmail_labels(with_all, true));
  EXPECT_FALSE(use_gmail_labels(without, true));
  EXPECT_FALSE(use_gmail_labels(with_all, false));
}

// The id doubles as the path; a test that needs the two to differ sets the path afterwards. With
// `direct` false the folder stands for a label, whose mail is reached through another folder.
SyncFolder folder(const std::string& id, bool live, bool direct = true, MailboxRole role = MailboxRole::Custom) {
  return SyncFolder{id, id, live, direct, role};
}

// A live folder is due after 60,000 ms and one that is not live after 600,000 ms, both bounds
// inclusive. A folder with no recorded poll is due at once, and the label folder is left out even
// then.
TEST(AccountTask, status_polls_skip_the_watched_and_label_folders_and_respect_intervals) {
  const std::vector<SyncFolder> folders = {folder("inbox", true, true, MailboxRole::Inbox), folder("sent", true),
                                           folder("archive", false), folder("label", false, false)};
  const std::int64_t now = 10'000'000;
  auto ids = [](const std::vector<SyncFolder>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.mailbox_id);
    return out;
  };
  EXPECT_EQ(ids(status_due(folders, std::string("inbox"), {}, now)), (std::vector<std::string>{"sent", "archive"}));
  EXPECT_EQ(ids(status_due(folders, std::nullopt, {}, now)), (std::vector<std::string>{"inbox", "sent", "archive"}));
  // One millisecond short for "sent"; "archive" has waited a full minute, which is enough only for
  // a live folder.
  const std::map<std::string, std::int64_t> recent = {{"sent", now - 59'999}, {"archive", now - 60'000}};
  EXPECT_EQ(ids(status_due(folders, std::string("inbox"), recent, now)), std::vector<std::string>{});
  const std::map<std::string, std::int64_t> older = {{"sent", now - 60'000}, {"archive", now - 600'000}};
  EXPECT_EQ(ids(status_due(folders, std::string("inbox"), older, now)), (std::vector<std::string>{"sent", "archive"}));
}

// While the watcher is down nothing else looks at the watched folder: it is polled like a live
// folder, a Gmail All Mail (not live) included.
TEST(AccountTask, the_watched_folder_is_polled_every_minute_while_its_watcher_is_down) {
  // "all" is not live, so its own interval would be ten minutes. Becoming due at 60,000 ms in the
  // cases below shows that being watched, not the live flag, sets the pace while the watcher is
  // down.
  const std::vector<SyncFolder> folders = {folder("inbox", true, true, MailboxRole::Inbox),
                                           folder("all", false, true, MailboxRole::All), folder("sent", true)};
  const std::int64_t now = 10'000'000;
  struct Case {
    std::string watched;
    std::optional<std::int64_t> polled_ago;  // of the watched folder; never polled when absent
    bool watcher_down;
    bool due;
  };
  const std::vector<Case> cases = {
      {"inbox", std::nullopt, false, false}, {"inbox", 600'000, false, false},
      {"inbox", std::nullopt, true, true},   {"inbox", 59'999, true, false},
      {"inbox", 60'000, true, true},         {"all", 60'000, true, true},
      {"all", 59'999, true, false},          {"all", 600'000, false, false},
  };
  for (const auto& c : cases) {
    // Every folder starts as just polled, then only the watched one is changed: moved back in
    // time, or erased to mean never polled.
    std::map<std::string, std::int64_t> polled = {{"inbox", now}, {"all", now}, {"sent", now}};
    if (c.polled_ago) polled[c.watched] = now - *c.polled_ago;
    else polled.erase(c.watched);
    const auto due = status_due(folders, c.watched, polled, now, c.watcher_down);
    const bool listed = std::any_of(due.begin(), due.end(), [&](const SyncFolder& f) { return f.mailbox_id == c.watched; });
    EXPECT_EQ(listed, c.due) << c.watched << " polled " << c.polled_ago.value_or(-1) << " ms ago, watcher "
                             << (c.watcher_down ? "down" : "up");
  }
}

// STATUS is not asked where it can't see new mail: the watched folder while it stands in for its
// watcher, and whichever folder the session has selected.
TEST(AccountTask, folders_polled_by_a_sync_pass_instead_of_status) {
  const SyncFolder inbox = folder("inbox", true, true, MailboxRole::Inbox);
  SyncFolder work = folder("work", false, true, MailboxRole::Custom);
  // The id stays "work", so the cases can tell the two comparisons apart: the watched folder is
  // matched by id, the selected one by path.
  work.path = "Work";
  struct Case {
    // A reference, so `inbox` and `work` must outlive the cases.
    const SyncFolder& f;
    std::optional<std::string> watched;
    std::string selected;
    bool by_sync;
  };
  const std::vector<Case> cases = {
      {inbox, std::string("inbox"), "", true}, {work, std::string("inbox"), "", false},
      {work, std::string("inbox"), "Work", true}, {work, std::nullopt, "INBOX", false},
      {inbox, std::nullopt, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(polled_by_sync(c.f, c.watched, c.selected), c.by_sync)
        << c.f.mailbox_id << " watched " << c.watched.value_or("-") << " selected " << c.selected;
}

TEST(AccountTask, status_answer_against_the_cursor) {
  // What the last sync recorded. Most cases below change or drop a single field of an answer that
  // matches it, so each failure points to one comparison.
  const MailboxCursor cursor{.uidvalidity = 7, .uidnext = 50, .highestmodseq = 900, .floor_uid = 1, .backfill_state = {}};
  const MailboxStatus same{.messages = 40, .uid_next = 50, .uid_validity = 7, .highest_modseq = 900};
  struct Case {
    std::string what;
    MailboxStatus status;
    std::int64_t count;
    bool unchanged;
  };
  auto status = [](std::optional<std::uint32_t> uid_next, std::optional<std::uint32_t> validity,
                   std::optional<std::uint64_t> modseq) {
    MailboxStatus s;
    s.messages = 40;
    s.uid_next = uid_next;
    s.uid_validity = validity;
    s.highest_modseq = modseq;
    return s;
  };
  // A missing UIDNEXT or MESSAGES is passed over, so even a stored count of 39 or 0 passes when
  // the answer has no count to compare. A missing modseq counts as a change, because the cursor
  // holds 900 and nothing confirms it. A count of 39 against 40 messages is a change although
  // every other value matches.
  const std::vector<Case> cases = {
      {"same", same, 40, true},
      {"no UIDNEXT in the answer", status(std::nullopt, 7, 900), 40, true},
      {"new UIDNEXT", status(51, 7, 900), 40, false},
      {"new modseq", status(50, 7, 901), 40, false},
      {"no CONDSTORE", status(50, 7, std::nullopt), 40, false},
      {"new UIDVALIDITY", status(50, 8, 900), 40, false},
      {"count differs", same, 39, false},
      {"no MESSAGES in the answer", MailboxStatus{.uid_next = 50, .uid_validity = 7, .highest_modseq = 900}, 39,
       true},
      {"no MESSAGES, empty folder", MailboxStatus{.uid_next = 50, .uid_validity = 7, .highest_modseq = 900}, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(status_unchanged(cursor, c.status, c.count), c.unchanged) << c.what;
}

TEST(AccountTask, ondemand_targets) {
  // Here the inbox is a label folder and All Mail is the direct one. Opening the label therefore
  // syncs All Mail, while a direct folder is its own target.
  const std::vector<SyncFolder> gmail = {folder("acc|INBOX", true, false, MailboxRole::Inbox),
                                         folder("acc|All", false, true, MailboxRole::All)};
  EXPECT_EQ(ondemand_target(gmail, "acc|INBOX")->mailbox_id, "acc|All");
  EXPECT_EQ(ondemand_target(gmail, "acc|All")->mailbox_id, "acc|All");
  EXPECT_FALSE(ondemand_target(gmail, "acc|Gone"));
  // A label with no All Mail folder in the list has nothing to sync through, so it yields no
  // target, just like an unknown id.
  const std::vector<SyncFolder> labels_only = {folder("acc|L", false, false)};
  EXPECT_FALSE(ondemand_target(labels_only, "acc|L"));
}

}  // namespace
}  // namespace tevra
