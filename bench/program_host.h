#pragma once
// The whole program as the benchmarks drive it: tevra-ipc as a child process with its own data folder,
// requests written to its standard input, answers collected (with the moment each arrived) by a reader
// thread; the steps of a first sync as the page asks for them; and what a benchmark reads beside it
// (counts from its database, its CPU time). TEVRA_BENCH_IPC names another tevra-ipc to run instead (an
// earlier build, for a before-and-after).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/dovecot.h"
#include "util/result.h"

namespace tevra::bench {

using Clock = std::chrono::steady_clock;

class IpcHost {
 public:
  struct Answer {
    nlohmann::json line;
    Clock::time_point arrived;
  };

  // Its standard error goes to `stderr_file` when one is named, else nowhere.
  static Result<std::unique_ptr<IpcHost>> start(const std::string& binary, const std::vector<std::string>& env,
                                                const std::string& stderr_file = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return fail("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = stderr_file.empty() ? ::open("/dev/null", O_WRONLY)
                                          : ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::close(in[1]);
      ::close(out[0]);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto host = std::unique_ptr<IpcHost>(new IpcHost(pid, in[1], out[0]));
    host->reader_ = std::thread([h = host.get()] { h->read_lines(); });
    return host;
  }
  // The program under test: TEVRA_BENCH_IPC, else this build's tevra-ipc.
  static std::string binary() {
    const char* other = std::getenv("TEVRA_BENCH_IPC");
    return other ? std::string(other) : std::string(TEVRA_BENCH_BINARY_DIR) + "/tevra-ipc";
  }
  ~IpcHost() {
    ::close(to_);
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    ::close(from_);
  }
  void send(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    (void)!::write(to_, line.data(), line.size());
  }
  // The answer line of request `id`, waiting at most `limit`.
  std::optional<nlohmann::json> answer(int id, std::chrono::seconds limit) {
    auto a = answer_at(id, limit);
    if (!a) return std::nullopt;
    return std::move(a->line);
  }
  // The same, with the moment the reader took it from the pipe.
  std::optional<Answer> answer_at(int id, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

 private:
  IpcHost(pid_t pid, int to, int from) : pid_(pid), to_(to), from_(from) {}
  void read_lines() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return;
      const auto arrived = Clock::now();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // Events are many; only answers are kept.
        if (line.rfind("{\"id\"", 0) != 0) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) continue;
        const int id = j["id"].get<int>();
        std::lock_guard lock(mutex_);
        answers_.emplace(id, Answer{std::move(j), arrived});
      }
    }
  }
  pid_t pid_;
  int to_, from_;
  std::thread reader_;
  std::mutex mutex_;
  std::map<int, Answer> answers_;
};

// The first steps of a first sync, as the page takes them. Request ids 1 to 603 are theirs.
// Hands the program a signed-in user "u1".
inline Status sign_in(IpcHost& h) {
  h.send({{"id", 1}, {"cmd", "auth_set_cloud_session"},
          {"args", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}}});
  if (!h.answer(1, std::chrono::seconds(60))) return fail("no answer to auth_set_cloud_session");
  return {};
}
// Connects the Dovecot user's account with its whole history; answers the account id. The account reaches
// its server on `imap_port` (a proxy in front of it, say) when given, and sends through `smtp_port`.
inline Result<std::string> connect_account(IpcHost& h, peers::Dovecot& dv, std::uint16_t imap_port = 0,
                                           std::uint16_t smtp_port = 465) {
  h.send({{"id", 2}, {"cmd", "mail_connect_password"},
          {"args", {{"input", {{"provider", "imap"}, {"email", dv.user}, {"password", dv.password},
                               {"imapHost", "localhost"}, {"imapPort", imap_port ? imap_port : dv.port()},
                               {"smtpHost", "localhost"}, {"smtpPort", smtp_port}, {"historyDepth", "everything"}}}}}});
  auto view = h.answer(2, std::chrono::seconds(300));
  if (!view || !view->contains("ok")) return fail("mail_connect_password: " + (view ? view->dump() : "no answer"));
  return (*view)["ok"]["id"].get<std::string>();
}
// Asks for the rest of the history. A program just connected may not run the account yet, and says so:
// asked again for about a minute.
inline Status request_backfill(IpcHost& h, const std::string& account) {
  for (int id = 3;; ++id) {
    h.send({{"id", id}, {"cmd", "mail_backfill"}, {"args", {{"accountId", account}}}});
    auto asked = h.answer(id, std::chrono::seconds(60));
    if (asked && asked->contains("ok")) return {};
    if (!asked || id == 3 + 600) return fail("mail_backfill: " + (asked ? asked->dump() : "no answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The program's mail database under a data folder.
inline std::filesystem::path program_db(const std::filesystem::path& home) {
  return home / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
}

// One number from the program's database, read beside it; -1 when unreadable.
inline std::int64_t db_count(const std::filesystem::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return n;
}

// The first column of every row of a query on the program's database, as text.
inline std::vector<std::string> db_texts(const std::filesystem::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        if (auto p = sqlite3_column_text(st, 0)) out.emplace_back(reinterpret_cast<const char*>(p));
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// User and system CPU seconds of a process so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tevra::bench
