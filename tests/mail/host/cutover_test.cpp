/*
 * Checks how accounts kept in a legacy key-value store are moved into the mail store, and what is
 * left behind afterwards. The fixture holds both stores: a test seeds the legacy one, runs the
 * cutover, then compares its stderr line with the accounts, endpoints and marker it finds. Legacy
 * accounts come from two places, a JSON array under one key and a table with one entry per key.
 * The last test goes through the host's start instead, where the moved accounts must also reach
 * the task factory.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kv_store/kv_store.h"
#include "mail/accounts/account_store.h"
#include "mail/host/legacy_cutover.h"
#include "mail/host/mail_host.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

// Members are built in this order and destroyed in reverse: the store's file lies in dir, so dir
// must come first and outlive kv.
struct CutoverFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<KvStore> kv = *open_kv_store(dir.path() / "tevra_desktop.sqlite");
  test::MailFixture db;

  void legacy_list(const Json& array) {
    ASSERT_TRUE(kv_store_write_json(*kv, "notes_meta", local_store_key("email", "accounts_v1"), array));
  }
  void legacy_entry(const std::string& key, const Json& value) {
    ASSERT_TRUE(kv_store_write_json(*kv, "email_accounts_v2", key, value));
  }
  // Runs the cutover and answers its stderr line.
  std::string run() {
    testing::internal::CaptureStderr();
    run_legacy_cutover(db.store(), *kv);
    return testing::internal::GetCapturedStderr();
  }
  std::string endpoints(const std::string& id) {
    return kv_get(db.store(), "account_endpoints:" + id)->value_or("<none>");
  }
};

TEST_F(CutoverFixture, nothing_to_move_writes_the_marker) {
  EXPECT_EQ(run(), "[mail] legacy cutover: 0 accounts, 0 tables dropped, skipped []\n");
  EXPECT_EQ(kv_get(db.store(), "legacy_migration_v1")->value_or(""), "1");
  EXPECT_EQ(run(), "");  // done: no second run, no line
}

// The array is taken before the table, so g1 and c1 keep their first entries; the later duplicates
// are dropped without a line in the skipped list. That leaves g1, c1, e1 and t1. The provider is
// matched without regard to case or outer spaces, but an unknown one is reported as it was
// written, trailing space included.
TEST_F(CutoverFixture, moves_accounts_and_reports_what_it_skipped) {
  legacy_list(Json::parse(R"([
    {"id": "g1", "email": " Ann@Gmail.com ", "provider": " GMail ", "imapPort": 1234, "historyDepth": "sixMonths"},
    {"id": "c1", "email": "c@x.org", "imapHost": " mail.x.org ", "imapPort": "143", "smtpHost": "smtp.x.org",
     "smtpPort": 70000, "historyDepth": "SixMonths"},
    {"id": "e1", "email": "e@x.org", "provider": "icloud", "historyDepth": "everything"},
    {"id": "n1", "email": "n@x.org", "provider": "imap", "smtpHost": "s"},
    {"id": "p1", "email": "p@x.org", "provider": "Yahoo "},
    {"email": "x@x.org"},
    {"id": "m1"},
    7,
    {"id": "g1", "email": "second@x.org", "imapHost": "h", "smtpHost": "h"}
  ])"));
  legacy_entry("k1", Json::parse(R"({"id": "c1", "email": "later@x.org", "imapHost": "h", "smtpHost": "h"})"));
  legacy_entry("k2", Json::parse(R"({"id": "t1", "email": "t@x.org", "imapHost": "h2", "smtpHost": "s2",
                                     "smtpPort": 2525})"));
  legacy_entry("k3", Json::parse(R"({"id": "n2", "email": "n2@x.org", "imapHost": "h"})"));

  auto line = run();
  EXPECT_EQ(line,
            "[mail] legacy cutover: 4 accounts, 1 tables dropped, skipped [\"n1: missing IMAP host\", "
            "\"p1: unknown provider Yahoo \", \"missing id\", \"m1: missing email\", \"missing id\", "
            "\"n2: missing SMTP host\"]\n");

  auto accounts = *list_mail_accounts(db.store());
  // Counted before the map is filled, because two accounts with one id would collapse into one
  // there.
  ASSERT_EQ(accounts.size(), 4u);
  std::map<std::string, AccountView> by_id;
  for (auto& a : accounts) by_id[a.id] = a;
  EXPECT_EQ(by_id["g1"].address, "ann@gmail.com");
  EXPECT_EQ(by_id["g1"].provider, "gmail");
  EXPECT_EQ(history_depth_text(by_id["g1"].history_depth_days), "sixMonths");
  EXPECT_EQ(by_id["g1"].sync_state, "first_sync");
  EXPECT_EQ(by_id["c1"].address, "c@x.org");  // the first occurrence wins
  // The depth is matched by exact case: "SixMonths" is not "sixMonths", so c1 gets twelveMonths.
  EXPECT_EQ(history_depth_text(by_id["c1"].history_depth_days), "twelveMonths");
  EXPECT_EQ(history_depth_text(by_id["e1"].history_depth_days), "everything");
  EXPECT_EQ(by_id["t1"].provider, "imap");

  // A preset ignores the port of a missing host; a bad port falls back to the default.
  EXPECT_EQ(endpoints("g1"),
            R"({"id":"g1","provider":"gmail","email":"ann@gmail.com","imap":{"host":"imap.gmail.com","port":993},)"
            R"("smtp":{"host":"smtp.gmail.com","port":465}})");
  // Both of c1's ports are refused: "143" is a string, giving 993, and 70000 is above 65535,
  // giving 465. The hosts beside them are kept, trimmed.
  EXPECT_EQ(endpoints("c1"),
            R"({"id":"c1","provider":"imap","email":"c@x.org","imap":{"host":"mail.x.org","port":993},)"
            R"("smtp":{"host":"smtp.x.org","port":465}})");
  EXPECT_EQ(endpoints("t1"),
            R"({"id":"t1","provider":"imap","email":"t@x.org","imap":{"host":"h2","port":993},)"
            R"("smtp":{"host":"s2","port":2525}})");

  // The legacy sources are gone and the marker is set.
  EXPECT_FALSE(*read_local_store_value(*kv, "email", "accounts_v1"));
  EXPECT_FALSE(kv_store_list(*kv, "email_accounts_v2"));
  EXPECT_EQ(kv_get(db.store(), "legacy_migration_v1")->value_or(""), "1");
}

// One unreadable entry fails the whole run: the valid account "a" from the array isn't kept
// either, and the marker stays unset, so the next run starts over.
TEST_F(CutoverFixture, a_legacy_entry_that_is_not_json_fails_and_retries_next_time) {
  legacy_list(Json::parse(R"([{"id": "a", "email": "a@x.org", "imapHost": "h", "smtpHost": "h"}])"));
  // This write creates the row that the UPDATE below then spoils.
  legacy_entry("k1", Json::object());
  {
    sqlite3* raw = nullptr;
    // A raw connection is needed because the store's own write takes parsed JSON and could not
    // leave broken text.
    ASSERT_EQ(sqlite3_open((dir.path() / "tevra_desktop.sqlite").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "UPDATE kv_email_accounts_v2 SET value = '{oops'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto line = run();
  EXPECT_TRUE(line.starts_with("[mail] legacy cutover failed (retried next start): ")) << line;
  EXPECT_TRUE(list_mail_accounts(db.store())->empty());
  EXPECT_FALSE(*kv_get(db.store(), "legacy_migration_v1"));

  // An empty object parses but has no id, so it is merely skipped and "a" moves.
  ASSERT_TRUE(kv_store_write_json(*kv, "email_accounts_v2", "k1", Json::object()));
  EXPECT_EQ(run(), "[mail] legacy cutover: 1 accounts, 1 tables dropped, skipped [\"missing id\"]\n");
  EXPECT_EQ(list_mail_accounts(db.store())->size(), 1u);
}

TEST(CutoverAtHostStart, accounts_moved_at_start_get_their_tasks) {
  test::TempDir dir;
  auto kv = *open_kv_store(dir.path() / "tevra_desktop.sqlite");
  ASSERT_TRUE(kv_store_write_json(*kv, "notes_meta", local_store_key("email", "accounts_v1"),
                                  Json::parse(R"([{"id": "icloud:a@me.com", "email": "a@me.com",
                                                   "provider": "icloud"}])")));
  MailHostState host;
  std::vector<std::string> started;
  // The factory notes each account's IMAP host and returns no task; the start must still succeed.
  // The host seen comes from the icloud preset, as the legacy entry names none.
  MailHostServices services{.account_tasks = [&](AccountTaskInputs in) -> std::shared_ptr<AccountTask> {
    started.push_back(in.account.imap.host);
    return nullptr;
  }};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start_mail_host(host, dir.path(), "u", kv, MailAuthConfig{}, services));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, std::vector<std::string>{"imap.mail.me.com"});
  stop_mail_host(host);
}

}  // namespace
}  // namespace tevra
