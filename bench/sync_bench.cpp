// First sync speed in process: every header of a generated folder in a private Dovecot fetched and stored
// (ids, threading, memberships, full-text rows, thread views) into a fresh mail database, in the first pass's
// and the backfill's chunks, newest first. Sizes from the command line (default 10000 and 100000).
// Prints, per size, the median of three runs beside the raw header-fetch floor of the same run, the median CPU
// time per message (until the checkpoint thread has copied the run's log back), and the peak resident memory, with the bytes the process wrote beside the database's size
// and how often the log was copied back (by the checkpoint thread, by the writer itself); then the anchors:
// within 4x of the floor, CPU per message at the largest size no more than 1.3x that at the smallest, peak
// memory under 100 MB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dovecot_corpus.h"
#include "mail/store/mail_store.h"
#include "mail/store/store_services.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
#include "peers/async.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"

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

Result<Figures> measure(int messages, int runs) {
  Figures f;
  f.messages = messages;
  auto dv = bench::start_dovecot_with_corpus(messages);
  if (!dv) return fail(dv.error());
  peers::AsyncRunner run(std::chrono::minutes(30));
  auto session = run(open_imap_session({"localhost", (*dv)->port()},
                                       {LoginKind::Password, (*dv)->user, (*dv)->password}));
  if (!session) return fail(session.error());
  f.floor_ms = TRY(bench::header_fetch_floor_ms(**dv, header_fetch_items(session->caps)));
  auto sel = run(select_mailbox(*session, "INBOX"));
  auto uids = run(search_since(*session, std::nullopt));
  if (!sel || !uids || uids->size() != static_cast<std::size_t>(messages)) return fail("selection or search failed");
  const std::vector<std::uint32_t> newest_first(uids->rbegin(), uids->rend());
  std::vector<double> wall, cpu;
  bench::reset_peak_rss();
  for (int i = 0; i < runs; ++i) {
    auto dir = peers::TempDir::create("tevra-sync-bench");
    MailStoreHandle store = TRY(fresh_store(dir.path()));
    SyncContext ctx;
    ctx.store = store;
    ctx.account_id = "acc";
    SyncChanges changes;
    const MailboxChooser inbox = [](const HeaderRecord&) { return std::vector<std::string>{"acc|INBOX"}; };
    const double c0 = cpu_seconds();
    const double w0 = written_mb();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(fetch_and_store_headers(*session, ctx, "acc|INBOX", sel->uid_validity, newest_first, inbox, changes,
                                         4294967295u));
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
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
    cpu.push_back((cpu_seconds() - c0) * 1000.0 / messages);
    auto n = store->read()->query_int64("SELECT COUNT(*) FROM message_mailboxes");
    if (!n || *n != messages) return fail("stored " + std::to_string(n ? *n : -1) + " messages");
    if (i == runs - 1) {
      if (WalCheckpointer* c = store_checkpointer(*store)) {
        f.rounds = c->rounds();
        f.writer_copies = c->writer_copies();
      }
      f.written_mb = written_mb() - w0;
      auto pages = store->read()->query_int64("PRAGMA page_count");
      auto page = store->read()->query_int64("PRAGMA page_size");
      if (pages && page) f.db_mb = static_cast<double>(*pages * *page) / 1e6;
    }
  }
  f.peak_mb = bench::peak_rss_mb();
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  f.sync_ms = wall[wall.size() / 2];
  f.cpu_ms_per_msg = cpu[cpu.size() / 2];
  (void)run(logout(*session));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  std::vector<Figures> all;
  for (int n : sizes) {
    auto f = measure(n, 3);
    if (!f) {
      std::fprintf(stderr, "sync_bench %d: %s\n", n, f.error().c_str());
      return 1;
    }
    all.push_back(*f);
    const double ratio = f->sync_ms / f->floor_ms;
    std::printf("first sync %6d msgs: %8.0f ms  floor %7.0f ms  ratio %5.2fx (anchor <= 4x)%s  cpu %.3f ms/msg  "
                "peak %.0f MB (anchor < 100 MB)%s\n",
                f->messages, f->sync_ms, f->floor_ms, ratio, bench::past_anchor(ratio <= 4.0), f->cpu_ms_per_msg,
                f->peak_mb, bench::past_anchor(f->peak_mb < 100.0));
    std::printf("first sync %6d msgs: written %.0f MB for a %.0f MB database (%.1fx); log copied back %llu times by "
                "the checkpoint thread, %llu by the writer\n",
                f->messages, f->written_mb, f->db_mb, f->db_mb > 0 ? f->written_mb / f->db_mb : 0.0,
                static_cast<unsigned long long>(f->rounds), static_cast<unsigned long long>(f->writer_copies));
    std::fflush(stdout);
  }
  if (all.size() >= 2) {
    const double growth = all.back().cpu_ms_per_msg / all.front().cpu_ms_per_msg;
    std::printf("cpu per message %d vs %d: %.2fx (anchor <= 1.3x)%s\n", all.back().messages, all.front().messages,
                growth, bench::past_anchor(growth <= 1.3));
  }
  return 0;
}
