// Body prefetch as the mailbox grows: through the whole program, then statement by statement.
//
// Program: tevra-ipc connects a Dovecot account holding a generated folder and syncs its whole history
// (as sync_program_bench does); from the end of that first sync the clock runs until the background
// prefetch has stored 5,000 more bodies. Meanwhile ten mark-read operations go out (mail_apply_op on the
// newest unread inbox threads, one every 400 ms), each timed from its request to its answer. Sizes from
// the command line (default 10000 and 100000), three runs each up to 100,000 and one above, interleaved.
// Prints per size the median bodies a second, the program's CPU over those bodies and the slowest
// mark-read of all runs (anchor at 100,000: under 250 ms), each run's time and mark-reads; then the
// median time for the 5,000 at each size over that at the first size (anchor: within 2x at 100,000 of
// 10,000). TEVRA_BENCH_IPC measures another tevra-ipc (program_host.h).
//
// Statements: stores filled directly to 100,000 and 300,000 messages (one account, a third as many
// threads, 70% read, 15% with a stored body, a few queued operations) and the median time of what the
// session loop runs on a timer or per batch: the prefetch refill, the counts, the operations' housekeeping,
// a backfill batch's bookkeeping, the status pass's count, a sync pass's read of the stored flags and the
// folder list; then the disk cap's check
// and eviction and a mark-read's own store work (commands), and for comparison the refill's read without
// its index. Anchor: no more than 1.5x from 100,000 to 300,000 for what reads a batch; the others say what
// they read in full.
//
// --program or --statements runs only that half.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dovecot_corpus.h"
#include "mail/actor/account_actor.h"
#include "mail/host/op_executor.h"
#include "mail/host/prefetch_refill.h"
#include "mail/ops/apply_op.h"
#include "mail/ops/target_repair.h"
#include "mail/store/eviction.h"
#include "mail/store/mail_store.h"
#include "mail/store/thread_views.h"
#include "mail/sync/counts.h"
#include "mail/sync/cursor_store.h"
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
using bench::IpcHost;

constexpr std::int64_t kBodies = 5000;
constexpr int kMarkReads = 10;
constexpr auto kMarkReadGap = 400ms;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct PrefetchFigures {
  int messages = 0;
  double seconds = 0;      // for the 5,000 bodies
  double cpu_share = 0;    // of one core, over those seconds
  double slowest_ms = 0;   // of the mark-reads
  std::vector<double> mark_read_ms;
};

// One first sync through a fresh program and data folder, then the prefetch of 5,000 bodies with the
// mark-reads going out.
Result<PrefetchFigures> measure_prefetch(peers::Dovecot& dv, test::KeyringPeer& keyring, int messages) {
  auto home = peers::TempDir::create("tevra-prefetch-bench");
  auto host = TRY(IpcHost::start(IpcHost::binary(), {"XDG_DATA_HOME=" + home.path().string(),
                                                     "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
                                                     "TEVRA_IPC_DRAIN_SECONDS=1"}));
  IpcHost& h = *host;
  TRY(bench::sign_in(h));
  const std::string account = TRY(bench::connect_account(h, dv));
  TRY(bench::request_backfill(h, account));
  const auto db = bench::program_db(home.path());
  const auto sync_limit = Clock::now() + 30min;
  while (bench::db_count(db, "SELECT COUNT(*) FROM messages") < messages) {
    if (Clock::now() >= sync_limit) return fail("the first sync did not finish within 30 minutes");
    std::this_thread::sleep_for(50ms);
  }
  // The bodies table holds one row per stored body: counting it costs the same at every size.
  const std::int64_t held = bench::db_count(db, "SELECT COUNT(*) FROM bodies");
  const auto threads = bench::db_texts(
      db, ("SELECT tv.thread_id FROM thread_views tv JOIN mailboxes mb ON mb.id = tv.mailbox_id\n"
           "WHERE mb.role = 'inbox' AND tv.unread_count > 0 ORDER BY tv.last_date_ms DESC LIMIT " +
           std::to_string(kMarkReads))
              .c_str());
  if (threads.size() < static_cast<std::size_t>(kMarkReads)) return fail("too few unread inbox threads");
  PrefetchFigures f;
  f.messages = messages;
  const double cpu0 = bench::cpu_seconds(h.pid());
  const auto t0 = Clock::now();
  std::vector<Clock::time_point> sent;
  const auto limit = t0 + 15min;
  while (bench::db_count(db, "SELECT COUNT(*) FROM bodies") < held + kBodies) {
    if (Clock::now() >= limit) return fail("5,000 bodies were not stored within 15 minutes");
    if (sent.size() < threads.size() && Clock::now() >= t0 + kMarkReadGap * sent.size()) {
      const int id = 9100 + static_cast<int>(sent.size());
      sent.push_back(Clock::now());
      h.send({{"id", id},
              {"cmd", "mail_apply_op"},
              {"args", {{"input", {{"kind", "mark_read"}, {"threadIds", {threads[sent.size() - 1]}}}}}}});
    }
    std::this_thread::sleep_for(20ms);
  }
  f.seconds = seconds_since(t0);
  f.cpu_share = (bench::cpu_seconds(h.pid()) - cpu0) / f.seconds;
  if (sent.size() < threads.size()) return fail("the bodies came before every mark-read went out");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto answer = h.answer_at(9100 + static_cast<int>(i), 60s);
    if (!answer || !answer->line.contains("ok"))
      return fail("mail_apply_op: " + (answer ? answer->line.dump() : std::string("no answer")));
    f.mark_read_ms.push_back(std::chrono::duration<double, std::milli>(answer->arrived - sent[i]).count());
  }
  f.slowest_ms = *std::max_element(f.mark_read_ms.begin(), f.mark_read_ms.end());
  return f;
}

