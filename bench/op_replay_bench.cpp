// Operation replay speed: 1,000 queued mark-read operations (one thread each) replayed
// against a private Dovecot by the account task's operation phase (claim, resolve, UID STORE,
// outcome), beside the floor: the same UID STORE commands sent raw on one selected session.
// Goal: the replay within 2x of the floor.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "mail/host/op_executor.h"
#include "mail/ops/apply_op.h"
#include "mail/store/mail_store.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
#include "net/imap/command.h"
#include "peers/async.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/failure_log.cpp"
#include "peers/peer_port.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"
#include "support/folder_open.h"

namespace {

using namespace tevra;

// Times marking the same messages read in two ways: through the queued operations and the
// account's operation phase, and as bare IMAP commands. Both benchmarks share one Setup, built on
// first use, with a mail server and a store synced from it. Each iteration starts with reset(),
// outside the timing, which puts server and store back to unread. The benchmarks leave their rates
// in Setup, where main reads them for the closing comparison.
constexpr int kOps = 1000;

// Members are destroyed in reverse order, so the store handle goes before its folder and the
// server goes last. dir is optional because the folder is created only once the server holds its
// messages.
struct Setup {
  std::unique_ptr<peers::Dovecot> dovecot;
  std::optional<peers::TempDir> dir;
  MailStoreHandle store;
  std::string error;
  double replay_ops_per_s = 0;
  double floor_ops_per_s = 0;
};

// The number makes Subject and Message-ID unique, and there is no In-Reply-To or References header
// to link two messages. reset() depends on this: it fails unless the store holds exactly kOps
// threads.
std::string raw(int i) {
  return "From: <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Topic " + std::to_string(i) +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <m" + std::to_string(i) +
         "@x>\r\n\r\nBody\r\n";
}

Result<ImapSession> open(peers::AsyncRunner& run, peers::Dovecot& dv) {
  return run(open_imap_session({"localhost", dv.port()}, {LoginKind::Password, dv.user, dv.password}));
}

// A store holding the inbox's 1,000 messages, each its own thread.
Setup& setup() {
  static Setup s = [] {
    Setup out;
    auto dv = peers::Dovecot::start({});
    // Here and below, the comma expression first records the error text and then moves out into
    // the return value.
    if (!dv) return out.error = dv.error(), std::move(out);
    out.dovecot = std::move(*dv);
    std::vector<std::string> raws;
    for (int i = 0; i < kOps; ++i) raws.push_back(raw(i));
    if (auto r = out.dovecot->add_messages("INBOX", raws); !r) return out.error = r.error(), std::move(out);
    out.dir.emplace(peers::TempDir::create("tevra-op-bench"));
    auto store = open_mail_store(out.dir->path());
    if (!store) return out.error = store.error().text(), std::move(out);
    out.store = *store;
    if (auto ok = out.store->write()->exec(
            "INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('acc', 'alice@example.test', 'imap', 0);"
            "INSERT INTO mailboxes (id, account_id, path, name, role) VALUES ('acc|INBOX', 'acc', 'INBOX', 'INBOX', "
            "'inbox')");
        !ok)
      return out.error = ok.error().message, std::move(out);
    peers::AsyncRunner run(std::chrono::minutes(5));
    auto session = open(run, *out.dovecot);
    if (!session) return out.error = session.error(), std::move(out);
    auto sel = run(select_mailbox(*session, "INBOX"));
    auto uids = run(search_since(*session, std::nullopt));
    if (!sel || !uids) return out.error = "select or search failed", std::move(out);
    SyncContext ctx;
    ctx.store = out.store;
    ctx.account_id = "acc";
    SyncChanges changes;
    // Puts each fetched message into the mailbox row inserted above; the id must match that row
    // and the one given to the fetch.
    const MailboxChooser inbox = [](const HeaderRecord&) { return std::vector<std::string>{"acc|INBOX"}; };
    auto stored = run(fetch_and_store_headers(*session, ctx, "acc|INBOX", sel->uid_validity, *uids, inbox, changes,
                                              4294967295u));
    if (!stored) return out.error = fmt_sync_error(stored.error()), std::move(out);
    (void)out.store->write()->exec("UPDATE mailboxes SET uidvalidity = " + std::to_string(sel->uid_validity));
    run(logout(*session));
    return out;
  }();
  return s;
}

// Returns the first column of every row. A failed prepare or step gives nullopt, while a query
// without rows gives an empty list, so callers can tell the two apart.
std::optional<std::vector<std::string>> texts(MailStore& store, const std::string& sql) {
  auto r = store.read();
  auto st = r->cached(sql);
  if (!st) return std::nullopt;
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) return out;
    out.push_back(st->text(0));
  }
}

