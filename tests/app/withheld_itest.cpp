// A server that keeps messages back (their FETCH answers never come, as for a damaged message file),
// through the real tevra-ipc program against Dovecot behind a proxy that leaves those answers out:
// the kept-back messages cost only themselves. The account stays online, the backfill ends, one
// line names them, new mail still comes, and each is stored once the server answers it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/mail_probe.h"
#include "peers/dovecot.h"
#include "peers/imap_proxy.h"
#include "peers/keyring.h"
#include "peers/test_ca.h"
#include "support/ipc_child.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::eventually;
using test::raw_message;

constexpr auto kCall = 60s;
// The program asks again for what a server kept back every 30 s; the waits for it leave a busy
// machine ten times that.
constexpr auto kRetried = 300s;

std::vector<std::string> ordinary(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(raw_message("plain" + std::to_string(i) + "@x", "Plain " + std::to_string(i), "body"));
  return out;
}

// tevra-ipc signed in, with one password account on a private Dovecot reached through a proxy that
// keeps back the FETCH answers of the UIDs `kept_back` matches while it is armed.
class Program {
 public:
  ::testing::AssertionResult start(int messages, const std::string& kept_back) {
    peers::TestCa::shared();
    auto keyring = test::KeyringPeer::start();
    if (!keyring) return ::testing::AssertionFailure() << keyring.error();
    keyring_ = std::move(*keyring);
    auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
    if (!dv) return ::testing::AssertionFailure() << dv.error();
    dv_ = std::move(*dv);
    if (auto added = dv_->add_messages("INBOX", ordinary(messages)); !added)
      return ::testing::AssertionFailure() << added.error();
    auto proxy = peers::ImapProxy::start(dv_->port(), {.withhold_fetch = kept_back});
    if (!proxy) return ::testing::AssertionFailure() << proxy.error();
    proxy_ = std::move(*proxy);

    auto ipc = test::IpcChild::start({{"XDG_DATA_HOME", home_.path().string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()},
                                      {"TEVRA_IPC_DRAIN_SECONDS", "5"}},
                                     home_ / "stderr.log");
    if (!ipc) return ::testing::AssertionFailure() << ipc.error();
    ipc_ = std::move(*ipc);
    if (auto r = call("mail_subscribe", {{"onEvent", "__CHANNEL__:1"}}); !r)
      return ::testing::AssertionFailure() << r.error();
    if (auto r = call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}); !r)
      return ::testing::AssertionFailure() << r.error();
    Json input = {{"provider", "imap"},      {"email", dv_->user},         {"password", dv_->password},
                  {"imapHost", "localhost"}, {"imapPort", proxy_->port()}, {"smtpHost", "localhost"},
                  {"smtpPort", 465},         {"historyDepth", "everything"}};
    auto view = call("mail_connect_password", {{"input", input}});
    if (!view) return ::testing::AssertionFailure() << view.error();
    account_id_ = view->value("id", "");
    return ::testing::AssertionSuccess();
  }

  Result<Json> call(const std::string& cmd, Json args) { return ipc_->call(cmd, std::move(args), kCall); }
  // Asks for the rest of the history until `done` holds (bounded), again now and then.
  bool backfill_until(const std::function<bool()>& done) {
    auto asked = std::chrono::steady_clock::time_point{};
    return eventually(
        [&] {
          if (std::chrono::steady_clock::now() - asked > 5s) {
            (void)call("mail_backfill", {{"accountId", account_id_}});
            asked = std::chrono::steady_clock::now();
          }
          return done();
        },
        120s);
  }
  std::int64_t messages() { return db_count(db(), "SELECT count(*) FROM messages"); }
  std::int64_t stored(const std::string& message_id) {
    return db_count(db(), "SELECT count(*) FROM messages WHERE message_id = '" + message_id + "'");
  }
  std::string withheld() {
    return test::db_text(db(), "SELECT COALESCE(group_concat(uid, ','), '') FROM (SELECT uid FROM withheld_uids "
                               "ORDER BY uid)");
  }
  std::int64_t withheld_count() { return db_count(db(), "SELECT count(*) FROM withheld_uids"); }
  // Samples the account's state `n` times, `gap` apart: how many found it neither offline nor in error.
  int online_samples(int n, std::chrono::milliseconds gap) {
    int online = 0;
    for (int i = 0; i < n; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      const std::string state = test::db_text(db(), "SELECT sync_state || '/' || COALESCE(last_error, '') FROM accounts");
      if (!state.empty() && !state.starts_with("offline") && !state.starts_with("error") && state.ends_with("/"))
        ++online;
    }
    return online;
  }
  // sync_status events the page heard with this state.
  int heard(const std::string& state) {
    (void)ipc_->wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
    int n = 0;
    for (const Json& e : ipc_->events())
      if (e.contains("payload") && e["payload"].value("kind", "") == "sync_status" &&
          e["payload"].value("state", "") == state)
        ++n;
    return n;
  }
  std::vector<std::string> logged(const std::string& needle) {
    std::ifstream in(home_ / "stderr.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  // How often a client line matching `needle` went to the server.
  int sent(const std::string& needle) {
    int n = 0;
    for (const auto& [conn, line] : proxy_->received())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::filesystem::path db() const { return home_.path() / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db"; }
  peers::Dovecot& dv() { return *dv_; }
  peers::ImapProxy& proxy() { return *proxy_; }
  const std::string& account_id() const { return account_id_; }

 private:
  test::TempDir home_;
  std::unique_ptr<test::KeyringPeer> keyring_;
  std::unique_ptr<peers::Dovecot> dv_;
  std::unique_ptr<peers::ImapProxy> proxy_;
  std::unique_ptr<test::IpcChild> ipc_;
  std::string account_id_;
};

// UID 100 of 600 is never answered: the first sync takes the newest 200 and the backfill the rest
// but that one, which one line names. Meanwhile the account stays online, is asked again for UID 100
// on its own, takes in new mail, and stores UID 100 once the server answers it.
TEST(Withheld, one_message_the_server_keeps_back_costs_only_itself) {
  Program p;
  ASSERT_TRUE(p.start(600, "100"));
  ASSERT_TRUE(eventually([&] { return p.messages() == 200; }, 120s)) << p.messages() << " stored";
  ASSERT_TRUE(p.backfill_until([&] {
    return p.messages() == 599 &&
           test::db_text(p.db(), "SELECT backfill_state FROM mailboxes WHERE path = 'INBOX'") == "done";
  }))
      << p.messages() << " stored";
  EXPECT_EQ(p.withheld(), "100");
  EXPECT_TRUE(eventually([&] {
    auto now = p.call("mail_list_accounts", Json::object());
    return now && now->at(0).value("historyHeld", false);
  }, 30s)) << "the history is not shown as held while a message is kept back";
  const auto lines = p.logged("UID 100");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(p.logged("[mail]"));
  EXPECT_TRUE(lines[0].starts_with("[mail] " + p.account_id() + ": INBOX: no answer to the header fetch of UID 100"))
      << lines[0];

  // Online while it is asked again: the main session asks for it beside the IDLE watcher.
  const int asked = p.sent(" UID SEARCH UID 100");
  EXPECT_GE(p.online_samples(10, 2500ms), 9);
  EXPECT_TRUE(eventually([&] { return p.sent(" UID SEARCH UID 100") > asked; }, kRetried)) << "UID 100 was not asked again";

  // New mail beside it comes in.
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("later@x", "Later", "beside the withheld one")));
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, kRetried)) << "new mail was not stored";
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";

  // The server answers it at last: it is stored at the next retry.
  ASSERT_TRUE(p.proxy().arm(false));
  EXPECT_TRUE(eventually([&] { return p.messages() == 601; }, kRetried)) << p.messages() << " stored";
  EXPECT_EQ(p.withheld(), "");
  for (int i = 0; i < 600; ++i) ASSERT_EQ(p.stored("plain" + std::to_string(i) + "@x"), 1) << i;
  EXPECT_EQ(p.heard("offline"), 0);
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
}

// A server that answers every header chunk for its odd UIDs only: the account holds those and stays
// online, and holds every message once the server answers whole.
TEST(Withheld, a_server_that_answers_odd_uids_only_leaves_the_account_online) {
  Program p;
  ASSERT_TRUE(p.start(200, "[0-9]*[02468]"));
  ASSERT_TRUE(eventually([&] { return p.messages() == 100 && p.withheld_count() == 100; }, 120s))
      << p.messages() << " stored, " << p.withheld_count() << " withheld";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM message_mailboxes WHERE uid % 2 = 0"), 0);
  EXPECT_GE(p.online_samples(5, 2s), 4);
  EXPECT_EQ(p.heard("offline"), 0);

  ASSERT_TRUE(p.proxy().arm(false));
  EXPECT_TRUE(eventually([&] { return p.messages() == 200; }, kRetried)) << p.messages() << " stored";
  EXPECT_EQ(p.withheld_count(), 0);
  EXPECT_EQ(p.heard("offline"), 0);
}

}  // namespace
}  // namespace tevra
