// The headless program killed with SIGKILL while operations are being replayed, then started
// again: every operation runs on the server exactly once and none is lost, on a server with MOVE
// and on one without, where a move is a COPY, a STORE and an EXPUNGE a kill can come between.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "mail/host/move_by_copy.h"
#include "support/mail_probe.h"
#include "peers/keyring.h"
#include "support/ipc_child.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;

// Dovecot's own list, but for MOVE.
constexpr const char* kWithoutMove =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ UNSELECT CHILDREN NAMESPACE UIDPLUS "
    "LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH SEARCHRES WITHIN LIST-STATUS BINARY SPECIAL-USE";

// A COPY the kill left unanswered is looked for only after this wait of the program's own.
constexpr auto kUnansweredCopyWait =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(kCopySettleMs));

// Moves of 200 messages to Work, one operation each, killed mid-block and started again.
void kill_while_moving(const std::string& capabilities) {
  constexpr int kMessages = 200;
  auto dv = peers::Dovecot::start({.capabilities = capabilities, .extra_config = "auth_failure_delay = 0\n"});
  ASSERT_TRUE(dv) << dv.error();
  std::vector<std::string> raws;
  for (int i = 0; i < kMessages; ++i) raws.push_back(test::raw_mail("m" + std::to_string(i) + "@x", "bob@example.test",
                                                                 "Topic " + std::to_string(i)));
  ASSERT_TRUE((*dv)->add_messages("INBOX", raws));
  ASSERT_TRUE((*dv)->doveadm({"mailbox", "create", "-u", (*dv)->user, "Work"}));
  auto keyring = test::KeyringPeer::start();
  ASSERT_TRUE(keyring) << keyring.error();
  auto dir = peers::TempDir::create("ops-crash");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"TEVRA_KEYCHAIN_SERVICE", "tevra-ops-crash-test"}};
  const auto db = dir.path() / "data" / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
  const Json session = {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}};

  auto first = test::IpcChild::start(env);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->call("auth_set_cloud_session", session, 60s), Result<Json>(Json(nullptr)));
  Json input = {{"provider", "imap"},      {"email", "alice@example.test"}, {"password", (*dv)->password},
                {"imapHost", "localhost"}, {"imapPort", (*dv)->port()},     {"smtpHost", "localhost"},
                {"smtpPort", 465},         {"historyDepth", "everything"}};
  const auto view = (*first)->call("mail_connect_password", {{"input", input}}, 60s);
  ASSERT_TRUE(view) << view.error();
  const std::string account = (*view)["id"];
  ASSERT_TRUE(eventually([&] { return db_text(db, "SELECT count(*) FROM messages") == std::to_string(kMessages); },
                         120s))
      << "the account was not synced";

  // One move per thread, each its own operation.
  for (int i = 0; i < kMessages; ++i) {
    const std::string thread =
        db_text(db, "SELECT thread_id FROM messages WHERE message_id = 'm" + std::to_string(i) + "@x'");
    const Json op = {{"kind", "move"}, {"threadIds", {thread}}, {"args", {{"mailboxId", account + "|Work"}}}};
    auto applied = (*first)->call("mail_apply_op", {{"input", op}}, 60s);
    ASSERT_TRUE(applied) << applied.error();
  }

  // Killed while a block is being replayed: some rows done, some still claimed.
  const std::string progress = "SELECT (SELECT count(*) FROM ops WHERE state = 'done') || ':' || "
                               "(SELECT count(*) FROM ops WHERE state = 'in_flight')";
  // Polled closely: a block of 200 moves takes well under a second.
  bool caught = false;
  for (auto until = std::chrono::steady_clock::now() + 120s; !caught && std::chrono::steady_clock::now() < until;) {
    const std::string p = db_text(db, progress);
    const auto colon = p.find(':');
    caught = colon != std::string::npos && p.substr(0, colon) != "0" && p.substr(colon + 1) != "0";
    if (!caught) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(caught) << db_text(db, progress);
  (*first)->kill_now();
  const std::string at_kill = db_text(db, progress);
  ASSERT_NE(at_kill.substr(at_kill.find(':') + 1), "0") << "nothing was in flight at the kill: " << at_kill;
  ::testing::Test::RecordProperty("done_and_in_flight_at_kill", at_kill);

  auto second = test::IpcChild::start(env);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ((*second)->call("auth_set_cloud_session", session, 60s), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(eventually([&] {
    return db_text(db, "SELECT count(*) FROM ops WHERE state = 'done'") == std::to_string(kMessages);
  }, 180s + kUnansweredCopyWait)) << db_text(db, "SELECT group_concat(state || ':' || COALESCE(last_error, '-')) FROM ops WHERE state != 'done'");

  // On the server: every message once, in Work.
  auto listed = (*dv)->doveadm({"-f", "tab", "fetch", "-u", (*dv)->user, "mailbox hdr.message-id", "mailbox", "*", "ALL"});
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, std::vector<std::string>> where;
  std::istringstream lines(*listed);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    where[line.substr(tab + 1)].push_back(line.substr(0, tab));
  }
  EXPECT_EQ(where.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, boxes] : where) EXPECT_EQ(boxes, std::vector<std::string>{"Work"}) << id;
  (*second)->kill_now();
}

TEST(OpsCrash, operations_in_flight_at_a_kill_run_once_after_the_restart) { kill_while_moving(""); }

// A copy made or sent before the kill is not made again: the row says how far it got.
TEST(OpsCrash, moves_by_copy_in_flight_at_a_kill_run_once_after_the_restart) { kill_while_moving(kWithoutMove); }

}  // namespace
}  // namespace tevra
