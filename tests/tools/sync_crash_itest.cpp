// The headless program killed with SIGKILL in the middle of a first sync, then started again, more
// than once: after each kill the database passes its integrity check and holds at least every message
// seen committed before the kill; the restarted program resumes the sync, and at the end every
// message of the server is stored once, in its thread view and its full-text row.
//
// A few thousand messages and two kills by default; TEVRA_SYNC_CRASH_MESSAGES and
// TEVRA_SYNC_CRASH_KILLS set a larger trial (run the test program directly, e.g. 100000 and 3).
// Each kill falls at a random share of its own slice of the folder and a random few milliseconds
// after the store reaches it, so runs land in different phases (mid-batch, mid-commit, mid-copy of
// the log). The seed is printed; TEVRA_SYNC_CRASH_SEED replays a run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/mail_probe.h"
#include "peers/keyring.h"
#include "peers/process.h"
#include "support/ipc_child.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::db_text;
using test::eventually;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The full-text index's own consistency check, on a connection that may write (nothing runs then).
std::string fts_check(const std::filesystem::path& db) {
  sqlite3* conn = nullptr;
  std::string out = "open failed";
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    char* err = nullptr;
    const int rc = sqlite3_exec(conn, "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')", nullptr,
                                nullptr, &err);
    out = rc == SQLITE_OK ? "ok" : (err ? err : "failed");
    sqlite3_free(err);
  }
  sqlite3_close(conn);
  return out;
}

TEST(SyncCrash, killed_first_sync_resumes_to_the_servers_count) {
  const int messages = env_int("TEVRA_SYNC_CRASH_MESSAGES", 5000);
  const int kills = env_int("TEVRA_SYNC_CRASH_KILLS", 2);
  const auto seed =
      static_cast<unsigned>(env_int("TEVRA_SYNC_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1)));
  std::printf("kill points from seed %u (TEVRA_SYNC_CRASH_SEED)\n", seed);
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  // Generous: the sync itself takes a fraction of this even on two busy cores.
  const auto phase_limit = std::chrono::seconds(120 + messages / 50);

  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  const auto maildir = (*dv)->dir() / "home" / (*dv)->user / "Maildir";
  auto gen = peers::run_command({"/usr/bin/python3", std::string(TEVRA_TEST_SOURCE_DIR) + "/bench/imap_gen_corpus.py",
                                 maildir.string(), std::to_string(messages), "3"},
                                {}, 30min);
  ASSERT_TRUE(gen) << gen.error();
  ASSERT_TRUE((*dv)->add_messages("INBOX", {}));  // hands the files to the mail user
  auto keyring = test::KeyringPeer::start();
  ASSERT_TRUE(keyring) << keyring.error();
  auto dir = peers::TempDir::create("sync-crash");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"TEVRA_KEYCHAIN_SERVICE", "tevra-sync-crash-test"}};
  const auto db = dir.path() / "data" / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
  const Json session = {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}};
  const std::string count_sql = "SELECT count(*) FROM messages";
  // The backfill is asked for as the page does; a program just started may not run the account yet.
  auto ask_backfill = [&](test::IpcChild& ipc, const std::string& account) {
    return eventually([&] { return ipc.call("mail_backfill", {{"accountId", account}}, 10s).has_value(); }, 60s);
  };

  auto program = test::IpcChild::start(env);
  ASSERT_TRUE(program) << program.error();
  ASSERT_EQ((*program)->call("auth_set_cloud_session", session, 60s), Result<Json>(Json(nullptr)));
  const Json input = {{"provider", "imap"},      {"email", (*dv)->user},     {"password", (*dv)->password},
                      {"imapHost", "localhost"}, {"imapPort", (*dv)->port()}, {"smtpHost", "localhost"},
                      {"smtpPort", 465},         {"historyDepth", "everything"}};
  const auto view = (*program)->call("mail_connect_password", {{"input", input}}, 120s);
  ASSERT_TRUE(view) << view.error();
  const std::string account = (*view)["id"];
  ASSERT_TRUE(ask_backfill(**program, account));

  for (int k = 1; k <= kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // Killed once the store holds a share of the folder drawn from the middle of this kill's slice,
    // then a further 0-20 ms; polled closely, the sync moves fast.
    const double share = (k + std::uniform_real_distribution<double>(-0.4, 0.4)(random)) / (kills + 1);
    const auto target = static_cast<std::int64_t>(messages * share);
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random));
    std::int64_t seen = 0;
    for (auto until = std::chrono::steady_clock::now() + phase_limit;
         seen < target && std::chrono::steady_clock::now() < until;) {
      seen = std::max(seen, db_count(db, count_sql));
      if (seen < target) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(seen, target) << "the sync stalled";
    std::this_thread::sleep_for(delay);
    (*program)->kill_now();
    // Read as the kill left it: the sync may have gone on through the delay.
    const std::int64_t at_kill = db_count(db, count_sql);
    ASSERT_LT(at_kill, messages) << "the sync had ended before the kill";
    RecordProperty("stored_at_kill_" + std::to_string(k), static_cast<int>(at_kill));

    EXPECT_EQ(db_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_GE(db_count(db, count_sql), seen) << "a committed message was lost";

    program = test::IpcChild::start(env);
    ASSERT_TRUE(program) << program.error();
    ASSERT_EQ((*program)->call("auth_set_cloud_session", session, 60s), Result<Json>(Json(nullptr)));
    ASSERT_TRUE(ask_backfill(**program, account));
  }

  EXPECT_TRUE(eventually([&] { return db_count(db, count_sql) >= messages; }, phase_limit))
      << "stored " << db_count(db, count_sql) << " of " << messages;
  EXPECT_EQ((*program)->finish(60s), 0);

  auto status = (*dv)->doveadm({"-f", "flow", "mailbox", "status", "-u", (*dv)->user, "messages", "INBOX"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("messages=" + std::to_string(messages)), std::string::npos) << *status;
  EXPECT_EQ(db_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db_count(db, count_sql), messages);
  EXPECT_EQ(db_count(db, "SELECT count(DISTINCT uid) FROM message_mailboxes WHERE mailbox_id = '" + account + "|INBOX'"),
            messages);
  EXPECT_EQ(db_count(db, "SELECT count(*) FROM message_mailboxes"), messages);
  EXPECT_EQ(db_count(db, "SELECT sum(message_count) FROM thread_views"), messages);
  EXPECT_EQ(db_count(db, "SELECT count(*) FROM messages_fts"), messages);
  EXPECT_EQ(fts_check(db), "ok");
}

}  // namespace
}  // namespace tevra
