// First sync through the whole program: tevra-ipc connects a Dovecot account holding a generated folder
// (mail_connect_password, then mail_backfill for the rest of the history), and the clock runs until every
// message is stored, threaded and classified (they are written together); then until every body is stored
// by the background prefetch (at up to 10,000 messages). Sizes from the command line (default 10000 and
// 100000). Prints the median sync time of several runs (bench::first_sync_runs) beside the median of the raw
// header-fetch floors taken right before each of them, the program's median CPU time per message and highest
// peak resident memory at the end of the sync, and the time until the last body (first run only); each
// beside its anchor. TEVRA_BENCH_IPC names another tevra-ipc to measure instead (an earlier build, for a
// before-and-after); TEVRA_BENCH_BODIES=0 leaves out the body figure.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovecot_corpus.h"
#include "mail/sync/headers.h"
#include "peers/keyring.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/keyring.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"

namespace {

using namespace tevra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tevra-ipc as a child: requests written to its stdin, its output lines collected by a reader thread.
class IpcHost {
 public:
  static Result<std::unique_ptr<IpcHost>> start(const std::string& binary, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return fail("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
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
  ~IpcHost() {
    ::close(to_);
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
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
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_) {
          auto j = nlohmann::json::parse(l, nullptr, false);
          if (j.is_object() && j.contains("id") && j["id"] == id) return j;
        }
      }
      std::this_thread::sleep_for(20ms);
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
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // Events are many; only answers are kept.
        if (line.rfind("{\"id\"", 0) == 0) {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
        }
      }
    }
  }
  pid_t pid_;
  int to_, from_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::int64_t count(const std::filesystem::path& db, const char* sql) {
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

// User and system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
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

struct ProgramFigures {
  double sync_s = 0, answered_s = 0, backfill_start_s = -1, cpu_ms = 0, peak_mb = 0;
};

// One first sync through a fresh program and data folder. With `bodies`, it then waits for the background
// prefetch and prints the body figure.
std::optional<ProgramFigures> measure_once(peers::Dovecot& dv, test::KeyringPeer& keyring, int messages,
                                           bool bodies, bool first_listing) {
  auto home = peers::TempDir::create("tevra-program-bench");
  // TEVRA_BENCH_IPC runs another build of the program, to compare with.
  const char* other = std::getenv("TEVRA_BENCH_IPC");
  const std::string binary = other ? std::string(other) : std::string(TEVRA_BENCH_BINARY_DIR) + "/tevra-ipc";
  auto host = IpcHost::start(binary, {"XDG_DATA_HOME=" + home.path().string(),
                                      "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
                                      "TEVRA_IPC_DRAIN_SECONDS=1"});
  if (!host) {
    std::fprintf(stderr, "tevra-ipc: %s\n", host.error().c_str());
    return std::nullopt;
  }
  IpcHost& h = **host;
  h.send({{"id", 1}, {"cmd", "auth_set_cloud_session"},
          {"args", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}}});
  if (!h.answer(1, 60s)) {
    std::fprintf(stderr, "no answer to auth_set_cloud_session\n");
    return std::nullopt;
  }
  ProgramFigures f;
  const double cpu0 = cpu_seconds(h.pid());
  const auto t0 = Clock::now();
  h.send({{"id", 2}, {"cmd", "mail_connect_password"},
          {"args", {{"input", {{"provider", "imap"}, {"email", dv.user}, {"password", dv.password},
                               {"imapHost", "localhost"}, {"imapPort", dv.port()}, {"smtpHost", "localhost"},
                               {"smtpPort", 465}, {"historyDepth", "everything"}}}}}});
  auto view = h.answer(2, 300s);
  if (!view || !view->contains("ok")) {
    std::fprintf(stderr, "mail_connect_password: %s\n", view ? view->dump().c_str() : "no answer");
    return std::nullopt;
  }
  f.answered_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string account = (*view)["ok"]["id"];
  // Asked for as the page does; a program just connected may not run the account yet, and says so.
  for (int id = 3;; ++id) {
    h.send({{"id", id}, {"cmd", "mail_backfill"}, {"args", {{"accountId", account}}}});
    auto asked = h.answer(id, 60s);
    if (asked && asked->contains("ok")) break;
    if (!asked || id == 3 + 600) {  // retried for about a minute
      std::fprintf(stderr, "mail_backfill: %s\n", asked ? asked->dump().c_str() : "no answer");
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto db = home.path() / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
  const auto limit = Clock::now() + 30min;
  for (;;) {
    const auto n = count(db, "SELECT COUNT(*) FROM messages");
    if (n >= messages || Clock::now() >= limit) break;
    if (f.backfill_start_s < 0 && n > 200) f.backfill_start_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(50ms);
  }
  f.sync_s = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu_ms = (cpu_seconds(h.pid()) - cpu0) * 1000.0 / messages;
  f.peak_mb = bench::peak_rss_mb(std::to_string(h.pid()));
  if (count(db, "SELECT COUNT(*) FROM messages") < messages) {
    std::fprintf(stderr, "the sync did not finish within 30 minutes\n");
    return std::nullopt;
  }
  // Every message of the server's inbox once, under its own UID: nothing more, nothing less.
  const auto held = count(db, "SELECT COUNT(DISTINCT uid) FROM message_mailboxes WHERE uid > 0");
  if (held != messages) {
    std::fprintf(stderr, "the inbox holds %lld UIDs of the server's %d\n", static_cast<long long>(held), messages);
    return std::nullopt;
  }
  // What the page is shown for the inbox. Its total counts conversations, so beside it: the conversations
  // the store holds for the inbox, which it must equal, and the server's message count.
  h.send({{"id", 9000}, {"cmd", "mail_list_mailboxes"}, {"args", {{"accountId", account}}}});
  const auto listed = h.answer(9000, 60s);
  const nlohmann::json* inbox = nullptr;
  if (listed && listed->contains("ok"))
    for (const auto& m : (*listed)["ok"])
      if (m.value("role", "") == "inbox") inbox = &m;
  const auto conversations = count(db,
      "SELECT COUNT(*) FROM thread_views tv JOIN mailboxes m ON m.id = tv.mailbox_id WHERE m.role = 'inbox'");
  if (!inbox || (*inbox)["total"].get<std::int64_t>() != conversations) {
    std::fprintf(stderr, "mail_list_mailboxes: %s (the store holds %lld conversations)\n",
                 listed ? listed->dump().substr(0, 400).c_str() : "no answer", static_cast<long long>(conversations));
    return std::nullopt;
  }
  if (first_listing) {
    std::printf("program inbox     %6d msgs: listed total %lld conversations, unread %lld; %lld messages held of "
                "the server's %d\n",
                messages, static_cast<long long>((*inbox)["total"].get<std::int64_t>()),
                static_cast<long long>((*inbox)["unread"].get<std::int64_t>()), static_cast<long long>(held), messages);
    std::fflush(stdout);
  }
  if (!bodies) return f;
  const auto t1 = Clock::now();
  const auto body_limit = t1 + 15min;
  while (count(db, "SELECT COUNT(*) FROM messages WHERE body_state = 'none'") != 0 && Clock::now() < body_limit)
    std::this_thread::sleep_for(250ms);
  const double bodies_s = std::chrono::duration<double>(Clock::now() - t1).count();
  const std::int64_t left = count(db, "SELECT COUNT(*) FROM messages WHERE body_state = 'none'");
  std::printf("program bodies    %6d msgs: %7.1f s after the sync, %lld left (anchor: all within 300 s)%s\n", messages,
              bodies_s, static_cast<long long>(left), bench::past_anchor(left == 0 && bodies_s <= 300.0));
  std::fflush(stdout);
  return f;
}

// One size's server and keyring, its floor, and the runs so far.
struct Subject {
  int messages = 0;
  int runs = 0;
  bool with_bodies = false;
  std::unique_ptr<peers::Dovecot> dv;
  std::unique_ptr<test::KeyringPeer> keyring;
  std::string items;  // what the program fetches per header, for the floor
  std::vector<double> floor_ms;
  std::vector<ProgramFigures> done;
};

bool prepare(Subject& s) {
  s.runs = bench::first_sync_runs(s.messages);
  auto dv = bench::start_dovecot_with_corpus(s.messages);
  if (!dv) {
    std::fprintf(stderr, "dovecot: %s\n", dv.error().c_str());
    return false;
  }
  s.dv = std::move(*dv);
  auto keyring = test::KeyringPeer::start();
  if (!keyring) {
    std::fprintf(stderr, "keyring: %s\n", keyring.error().c_str());
    return false;
  }
  s.keyring = std::move(*keyring);
  // The first secret stored wakes the keyring up, which can take seconds: done before the clock starts.
  (void)peers::run_command({"/usr/bin/secret-tool", "store", "--label=warm-up", "service", "tevra-bench", "account",
                            "warm-up"},
                           "x", 60s, {{"DBUS_SESSION_BUS_ADDRESS", s.keyring->bus_address()}});
  ServerCaps caps;
  caps.condstore = true;  // Dovecot announces CONDSTORE, so the program asks for MODSEQ
  s.items = header_fetch_items(caps);
  // One fetch first, so the server's own cache is as warm for every floor and sync measured after it.
  if (auto warm = bench::header_fetch_floor_ms(*s.dv, s.items, 1); !warm) {
    std::fprintf(stderr, "floor: %s\n", warm.error().c_str());
    return false;
  }
  // The body figure is taken once, at 10,000 messages or fewer; TEVRA_BENCH_BODIES=0 leaves it out.
  const char* bodies = std::getenv("TEVRA_BENCH_BODIES");
  s.with_bodies = s.messages <= 10000 && !(bodies && std::string(bodies) == "0");
  return true;
}

// Prints a size's figures and answers its median CPU milliseconds per message.
double report(const Subject& s) {
  auto median = [&s](double ProgramFigures::*field) {
    std::vector<double> v;
    for (const auto& r : s.done) v.push_back(r.*field);
    return bench::median(std::move(v));
  };
  const double floor_ms = bench::median(s.floor_ms);
  const double sync_s = median(&ProgramFigures::sync_s);
  const double answered_s = median(&ProgramFigures::answered_s);
  const double cpu_ms = median(&ProgramFigures::cpu_ms);
  double peak = 0;
  for (const auto& r : s.done) peak = std::max(peak, r.peak_mb);
  // The connect command itself (login check, keyring) now and then waits seconds on the keyring peer; the
  // ratio from its answer shows the sync alone.
  const double ratio = sync_s * 1000.0 / floor_ms;
  std::printf("program first sync %6d msgs: %7.2f s  floor %6.3f s  ratio %5.2fx (anchor <= 4x)%s  from the connect's "
              "answer (%.2f s) %5.2fx  backfill under way at %.2f s  cpu %.3f ms/msg  peak %.0f MB (anchor < 100 MB)%s\n",
              s.messages, sync_s, floor_ms / 1000.0, ratio, bench::past_anchor(ratio <= 4.0), answered_s,
              (sync_s - answered_s) * 1000.0 / floor_ms, median(&ProgramFigures::backfill_start_s), cpu_ms, peak,
              bench::past_anchor(peak < 100.0));
  std::printf("program first sync %6d msgs: cpu ms/msg by run, in order:", s.messages);
  for (const auto& r : s.done) std::printf(" %.3f", r.cpu_ms);
  std::printf("\n");
  std::fflush(stdout);
  return cpu_ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  std::vector<Subject> all(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    all[i].messages = sizes[i];
    if (!prepare(all[i])) return 1;
  }
  // The growth figure compares the sizes, so their runs are interleaved.
  while (Subject* next = bench::next_interleaved(all, [](const Subject& s) { return s.done.size(); })) {
    auto floor = bench::header_fetch_floor_ms(*next->dv, next->items, 1);
    if (!floor) {
      std::fprintf(stderr, "floor: %s\n", floor.error().c_str());
      return 1;
    }
    next->floor_ms.push_back(*floor);
    auto f = measure_once(*next->dv, *next->keyring, next->messages, next->with_bodies && next->done.empty(),
                          next->done.empty());
    if (!f) return 1;
    next->done.push_back(*f);
  }
  std::vector<double> cpu;
  for (const auto& s : all) cpu.push_back(report(s));
  if (cpu.size() >= 2) {
    const double growth = cpu.back() / cpu.front();
    std::printf("program cpu per message %d vs %d: %.2fx (anchor <= 1.3x)%s\n", sizes.back(), sizes.front(), growth,
                bench::past_anchor(growth <= 1.3));
  }
  return 0;
}