// One size's server and keyring, and its runs so far.
struct Subject {
  int messages = 0;
  int runs = 0;
  std::unique_ptr<peers::Dovecot> dv;
  std::unique_ptr<test::KeyringPeer> keyring;
  std::vector<PrefetchFigures> done;
};

Status prepare(Subject& s) {
  // A run at 100,000 lasts about a minute and a half, most of it the first sync: three runs a size for
  // the median up to there, one above.
  s.runs = s.messages <= 100000 ? 3 : 1;
  s.dv = TRY(bench::start_dovecot_with_corpus(s.messages));
  s.keyring = TRY(test::KeyringPeer::start());
  // The first secret stored wakes the keyring up, which can take seconds: done before the clock starts.
  (void)peers::run_command({"/usr/bin/secret-tool", "store", "--label=warm-up", "service", "tevra-bench", "account",
                            "warm-up"},
                           "x", 60s, {{"DBUS_SESSION_BUS_ADDRESS", s.keyring->bus_address()}});
  return {};
}

int run_program(const std::vector<int>& sizes) {
  std::vector<Subject> all(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    all[i].messages = sizes[i];
    if (auto ok = prepare(all[i]); !ok) {
      std::fprintf(stderr, "prefetch %d: %s\n", sizes[i], ok.error().c_str());
      return 1;
    }
  }
  // The sizes are compared, so their runs are interleaved: a busy spell of the machine weighs on all alike.
  while (Subject* next = bench::next_interleaved(all, [](const Subject& s) { return s.done.size(); })) {
    auto f = measure_prefetch(*next->dv, *next->keyring, next->messages);
    if (!f) {
      std::fprintf(stderr, "prefetch %d: %s\n", next->messages, f.error().c_str());
      return 1;
    }
    next->done.push_back(*f);
  }
  std::vector<double> medians;
  for (const auto& s : all) {
    std::vector<double> seconds, cpu;
    double slowest = 0;
    for (const auto& f : s.done) {
      seconds.push_back(f.seconds);
      cpu.push_back(f.cpu_share);
      slowest = std::max(slowest, f.slowest_ms);
    }
    medians.push_back(bench::median(seconds));
    std::printf("prefetch %6d msgs: %d bodies in %6.1f s, %5.0f bodies/s, program at %3.0f%% of a core (medians of "
                "%d runs); slowest mark-read %4.0f ms",
                s.messages, static_cast<int>(kBodies), medians.back(), kBodies / medians.back(),
                bench::median(cpu) * 100.0, s.runs, slowest);
    if (s.messages == 100000) std::printf(" (anchor: under 250 ms)%s", bench::past_anchor(slowest < 250.0));
    std::printf("\n");
    for (const auto& f : s.done) {
      std::printf("prefetch %6d msgs: run of %.1f s, mark-reads:", s.messages, f.seconds);
      for (double ms : f.mark_read_ms) std::printf(" %.0f", ms);
      std::printf(" ms\n");
    }
    std::fflush(stdout);
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    const double ratio = medians[i] / medians[0];
    const bool anchored = all[0].messages == 10000 && all[i].messages == 100000;
    std::printf("prefetch %6d msgs: %d bodies take %.2fx the time at %d%s%s\n", all[i].messages,
                static_cast<int>(kBodies), ratio, all[0].messages, anchored ? " (anchor: within 2x)" : "",
                bench::past_anchor(!anchored || ratio <= 2.0));
  }
  std::fflush(stdout);
  return 0;
}