// Every message unread again on the server; the store's rows pending and due.
bool reset(Setup& s, bool queue) {
  // Without this, a second iteration would set a flag the server already holds, and the STORE
  // would change nothing.
  if (!s.dovecot->doveadm({"flags", "remove", "-u", s.dovecot->user, "\\Seen", "mailbox", "INBOX", "ALL"})) return false;
  // Old operations must go too: the replay benchmark counts all done rows, so leftovers would make
  // 2,000 in its second iteration instead of kOps.
  if (!s.store->write()->exec("DELETE FROM ops; UPDATE messages SET flags = 0")) return false;
  if (!queue) return true;
  auto threads = texts(*s.store, "SELECT thread_id FROM messages GROUP BY thread_id ORDER BY MIN(id)");
  if (!threads || threads->size() != static_cast<std::size_t>(kOps)) return false;
  for (const auto& t : *threads) {
    // One operation per thread, not one for all of them, so the queue holds the kOps rows that the
    // replay benchmark later expects as done.
    auto r = ops::submit_op(*s.store, ops::OpRequest{std::nullopt, {t}, std::nullopt, false, ops::OpKind::MarkRead}, 0);
    if (!r) return false;
  }
  return true;
}

void BM_replay_1000_queued_ops(benchmark::State& state) {
  Setup& s = setup();
  if (!s.store) return state.SkipWithError(s.error.c_str());
  peers::AsyncRunner run(std::chrono::minutes(5));
  auto session = open(run, *s.dovecot);
  if (!session) return state.SkipWithError(session.error().c_str());
  AccountTaskInputs inputs;
  auto context = std::make_shared<AccountContext>();
  context->account_id = "acc";
  context->store = s.store;
  const WorkPhase phase = operation_executor();
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset(s, true)) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    // This clock covers the phase alone; the library's own timing also includes the check of the
    // ops table below.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(phase(*session, AccountWork{inputs, nullptr, context}));
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) return state.SkipWithError(r.error().c_str());
    // A phase that returns without an error may still have left operations unfinished, which would
    // make the rate look better than it is.
    auto done = s.store->read()->query_int64("SELECT COUNT(*) FROM ops WHERE state = 'done'");
    if (!done || *done != kOps) return state.SkipWithError("not every operation ended done");
  }
  // Operations over all iterations divided by their summed time: three iterations taking 6 s
  // together give 3,000 / 6 = 500 ops/s.
  s.replay_ops_per_s = kOps * static_cast<double>(state.iterations()) / total_s;
  state.counters["ops_per_s"] = s.replay_ops_per_s;
  run(logout(*session));
}
BENCHMARK(BM_replay_1000_queued_ops)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_raw_imap_floor(benchmark::State& state) {
  Setup& s = setup();
  if (!s.store) return state.SkipWithError(s.error.c_str());
  peers::AsyncRunner run(std::chrono::minutes(5));
  auto session = open(run, *s.dovecot);
  if (!session) return state.SkipWithError(session.error().c_str());
  // Read once for all iterations, since reset() changes flags and operations but leaves the
  // messages and their UIDs in place.
  auto uids = texts(*s.store, "SELECT uid FROM message_mailboxes ORDER BY uid");
  if (!uids) return state.SkipWithError("no uids");
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset(s, false)) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // The SELECT is inside the measured time. With 1,000 UIDs an iteration is 1,001 commands, each
    // awaited before the next is sent.
    if (!run(select_mailbox(*session, "INBOX"))) return state.SkipWithError("select failed");
    for (const auto& uid : *uids) {
      imap::Command c("UID");
      // The SILENT form asks the server not to report the new flags back for each message.
      c.atom("STORE").atom(uid).atom("+FLAGS.SILENT").atom("(\\Seen)");
      if (!run(run_command(*session, c))) return state.SkipWithError("store failed");
    }
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  s.floor_ops_per_s = kOps * static_cast<double>(state.iterations()) / total_s;
  state.counters["ops_per_s"] = s.floor_ops_per_s;
  run(logout(*session));
}
BENCHMARK(BM_raw_imap_floor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Setup& s = setup();
  // A rate stays 0 when its benchmark was filtered out or stopped early, so the comparison needs
  // both. The ratio is above 1 when the replay is slower: a floor of 1,200 ops/s against a replay
  // of 800 prints 1.50x.
  if (s.replay_ops_per_s > 0 && s.floor_ops_per_s > 0)
    std::printf("operation replay: %.0f ops/s   raw IMAP floor: %.0f ops/s   floor/replay %.2fx   (goal: <= 2x)\n",
                s.replay_ops_per_s, s.floor_ops_per_s, s.floor_ops_per_s / s.replay_ops_per_s);
  return 0;
}
