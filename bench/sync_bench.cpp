// First sync speed in process: every header of a generated folder in a private Dovecot fetched and stored
// (ids, threading, memberships, full-text rows, thread views) into a fresh mail database, in the first pass's
// and the backfill's chunks, newest first. Sizes from the command line (default 10000 and 100000).
// Prints, per size, the median of several runs (bench::first_sync_runs) beside the median of the raw
// header-fetch floors taken right before each of them, the median CPU time per message (until the checkpoint
// thread has copied the run's log back) and the peak resident memory; then the bytes the process wrote
// beside the database's size, and how often the log was copied back (by the checkpoint thread, by the writer
// itself). The anchors: within 4x of the floor, CPU per message at the largest size no more than 1.3x that
// at the smallest, peak memory under 100 MB.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dovecot_corpus.h"
#include "mail/store/mail_store.h"
#include "mail/store/store_services.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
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

Result<MailStoreHandle> fresh_store(const std::filesystem::path& dir) {
  auto store = open_mail_store(dir);
  if (!store) return fail(store.error().text());
  auto w = (*store)->write();
  auto ok = w->exec(
      "INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('acc', 'alice@example.test', 'imap', 0);"
      "INSERT INTO mailboxes (id, account_id, path, name, role) VALUES ('acc|INBOX', 'acc', 'INBOX', 'INBOX', 'inbox')");
  if (!ok) return fail(ok.error().message);
  return *store;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes this process has handed to write() so far.
double written_mb() {
  std::ifstream in("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return static_cast<double>(value) / 1e6;
  return 0;
}

struct Figures {
  int messages = 0;
  double floor_ms = 0, sync_ms = 0, cpu_ms_per_msg = 0, peak_mb = 0, written_mb = 0, db_mb = 0;
  std::uint64_t rounds = 0, writer_copies = 0;
};

// One size's server, its session with INBOX selected, and what its runs gave so far.
struct Subject {
  int messages = 0;
  int runs = 0;
  std::unique_ptr<peers::Dovecot> dv;
  std::optional<ImapSession> session;
  std::uint32_t uid_validity = 0;
  std::vector<std::uint32_t> newest_first;
  std::vector<double> floor, wall, cpu;
  Figures f;
};

Status prepare(peers::AsyncRunner& run, Subject& s) {
  s.f.messages = s.messages;
  s.runs = bench::first_sync_runs(s.messages);
  auto dv = bench::start_dovecot_with_corpus(s.messages);
  if (!dv) return fail(dv.error());
  s.dv = std::move(*dv);
  auto session = run(open_imap_session({"localhost", s.dv->port()}, {LoginKind::Password, s.dv->user, s.dv->password}));
  if (!session) return fail(session.error());
  s.session.emplace(std::move(*session));
  // One fetch first, so the server's own cache is as warm for every floor and sync measured after it.
  (void)TRY(bench::header_fetch_floor_ms(*s.dv, header_fetch_items(s.session->caps), 1));
  auto sel = run(select_mailbox(*s.session, "INBOX"));
  auto uids = run(search_since(*s.session, std::nullopt));
  if (!sel || !uids || uids->size() != static_cast<std::size_t>(s.messages)) return fail("selection or search failed");
  s.uid_validity = sel->uid_validity;
  s.newest_first.assign(uids->rbegin(), uids->rend());
  return {};
}

// The floor, then one first sync into a fresh store. The last run of a size also gives the bytes written,
// the database's size and the copy-back counts.
Status run_once(peers::AsyncRunner& run, Subject& s) {
  s.floor.push_back(TRY(bench::header_fetch_floor_ms(*s.dv, header_fetch_items(s.session->caps), 1)));
  auto dir = peers::TempDir::create("tevra-sync-bench");
  MailStoreHandle store = TRY(fresh_store(dir.path()));
  SyncContext ctx;
  ctx.store = store;
  ctx.account_id = "acc";
  SyncChanges changes;
  const MailboxChooser inbox = [](const HeaderRecord&) { return std::vector<std::string>{"acc|INBOX"}; };
  // Hands the heap a larger run left behind back to the system, so this run's peak is its own.
  ::malloc_trim(0);
  bench::reset_peak_rss();
  const double c0 = cpu_seconds();
  const double w0 = written_mb();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(fetch_and_store_headers(*s.session, ctx, "acc|INBOX", s.uid_validity, s.newest_first, inbox, changes,
                                       4294967295u));
  s.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  if (!r) return fail(fmt_sync_error(r.error()));
  // The CPU figure includes copying the sync's log back, which the checkpoint thread finishes once the store
  // is idle: otherwise a small sync would leave most of that work out and a large one only its last part.
  const auto wal = dir.path() / "mail.db-wal";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::filesystem::file_size(wal, ec) != 0 && !ec && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ec && std::filesystem::file_size(wal, ec) != 0) {
    WalCheckpointer* c = store_checkpointer(*store);
    return fail("the log was not copied back within 60 s: " + std::to_string(std::filesystem::file_size(wal, ec)) +
                " bytes, rounds " + std::to_string(c ? c->rounds() : 0));
  }
  s.cpu.push_back((cpu_seconds() - c0) * 1000.0 / s.messages);
  s.f.peak_mb = std::max(s.f.peak_mb, bench::peak_rss_mb());
  auto n = store->read()->query_int64("SELECT COUNT(*) FROM message_mailboxes");
  if (!n || *n != s.messages) return fail("stored " + std::to_string(n ? *n : -1) + " messages");
  if (static_cast<int>(s.cpu.size()) == s.runs) {
    // The round that emptied the file counts itself just after it returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (WalCheckpointer* c = store_checkpointer(*store)) {
      s.f.rounds = c->rounds();
      s.f.writer_copies = c->writer_copies();
    }
    s.f.written_mb = written_mb() - w0;
    auto pages = store->read()->query_int64("PRAGMA page_count");
    auto page = store->read()->query_int64("PRAGMA page_size");
    if (pages && page) s.f.db_mb = static_cast<double>(*pages * *page) / 1e6;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  peers::AsyncRunner run(std::chrono::minutes(30));
  std::vector<Subject> all(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    all[i].messages = sizes[i];
    if (auto ok = prepare(run, all[i]); !ok) {
      std::fprintf(stderr, "sync_bench %d: %s\n", sizes[i], ok.error().c_str());
      return 1;
    }
  }
  // The growth figure compares the sizes, so their runs are interleaved.
  while (Subject* next = bench::next_interleaved(all, [](const Subject& s) { return s.cpu.size(); })) {
    if (auto ok = run_once(run, *next); !ok) {
      std::fprintf(stderr, "sync_bench %d: %s\n", next->messages, ok.error().c_str());
      return 1;
    }
  }
  for (auto& s : all) {
    Figures& f = s.f;
    f.floor_ms = bench::median(s.floor);
    f.sync_ms = bench::median(s.wall);
    f.cpu_ms_per_msg = bench::median(s.cpu);
    (void)run(logout(*s.session));
    const double ratio = f.sync_ms / f.floor_ms;
    std::printf("first sync %6d msgs: %8.0f ms  floor %7.0f ms  ratio %5.2fx (anchor <= 4x)%s  cpu %.3f ms/msg  "
                "peak %.0f MB (anchor < 100 MB)%s\n",
                f.messages, f.sync_ms, f.floor_ms, ratio, bench::past_anchor(ratio <= 4.0), f.cpu_ms_per_msg,
                f.peak_mb, bench::past_anchor(f.peak_mb < 100.0));
    std::printf("first sync %6d msgs: written %.0f MB for a %.0f MB database (%.1fx); log copied back %llu times by "
                "the checkpoint thread, %llu by the writer\n",
                f.messages, f.written_mb, f.db_mb, f.db_mb > 0 ? f.written_mb / f.db_mb : 0.0,
                static_cast<unsigned long long>(f.rounds), static_cast<unsigned long long>(f.writer_copies));
    std::printf("first sync %6d msgs: cpu ms/msg by run, in order:", f.messages);
    for (double c : s.cpu) std::printf(" %.3f", c);
    std::printf("\n");
    std::fflush(stdout);
  }
  if (all.size() >= 2) {
    const double growth = all.back().f.cpu_ms_per_msg / all.front().f.cpu_ms_per_msg;
    std::printf("cpu per message %d vs %d: %.2fx (anchor <= 1.3x)%s\n", all.back().messages, all.front().messages,
                growth, bench::past_anchor(growth <= 1.3));
  }
  return 0;
}
