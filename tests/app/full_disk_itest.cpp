// The program with its data folder on a disk that fills up, against Dovecot: the account says the
// disk is full, and keeps saying it while the disk stays full; once the disk grows, the rest of the
// mail comes in by itself, and nothing half-written is left behind. The disk is a 6 MB tmpfs, in
// namespaces of the test's own, so no way of ending the test leaves it mounted.
//
// Sending on such a disk, against Dovecot and the SMTP peer: a message queued as the disk fills,
// or one on its way to the server when it fills, goes out once when space is back and leaves no
// draft behind; queueing on the full disk answers in words.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_probe.h"
#include "app/send_program.h"
#include "peers/dovecot.h"
#include "peers/keyring.h"
#include "peers/test_ca.h"
#include "support/ipc_child.h"
#include "support/own_mounts.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::db_count;
using test::eventually;

constexpr auto kCall = 60s;
constexpr int kMessages = 5000;

std::vector<std::string> corpus() {
  const std::string body(600, 'x');
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i)
    out.push_back(test::raw_message("m" + std::to_string(i) + "@x", "Message " + std::to_string(i), body));
  return out;
}

std::vector<std::string> lines_with(const fs::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool says_disk_full(const Json& account) {
  return account.value("syncState", "") == "error" && account.value("lastError", "").starts_with("The disk is full: ");
}

// Runs its statements on a connection of its own; the first column of the last row each gives.
std::vector<std::string> run_sql(const fs::path& db, const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    for (const auto& sql : statements) {
      sqlite3_stmt* st = nullptr;
      std::string first = "error: " + std::string(sqlite3_errmsg(conn));
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
          if (auto p = sqlite3_column_text(st, 0)) first = reinterpret_cast<const char*>(p);
        if (rc != SQLITE_DONE) first = "error: " + std::string(sqlite3_errmsg(conn));
      }
      sqlite3_finalize(st);
      out.push_back(first);
    }
  }
  sqlite3_close(conn);
  return out;
}