// ---- Statements on stores filled directly ----

constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kThreeYears = 3LL * 365 * 86'400'000;
const std::string kAccount = "imap:user@example.org";
const std::string kInbox = kAccount + "|INBOX";

template <class T>
T must(StoreResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T must(sqlite::DbResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct FilledStore {
  peers::TempDir dir = peers::TempDir::create("tevra-prefetch-statements");
  MailStoreHandle store;
  std::vector<std::string> threads;  // for the mark-reads
};

// One account as the first sync and some prefetch leave it: most messages without a body yet.
std::unique_ptr<FilledStore> fill(int messages) {
  auto s = std::make_unique<FilledStore>();
  s->store = must(open_mail_store(s->dir.path()), "open");
  std::mt19937_64 rng(20260115);
  std::uniform_real_distribution<double> unit(0, 1);
  const int thread_count = messages / 3;
  {
    auto w = s->store->write();
    auto tx = must(sqlite::Transaction::begin(*w), "begin");
    must(w->exec("INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('" + kAccount +
                 "', 'user@example.org', 'imap', 0);\n"
                 "INSERT INTO mailboxes (id, account_id, path, name, role, uidvalidity, uidnext, floor_uid)\n"
                 "VALUES ('" + kInbox + "', '" + kAccount + "', 'INBOX', 'INBOX', 'inbox', 7, 900000, 1),\n"
                 "('" + kAccount + "|Archive', '" + kAccount + "', 'Archive', 'Archive', 'archive', 7, 900000, 1),\n"
                 "('" + kAccount + "|Sent', '" + kAccount + "', 'Sent', 'Sent', 'sent', 7, 900000, 1)"),
         "folders");
    auto msg = must(w->prepare("INSERT INTO messages (account_id, ext_id, thread_id, from_email, subject, date_ms,"
                               " flags, body_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
                    "msg");
    auto mem = must(w->prepare("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES (?1, ?2, ?3)"),
                    "member");
    auto body = must(w->prepare("INSERT INTO bodies (message_id, text, bytes, last_access_ms) VALUES (?1, ?2, ?3, ?4)"),
                     "body");
    auto att = must(w->prepare("INSERT INTO attachments (message_id, filename, blob_hash, stored_bytes)"
                               " VALUES (?1, 'report.pdf', ?2, ?3)"),
                    "attachment");
    for (int i = 0; i < messages; ++i) {
      const int t = static_cast<int>(rng() % static_cast<std::uint64_t>(thread_count));
      const std::int64_t date = kNow - static_cast<std::int64_t>(unit(rng) * kThreeYears);
      const bool stored = unit(rng) < 0.15;
      msg.reset();
      msg.bind_all(kAccount, "e" + std::to_string(i), "t" + std::to_string(t),
                   "s" + std::to_string(rng() % 4000) + "@mail.example", "Subject " + std::to_string(t), date,
                   std::int64_t{unit(rng) < 0.7 ? 1 : 0}, stored ? "full" : "none");
      must(msg.run(), "msg");
      const std::int64_t id = w->last_insert_rowid();
      const double r = unit(rng);
      mem.reset();
      mem.bind_all(r < 0.7 ? kInbox : kAccount + (r < 0.9 ? "|Archive" : "|Sent"), std::int64_t{i + 1}, id);
      must(mem.run(), "member");
      if (stored) {
        body.reset();
        body.bind_all(id, std::string(200, 'x'), static_cast<std::int64_t>(2000 + rng() % 60000), date);
        must(body.run(), "body");
        if (unit(rng) < 0.1) {
          char hash[65];
          std::snprintf(hash, sizeof hash, "%016llx%016llx%016llx%016llx", (unsigned long long)rng(),
                        (unsigned long long)rng(), (unsigned long long)rng(), (unsigned long long)rng());
          att.reset();
          att.bind_all(id, std::string(hash), static_cast<std::int64_t>(rng() % 2000000));
          must(att.run(), "attachment");
        }
      }
    }
    for (int t = 0; t < thread_count; ++t) must(rebuild_thread_views(*w, "t" + std::to_string(t)), "rebuild");
    for (int i = 0; i < 30; ++i)
      must(w->exec("INSERT INTO kv (key, value) VALUES ('retab_undo:" + std::to_string(i) + "', '{\"at\":" +
                   std::to_string(kNow) + "}')"),
           "kv");
    must(tx.commit(), "commit");
  }
  for (int t = 0; t < thread_count && s->threads.size() < 40; t += 97) s->threads.push_back("t" + std::to_string(t));
  // A day's operations as a user leaves them: most replayed, a few waiting for later.
  for (std::size_t i = 0; i < s->threads.size(); ++i) {
    ops::OpRequest req;
    req.thread_ids = {s->threads[i]};
    req.kind = i % 2 ? ops::OpKind::Pin : ops::OpKind::Unpin;
    must(ops::submit_op(*s->store, req, kNow - 3'600'000), "op");
  }
  auto w = s->store->write();
  must(w->exec("UPDATE ops SET state = 'done' WHERE rowid % 4 <> 0;\n"
               "UPDATE ops SET not_before_ms = " + std::to_string(kNow + 86'400'000) + " WHERE state = 'pending'"),
       "ops");
  return s;
}

struct Task {
  std::string name;
  bool flat;  // its work does not grow with the mailbox
  int runs;
  std::function<void(FilledStore&, int run)> run;
  const char* grows_with = "";  // what a statement that is not flat reads in full
};

std::vector<Task> tasks() {
  std::vector<Task> out;
  out.push_back({"prefetch refill", true, 21, [](FilledStore& s, int) {
                   auto rows = must(prefetch_candidates(*s.store, kAccount, kNow), "refill");
                   if (rows.size() != static_cast<std::size_t>(kPrefetchRefillBatch)) std::abort();
                 }});
  out.push_back({"counts", false, 21, [](FilledStore& s, int) { (void)must(compute_counts(*s.store), "counts"); },
                 "the unread threads"});
  out.push_back({"op housekeeping and claim", true, 21,
                 [](FilledStore& s, int) { (void)must(housekeep_and_claim(*s.store, kAccount, kNow), "claim"); }});
  out.push_back({"backfill batch bookkeeping", true, 21, [](FilledStore& s, int run) {
                   auto cursor = must(load_mailbox_cursor(*s.store, kInbox), "cursor");
                   if (!cursor) std::abort();
                   SelectInfo selected{.highest_modseq = std::nullopt, .uid_next = 900000, .uid_validity = 7};
                   must(save_mailbox_cursor(*s.store, kInbox, selected, 1, true, std::nullopt), "cursor save");
                   must(save_sync_state(*s.store, kAccount, "backfilling", 0.01 * run, std::nullopt), "state");
                   must(ops::resolve_pending_op_targets(*s.store), "op targets");
                 }});
  // The status pass's check of a folder (account_task_loop.cpp): its cursor and its stored count.
  out.push_back({"status pass count (inbox)", false, 21, [](FilledStore& s, int) {
                   (void)must(load_mailbox_cursor(*s.store, kInbox), "cursor");
                   auto w = s.store->write();
                   auto st = must(w->cached("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = ?1 AND uid > 0"),
                                  "count");
                   st.bind(1, kInbox);
                   (void)must(st.step(), "count");
                 },
                 "the folder's messages"});
  // Every sync pass of a folder (reconcile.cpp), also each one the watcher starts when flags change on the
  // server: the stored flags of the whole folder, to compare with the server's UIDs.
  out.push_back({"sync pass stored flags (inbox)", false, 11, [](FilledStore& s, int) {
                   auto r = s.store->read();
                   auto st = must(r->cached("SELECT mm.uid, m.flags FROM message_mailboxes mm JOIN messages m ON m.id = "
                                            "mm.message_id\nWHERE mm.mailbox_id = ?1 AND mm.uid > 0"),
                                  "flags");
                   st.bind(1, kInbox);
                   while (must(st.step(), "flags")) {
                   }
                 },
                 "the folder's messages"});
  out.push_back({"folder list", false, 21,
                 [](FilledStore& s, int) { (void)must(list_mailboxes(*s.store, kAccount), "mailboxes"); },
                 "the threads of each folder"});
  out.push_back({"disk cap check (under)", false, 11, [](FilledStore& s, int) {
                   must(s.store->write()->exec("UPDATE accounts SET disk_cap_bytes = 1099511627776"), "cap");
                   must(enforce_disk_cap(*s.store, kAccount), "check");
                 },
                 "the account's messages, to sum its bodies"});
  out.push_back({"disk cap eviction of 1 MB", false, 11, [](FilledStore& s, int) {
                   must(s.store->write()->exec(
                            "UPDATE accounts SET disk_cap_bytes =\n"
                            "(SELECT SUM(bytes) FROM bodies) + (SELECT SUM(stored_bytes) FROM attachments) - 1000000"),
                        "cap");
                   must(enforce_disk_cap(*s.store, kAccount), "evict");
                 },
                 "the stored bodies, in order of use"});
  // The command's own work: the action applied, then the counts it sends.
  out.push_back({"mark-read store work", false, 21, [](FilledStore& s, int run) {
                   ops::OpRequest req;
                   req.thread_ids = {s.threads[static_cast<std::size_t>(run) % s.threads.size()]};
                   req.kind = ops::OpKind::MarkRead;
                   (void)must(ops::submit_op(*s.store, req, kNow + 2 * 86'400'000), "mark read");
                   (void)must(compute_counts(*s.store), "counts");
                 },
                 "the unread threads, for the counts"});
  // The refill's read as it was before its index, for comparison.
  out.push_back({"prefetch refill, no index", false, 5, [](FilledStore& s, int run) {
                   if (run == 0) must(s.store->write()->exec("DROP INDEX IF EXISTS messages_no_body"), "drop");
                   (void)must(prefetch_candidates(*s.store, kAccount, kNow), "refill");
                 },
                 "the account's messages: for comparison"});
  return out;
}

double median_ms(const std::function<void(int)>& run, int runs) {
  std::vector<double> t;
  run(-1);  // warms the caches
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    run(r);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return bench::median(std::move(t));
}

int run_statements() {
  const int sizes[] = {100000, 300000};
  std::vector<std::unique_ptr<FilledStore>> stores;
  for (int n : sizes) {
    const auto t0 = Clock::now();
    stores.push_back(fill(n));
    std::fprintf(stderr, "filled %d messages in %.1f s\n", n, seconds_since(t0));
  }
  std::printf("%-30s %10s %10s %7s   %s\n", "statement median (ms)", "100k", "300k", "ratio", "anchor");
  for (const auto& task : tasks()) {
    double ms[2];
    for (int i = 0; i < 2; ++i) {
      FilledStore& s = *stores[static_cast<std::size_t>(i)];
      ms[i] = median_ms([&](int run) { task.run(s, std::max(run, 0)); }, task.runs);
    }
    const double ratio = ms[1] / ms[0];
    const std::string anchor = task.flat ? std::string("anchor: no more than 1.5x from 100k to 300k")
                                         : std::string("anchor: none, reads ") + task.grows_with;
    std::printf("%-30s %10.3f %10.3f %6.2fx   %s%s\n", task.name.c_str(), ms[0], ms[1], ratio, anchor.c_str(),
                bench::past_anchor(!task.flat || ratio <= 1.5));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool program = true, statements = true;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program") statements = false;
    else if (arg == "--statements") program = false;
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10000, 100000};
  if (program && run_program(sizes) != 0) return 1;
  if (statements && run_statements() != 0) return 1;
  return 0;
}
