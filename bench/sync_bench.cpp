// First sync speed: every header of a 10,000-message folder in a private Dovecot
// fetched and stored (ids, threading, memberships, full-text rows, thread views)
// into a fresh mail database, the way the first pass and the backfill after it
// do. Reports messages per second and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "mail/store/mail_store.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
#include "peers/async.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"
#include "dovecot_corpus.h"

namespace {

using namespace tevra;
namespace fs = std::filesystem;

constexpr int kMessages = 10000;

struct Setup {
  std::unique_ptr<peers::Dovecot> dovecot;
  std::string error;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    auto dv = bench::start_dovecot_with_corpus(kMessages);
    if (!dv) {
      out.error = dv.error();
      return out;
    }
    out.dovecot = std::move(*dv);
    return out;
  }();
  return s;
}

Result<MailStoreHandle> fresh_store(const fs::path& dir) {
  auto store = open_mail_store(dir);
  if (!store) return fail(store.error().text());
  auto w = (*store)->write();
  auto ok = w->exec(
      "INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('acc', 'alice@example.test', 'imap', 0);"
      "INSERT INTO mailboxes (id, account_id, path, name, role) VALUES ('acc|INBOX', 'acc', 'INBOX', 'INBOX', 'inbox')");
  if (!ok) return fail(ok.error().message);
  return *store;
}

void BM_first_sync_10k(benchmark::State& state) {
  Setup& s = setup();
  if (!s.dovecot) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  peers::AsyncRunner run(std::chrono::minutes(10));
  auto session = run(open_imap_session({"localhost", s.dovecot->port()},
                                       {LoginKind::Password, s.dovecot->user, s.dovecot->password}));
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto sel = run(select_mailbox(*session, "INBOX"));
  auto uids = run(search_since(*session, std::nullopt));
  if (!sel || !uids || uids->size() != kMessages) {
    state.SkipWithError("selection or search failed");
    return;
  }
  const std::vector<std::uint32_t> newest_first(uids->rbegin(), uids->rend());
  double total_ms = 0;
  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = peers::TempDir::create("tevra-sync-bench");
    auto store = fresh_store(dir.path());
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    SyncContext ctx;
    ctx.store = *store;
    ctx.account_id = "acc";
    SyncChanges changes;
    const MailboxChooser inbox = [](const HeaderRecord&) { return std::vector<std::string>{"acc|INBOX"}; };
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(fetch_and_store_headers(*session, ctx, "acc|INBOX", sel->uid_validity, newest_first, inbox,
                                         changes, 4294967295u));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(fmt_sync_error(r.error()).c_str());
      return;
    }
    auto n = (*store)->read()->query_int64("SELECT COUNT(*) FROM message_mailboxes");
    stored = n ? *n : -1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double per_run_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(stored);
  state.counters["msgs_per_s"] = kMessages / (per_run_ms / 1000.0);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run(logout(*session));
}
BENCHMARK(BM_first_sync_10k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