TEST(FullDisk, the_account_says_the_disk_is_full_while_it_is_and_takes_in_the_rest_once_it_grows) {
  if (auto why = test::cannot_mount_tmpfs()) GTEST_SKIP() << *why;
  if (!test::in_own_mounts()) return test::rerun_in_own_mounts(280s);

  test::TempDir home;
  const fs::path data = home / "data";
  auto disk = test::Tmpfs::mount(data, 6u << 20);
  ASSERT_TRUE(disk) << disk.error();
  peers::TestCa::shared();
  auto keyring = test::KeyringPeer::start();
  ASSERT_TRUE(keyring) << keyring.error();
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
  ASSERT_TRUE(dv) << dv.error();
  ASSERT_TRUE((*dv)->add_messages("INBOX", corpus()));

  auto started = test::IpcChild::start({{"XDG_DATA_HOME", data.string()},
                                        {"DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address()},
                                        {"TEVRA_IPC_DRAIN_SECONDS", "5"}},
                                       home / "stderr.log");
  ASSERT_TRUE(started) << started.error();
  test::IpcChild& ipc = **started;
  ASSERT_TRUE(ipc.call("mail_subscribe", {{"onEvent", "__CHANNEL__:1"}}, kCall));
  ASSERT_TRUE(ipc.call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}, kCall));
  const Json input = {{"provider", "imap"},      {"email", (*dv)->user},    {"password", (*dv)->password},
                      {"imapHost", "localhost"}, {"imapPort", (*dv)->port()}, {"smtpHost", "localhost"},
                      {"smtpPort", 465},         {"historyDepth", "everything"}};
  auto view = ipc.call("mail_connect_password", {{"input", input}}, kCall);
  ASSERT_TRUE(view) << view.error();
  const std::string account_id = view->value("id", "");
  // As the page does at connect: the whole history window, asked again until the account runs.
  ASSERT_TRUE(eventually([&] { return ipc.call("mail_backfill", {{"accountId", account_id}}, kCall).has_value(); }, 30s));

  const fs::path db = data / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
  auto messages = [&] { return db_count(db, "SELECT count(*) FROM messages"); };
  auto account = [&]() -> Json {
    auto list = ipc.call("mail_list_accounts", Json::object(), kCall);
    return list && list->size() == 1 ? (*list)[0] : Json();
  };
  ASSERT_TRUE(eventually([&] { return says_disk_full(account()); }, 90s)) << account().dump() << ", " << messages();
  EXPECT_LT(messages(), kMessages) << "the disk was meant to fill";
  EXPECT_NE(account().value("lastError", "").find(db.parent_path().string()), std::string::npos)
      << "names the folder that has no room";

  // It stays said while the disk stays full, in the answers and in the events.
  const std::size_t heard_before = ipc.events().size();
  const auto until = std::chrono::steady_clock::now() + 20s;
  Json last;
  bool held = true;
  while (held && std::chrono::steady_clock::now() < until) {
    last = account();
    held = says_disk_full(last);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(held) << last.dump();
  // The states the page heard meanwhile: "error" only. (Events are read in the order they were
  // sent, and may come after an answer sent later: those before the first "error" don't count.)
  const auto heard = ipc.events();
  std::vector<std::string> states;
  bool stopped = false;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const Json& e = heard[i];
    if (!e.contains("payload") || e["payload"].value("kind", "") != "sync_status") continue;
    const std::string state = e["payload"].value("state", "");
    stopped = stopped || state == "error";
    if (stopped && i >= heard_before) states.push_back(state);
  }
  EXPECT_TRUE(stopped) << "the page heard that the sync stopped";
  EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](const std::string& s) { return s == "error"; }))
      << testing::PrintToString(states);

  ASSERT_TRUE((*disk)->resize(256u << 20));
  EXPECT_TRUE(eventually([&] { return messages() == kMessages; }, 90s)) << messages() << " stored";
  EXPECT_TRUE(eventually(
      [&] {
        last = account();
        return last.value("syncState", "") == "idle" && last["lastError"].is_null();
      },
      30s))
      << last.dump();

  EXPECT_FALSE(lines_with(home / "stderr.log", "[mail]").empty());
  EXPECT_FALSE(lines_with(home / "stderr.log", "The disk is full").empty()) << "one line says why the sync stopped";
  EXPECT_EQ(ipc.finish(30s), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().extension() == ".tmp") left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  // The store is whole, and its log can still be copied back and emptied.
  EXPECT_EQ(run_sql(db, {"PRAGMA integrity_check", "PRAGMA wal_checkpoint(TRUNCATE)"}),
            (std::vector<std::string>{"ok", "0"}));
  std::error_code ec;
  const auto wal = fs::file_size(db.string() + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal << " bytes of log left";
}

// Fills the file system of `dir` to its last byte with one file, and answers that file.
fs::path fill_disk(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::vector<char> chunk(1 << 20, 'f');
  for (std::size_t size = chunk.size(); size > 0; size /= 2)
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
  return filler;
}

// The program and its peers, with the data folder on a 32 MB disk of the test's own.
struct SendingOnASmallDisk {
  test::TempDir home;
  fs::path data = home / "data";
  std::unique_ptr<test::Tmpfs> disk;
  test::SendPeers peers;
  std::unique_ptr<test::IpcChild> ipc;
  std::string account;

  explicit SendingOnASmallDisk(peers::SmtpOptions smtp = {}) {
    auto mounted = test::Tmpfs::mount(data, 32u << 20);
    EXPECT_TRUE(mounted) << mounted.error();
    if (!mounted) return;
    disk = std::move(*mounted);
    peers = test::start_send_peers(smtp);
    if (!peers.ok()) return;
    ipc = test::start_send_program(peers, data);
    if (ipc) account = test::connect_send_account(*ipc, peers);
  }
  [[nodiscard]] bool ok() const { return disk && ipc && !account.empty(); }
  [[nodiscard]] fs::path db() const { return test::mail_db(data); }

  // Fills the disk. The store's log is emptied first, so the store has no room left even in it.
  fs::path fill() {
    EXPECT_TRUE(eventually([&] { return run_sql(db(), {"PRAGMA wal_checkpoint(TRUNCATE)"}) == std::vector<std::string>{"0"}; },
                           30s));
    return fill_disk(data);
  }
  Json account_view() {
    auto list = ipc->call("mail_list_accounts", Json::object(), kCall);
    return list && list->size() == 1 ? (*list)[0] : Json();
  }
  bool outbox_empty() {
    auto items = ipc->call("mail_list_outbox", {{"accountId", nullptr}}, kCall);
    return items && items->empty() && db_count(db(), "SELECT count(*) FROM outbox") == 0;
  }
  bool has_draft(const std::string& id) {
    auto draft = ipc->call("mail_get_draft", {{"draftId", id}}, kCall);
    return !draft || !draft->is_null();
  }
  int received(const std::string& subject) { return test::received_subjects(*peers.smtp)[subject]; }
};

