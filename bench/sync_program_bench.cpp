// First sync through the whole program: tevra-ipc connects a Dovecot account holding a generated folder
// (mail_connect_password, then mail_backfill for the rest of the history), and the clock runs until every
// message is stored, threaded and classified (they are written together); then until every body is stored
// by the background prefetch (at up to 10,000 messages). Sizes from the command line (default 10000 and
// 100000). Prints the median sync time of several runs (bench::first_sync_runs) beside the median of the raw
// header-fetch floors taken right before each of them, the program's median CPU time per message and highest
// peak resident memory at the end of the sync, and the time until the last body (first run only); each
// beside its anchor. TEVRA_BENCH_IPC names another tevra-ipc to measure instead (an earlier build, for a
// before-and-after); TEVRA_BENCH_BODIES=0 leaves out the body figure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dovecot_corpus.h"
#include "mail/sync/headers.h"
#include "peers/keyring.h"
#include "program_host.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/keyring.cpp"
#include "peers/failure_log.cpp"
#include "peers/peer_port.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"

namespace {

using namespace tevra;
using namespace std::chrono_literals;
using bench::Clock;
using bench::cpu_seconds;
using bench::IpcHost;
constexpr auto count = bench::db_count;

struct ProgramFigures {
  double sync_s = 0, answered_s = 0, backfill_start_s = -1, cpu_ms = 0, peak_mb = 0;
};

// One first sync through a fresh program and data folder. With `bodies`, it then waits for the background
// prefetch and prints the body figure.
std::optional<ProgramFigures> measure_once(peers::Dovecot& dv, test::KeyringPeer& keyring, int messages,
                                           bool bodies, bool first_listing) {
  auto home = peers::TempDir::create("tevra-program-bench");
  auto host = IpcHost::start(IpcHost::binary(), {"XDG_DATA_HOME=" + home.path().string(),
                                                 "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
                                                 "TEVRA_IPC_DRAIN_SECONDS=1"});
  if (!host) {
    std::fprintf(stderr, "tevra-ipc: %s\n", host.error().c_str());
    return std::nullopt;
  }
  IpcHost& h = **host;
  if (auto signed_in = bench::sign_in(h); !signed_in) {
    std::fprintf(stderr, "%s\n", signed_in.error().c_str());
    return std::nullopt;
  }
  ProgramFigures f;
  const double cpu0 = cpu_seconds(h.pid());
  const auto t0 = Clock::now();
  auto account = bench::connect_account(h, dv);
  if (!account) {
    std::fprintf(stderr, "%s\n", account.error().c_str());
    return std::nullopt;
  }
  f.answered_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (auto asked = bench::request_backfill(h, *account); !asked) {
    std::fprintf(stderr, "%s\n", asked.error().c_str());
    return std::nullopt;
  }
  const auto db = bench::program_db(home.path());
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
  h.send({{"id", 9000}, {"cmd", "mail_list_mailboxes"}, {"args", {{"accountId", *account}}}});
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
