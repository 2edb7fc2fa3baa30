// The headless program killed with SIGKILL while operations are being replayed, then started
// again: every operation runs on the server exactly once and none is lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "app/mail_probe.h"
#include "peers/keyring.h"
#include "util/json.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;

// tevra-ipc as a child in its own process group, spoken to over pipes; killed with the group.
class IpcChild {
 public:
  static std::unique_ptr<IpcChild> start(const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::filesystem::path& log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    const std::string binary = std::string(TEVRA_TEST_BINARY_DIR) + "/tevra-ipc";
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, 2);
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    auto child = std::unique_ptr<IpcChild>(new IpcChild);
    child->pid_ = pid;
    child->in_ = in[1];
    child->out_ = out[0];
    return child;
  }
  ~IpcChild() {
    kill9();
    close(in_);
    close(out_);
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void send(int id, const std::string& cmd, const Json& args) {
    Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
    const std::string line = req.dump() + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Reads lines until every id in `ids` has its answer (or `limit` passes); answers by id.
  std::map<int, Json> answers(std::set<int> ids, std::chrono::seconds limit) {
    std::map<int, Json> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ids.empty() && std::chrono::steady_clock::now() < until) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        auto j = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
          const int id = j["id"].get<int>();
          ids.erase(id);
          got[id] = j;
        }
      }
      if (ids.empty()) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  Json call(int id, const std::string& cmd, const Json& args, std::chrono::seconds limit = 60s) {
    send(id, cmd, args);
    auto got = answers({id}, limit);
    return got.count(id) ? got[id] : Json{{"err", "no answer"}};
  }

 private:
  IpcChild() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

TEST(OpsCrash, operations_in_flight_at_a_kill_run_once_after_the_restart) {
  constexpr int kMessages = 200;
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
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

  auto first = IpcChild::start(env, dir.path() / "first.log");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->call(1, "auth_set_cloud_session", session), (Json{{"id", 1}, {"ok", nullptr}}));
  Json input = {{"provider", "imap"},      {"email", "alice@example.test"}, {"password", (*dv)->password},
                {"imapHost", "localhost"}, {"imapPort", (*dv)->port()},     {"smtpHost", "localhost"},
                {"smtpPort", 465},         {"historyDepth", "everything"}};
  const Json view = first->call(2, "mail_connect_password", {{"input", input}});
  ASSERT_TRUE(view.contains("ok")) << view.dump() << peers::read_file(dir.path() / "first.log");
  const std::string account = view["ok"]["id"];
  ASSERT_TRUE(eventually([&] { return db_text(db, "SELECT count(*) FROM messages") == std::to_string(kMessages); },
                         120s))
      << "the account was not synced";

  // One move per thread, each its own operation.
  std::set<int> ids;
  for (int i = 0; i < kMessages; ++i) {
    const std::string thread =
        db_text(db, "SELECT thread_id FROM messages WHERE message_id = 'm" + std::to_string(i) + "@x'");
    first->send(100 + i, "mail_apply_op",
                {{"input", {{"kind", "move"}, {"threadIds", {thread}}, {"args", {{"mailboxId", account + "|Work"}}}}}});
    ids.insert(100 + i);
  }
  for (const auto& [id, answer] : first->answers(ids, 120s)) ASSERT_TRUE(answer.contains("ok")) << answer.dump();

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
  first->kill9();
  const std::string at_kill = db_text(db, progress);
  ASSERT_NE(at_kill.substr(at_kill.find(':') + 1), "0") << "nothing was in flight at the kill: " << at_kill;
  RecordProperty("done_and_in_flight_at_kill", at_kill);

  auto second = IpcChild::start(env, dir.path() / "second.log");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->call(1, "auth_set_cloud_session", session), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    return db_text(db, "SELECT count(*) FROM ops WHERE state = 'done'") == std::to_string(kMessages);
  }, 180s)) << db_text(db, "SELECT group_concat(state || ':' || COALESCE(last_error, '-')) FROM ops WHERE state != 'done'")
            << peers::read_file(dir.path() / "second.log");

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
  second.reset();
}

}  // namespace
}  // namespace tevra