TEST(FullDisk, a_message_queued_as_the_disk_fills_goes_once_when_space_is_back_and_leaves_no_draft) {
  if (auto why = test::cannot_mount_tmpfs()) GTEST_SKIP() << *why;
  if (!test::in_own_mounts()) return test::rerun_in_own_mounts(280s);
  SendingOnASmallDisk t;
  ASSERT_TRUE(t.ok());
  std::string lines;
  while (lines.size() < 1'000'000) lines += std::string(76, 'x') + "\n";
  const std::string large = test::save_send_draft(*t.ipc, t.account, "Queued on the full disk", lines);
  const std::string queued = test::save_send_draft(*t.ipc, t.account, "Queued as the disk filled");
  ASSERT_TRUE(test::queue_send(*t.ipc, queued));  // due in 5 s
  const fs::path filler = t.fill();

  auto refused = t.ipc->call("mail_queue_send", {{"input", {{"draftId", large}, {"undoSeconds", 5}}}}, kCall);
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_TRUE(refused.error().starts_with("The disk is full: the message can't be queued in " +
                                          t.db().parent_path().string() + " ("))
      << refused.error();
  // The store can't record a send now: the account says why, and sends nothing twice meanwhile.
  EXPECT_TRUE(eventually([&] { return says_disk_full(t.account_view()); }, 90s)) << t.account_view().dump();
  EXPECT_LE(t.received("Queued as the disk filled"), 1);

  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return t.received("Queued as the disk filled") == 1 && t.outbox_empty(); },
                         test::kSendServer))
      << t.received("Queued as the disk filled") << " received, rows: "
      << db_count(t.db(), "SELECT count(*) FROM outbox");
  EXPECT_TRUE(eventually([&] { return !t.has_draft(queued); }, 30s)) << "the sent message's draft is gone";
  EXPECT_TRUE(t.has_draft(large)) << "the message that could not be queued is still a draft";

  ASSERT_TRUE(test::queue_send(*t.ipc, large));
  EXPECT_TRUE(eventually([&] { return t.received("Queued on the full disk") == 1 && t.outbox_empty(); },
                         test::kSendServer));
  EXPECT_TRUE(eventually([&] { return !t.has_draft(large); }, 30s));
  EXPECT_EQ(t.received("Queued as the disk filled"), 1);
  EXPECT_EQ(t.ipc->finish(30s), 0);
}

// The disk fills while the server holds the whole message and has not answered yet: the store
// can't record the acceptance, but the Sent copy is on the server, and by it the message is
// settled once space is back, never sent again.
TEST(FullDisk, a_message_on_its_way_when_the_disk_fills_is_settled_once_space_is_back) {
  if (auto why = test::cannot_mount_tmpfs()) GTEST_SKIP() << *why;
  if (!test::in_own_mounts()) return test::rerun_in_own_mounts(280s);
  SendingOnASmallDisk t({.hold_after_data_seconds = 10});
  ASSERT_TRUE(t.ok());
  const std::string draft = test::save_send_draft(*t.ipc, t.account, "On its way");
  ASSERT_TRUE(test::queue_send(*t.ipc, draft));
  ASSERT_TRUE(eventually([&] { return t.received("On its way") == 1; }, test::kSendServer));
  const fs::path filler = t.fill();
  EXPECT_TRUE(eventually([&] { return says_disk_full(t.account_view()); }, 90s)) << t.account_view().dump();

  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return t.outbox_empty() && !t.has_draft(draft); }, test::kSendServer))
      << db_count(t.db(), "SELECT count(*) FROM outbox") << " rows left";
  EXPECT_EQ(t.received("On its way"), 1);
  EXPECT_EQ(test::mailbox_subjects(*t.peers.dovecot, "Sent")["On its way"], 1);
  EXPECT_EQ(t.ipc->finish(30s), 0);
}

}  // namespace
}  // namespace tevra
