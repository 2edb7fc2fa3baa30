// Mail database benchmarks on a seeded store of realistic size: 100,000
// messages in 30,000 threads over 3 accounts. Reports medians of the first
// unified inbox page, a deep keyset page, grouped unread counts, full-text
// matches of a common and a rare word, and the storage statistics. The query
// plans of the list statements are printed first, to show they walk indexes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mail/host/host_state.h"
#include "mail/store/list_query.h"
#include "mail/store/mail_store.h"
#include "mail/store/storage_commands.h"
#include "mail/store/thread_row.h"
#include "mail/store/thread_views.h"

namespace {

using namespace tevra;

constexpr int kAccounts = 3;
constexpr int kThreads = 30000;
constexpr int kMessages = 100000;
constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kThreeYears = 3LL * 365 * 24 * 3600 * 1000;

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) {
    if constexpr (std::is_same_v<E, MailStoreError>) {
      std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    } else if constexpr (std::is_same_v<E, sqlite::Error>) {
      std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", what, std::string(r.error()).c_str());
    }
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Corpus {
  std::filesystem::path dir;
  MailStoreHandle store;
  MailHostState host;
  ListCursor deep_cursor;
  ~Corpus() {
    host.engine.lock_ignoring_poison()->reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Word frequencies follow a Zipf law, as in real mail text; "meeting" is
// among the most common words and "zygote" appears in a handful of messages.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words = {"meeting", "please", "thanks", "report", "update", "project", "today",
                                    "review", "invoice", "team",    "schedule", "call",   "budget", "draft"};
  for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i) + "x");
  return words;
}

void build(Corpus& c) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tevra-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  c.dir = tmpl;
  c.store = must(open_mail_store(c.dir / "mail" / "bench"), "open");
  std::mt19937_64 rng(20261214);
  const auto words = vocabulary();
  std::vector<double> weights;
  for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[word(rng)];
    return s;
  };
  std::uniform_real_distribution<double> unit(0, 1);

  auto w = c.store->write();
  auto tx = must(sqlite::Transaction::begin(*w), "begin");
  const char* roles[] = {"inbox", "archive", "sent", "trash", "spam", "custom", "custom"};
  const char* paths[] = {"INBOX", "Archive", "Sent", "Trash", "Spam", "Work", "Travel"};
  for (int a = 0; a < kAccounts; ++a) {
    const std::string id = "imap:user" + std::to_string(a) + "@example.org";
    auto st = must(w->prepare("INSERT INTO accounts (id, address, provider, created_at_ms) VALUES (?1, ?2, 'imap', ?3)"), "acc");
    st.bind_all(id, "user" + std::to_string(a) + "@example.org", static_cast<std::int64_t>(a));
    must(st.run(), "acc");
    for (int m = 0; m < 7; ++m) {
      auto mb = must(w->prepare("INSERT INTO mailboxes (id, account_id, path, name, role) VALUES (?1, ?2, ?3, ?3, ?4)"), "mb");
      mb.bind_all(id + "|" + paths[m], id, paths[m], roles[m]);
      must(mb.run(), "mb");
    }
  }
  // Thread sizes: every thread has one message; the rest go to threads drawn
  // with a heavy tail, so a few conversations are long.
  std::vector<int> sizes(kThreads, 1);
  std::vector<double> tw;
  for (int t = 0; t < kThreads; ++t) tw.push_back(1.0 / std::pow(t + 1, 0.6));
  std::discrete_distribution<int> pick_thread(tw.begin(), tw.end());
  for (int i = kThreads; i < kMessages; ++i) ++sizes[pick_thread(rng)];

  auto ins = must(w->prepare(
      "INSERT INTO messages (account_id, ext_id, thread_id, from_name, from_email, subject, snippet, date_ms, flags,"
      " has_attachments, tab, body_state, internal_date_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?8)"), "msg");
  auto mem = must(w->prepare("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES (?1, ?2, ?3)"), "mm");
  auto fts = must(w->prepare("INSERT INTO messages_fts (rowid, subject, from_t, to_t, body, attachments) VALUES (?1, ?2, ?3, '', ?4, ?5)"), "fts");
  auto body = must(w->prepare("INSERT INTO bodies (message_id, text, bytes, last_access_ms) VALUES (?1, ?2, ?3, ?4)"), "body");
  auto att = must(w->prepare("INSERT INTO attachments (message_id, filename, blob_hash, stored_bytes) VALUES (?1, ?2, ?3, ?4)"), "att");
  std::int64_t uid = 1, ext = 1;
  for (int t = 0; t < kThreads; ++t) {
    const int a = t % kAccounts;
    const std::string account = "imap:user" + std::to_string(a) + "@example.org";
    const std::string thread = "th-" + std::to_string(t);
    const double r = unit(rng);
    const char* tab = r < 0.55 ? nullptr : r < 0.75 ? "newsletters" : r < 0.92 ? "notifications" : r < 0.96 ? "personal" : "custom:work";
    const int home = r < 0.7 ? 0 : r < 0.9 ? 1 : (r < 0.95 ? 5 : 6);
    std::int64_t date = kNow - static_cast<std::int64_t>(unit(rng) * kThreeYears);
    const std::string subject = sentence(4);
    for (int k = 0; k < sizes[t]; ++k) {
      date += static_cast<std::int64_t>(unit(rng) * 86400000.0);
      const bool mine = k % 2 == 1 && unit(rng) < 0.5;
      const std::string from = mine ? "user" + std::to_string(a) + "@example.org" : "s" + std::to_string(rng() % 4000) + "@mail.example";
      const std::string text = sentence(40);
      const bool recent = kNow - date < 30LL * 86400000;
      const std::int64_t flags = (!recent || unit(rng) < 0.6) ? 1 : 0;
      const bool with_att = unit(rng) < 0.1;
      ins.reset();
      ins.bind_all(account, std::to_string(ext++), thread, "Sender", from, k ? "Re: " + subject : subject,
                   text.substr(0, 120), date, flags, with_att, tab ? std::optional<std::string>(tab) : std::nullopt,
                   unit(rng) < 0.3 ? "full" : "none");
      must(ins.run(), "msg");
      const std::int64_t id = w->last_insert_rowid();
      const int box = mine ? 2 : home;
      mem.reset();
      mem.bind_all(account + "|" + paths[box], uid++, id);
      must(mem.run(), "mm");
      fts.reset();
      fts.bind_all(id, k ? "Re: " + subject : subject, "Sender " + from, text, with_att ? "report.pdf" : "");
      must(fts.run(), "fts");
      if (unit(rng) < 0.3) {
        body.reset();
        body.bind_all(id, text, static_cast<std::int64_t>(2000 + rng() % 60000), date);
        must(body.run(), "body");
      }
      if (with_att) {
        char hash[65];
        std::snprintf(hash, sizeof hash, "%016llx%016llx%016llx%016llx", (unsigned long long)rng(),
                      (unsigned long long)rng(), (unsigned long long)rng(), (unsigned long long)rng());
        att.reset();
        att.bind_all(id, "report.pdf", std::string(hash), static_cast<std::int64_t>(rng() % 2000000));
        must(att.run(), "att");
      }
    }
    if (unit(rng) < 0.005 || unit(rng) < 0.01) {
      auto st = must(w->prepare("INSERT INTO threads (id, account_id, pinned, snoozed_until_ms) VALUES (?1, ?2, ?3, ?4)"), "thr");
      const bool pin = unit(rng) < 0.5;
      st.bind_all(thread, account, pin, pin ? std::nullopt : std::optional<std::int64_t>(kNow + 86400000));
      must(st.run(), "thr");
    }
  }
  // The zygote: a rare word in a few messages only.
  must(w->exec("INSERT INTO messages_fts (rowid, subject, from_t, to_t, body, attachments) "
               "SELECT id, 'x', 'y', '', 'zygote notes', '' FROM messages WHERE id % 20000 = 7"), "rare");
  for (int t = 0; t < kThreads; ++t) must(rebuild_thread_views(*w, "th-" + std::to_string(t)), "rebuild");
  must(tx.commit(), "commit");
  must(w->exec("ANALYZE"), "analyze");
}

Corpus& corpus() {
  static Corpus* c = [] {
    auto* x = new Corpus;
    build(*x);
    install_mail_engine(x->host, std::make_shared<MailEngine>(MailEngine{"bench", x->store->folder, x->store}));
    auto r = x->store->read();
    auto st = must(r->prepare("SELECT last_date_ms, thread_id FROM thread_views WHERE role = 'inbox' AND pinned = 0 "
                              "ORDER BY last_date_ms DESC, thread_id DESC LIMIT 1 OFFSET 10000"), "deep");
    if (!must(st.step(), "deep")) std::abort();
    x->deep_cursor = ListCursor{st.int64(0), st.text(1)};
    return x;
  }();
  return *c;
}

void print_plan(const std::string& sql, const std::vector<std::string>& text_params) {
  auto r = corpus().store->read();
  auto st = must(r->prepare("EXPLAIN QUERY PLAN " + sql), "plan");
  for (std::size_t i = 0; i < text_params.size(); ++i) st.bind(static_cast<int>(i + 1), text_params[i]);
  std::fprintf(stderr, "plan of: %s\n", sql.substr(0, 160).c_str());
  while (must(st.step(), "plan")) std::fprintf(stderr, "  %s\n", st.text(3).c_str());
}

void print_plans() {
  const std::string cols(THREAD_ROW_COLUMNS);
  print_plan("SELECT DISTINCT " + cols + " FROM thread_views INDEXED BY tv_pinned WHERE pinned = 1 AND role = ? "
             "ORDER BY last_date_ms DESC, thread_id DESC LIMIT 500", {"inbox"});
  print_plan("SELECT DISTINCT " + cols + " FROM thread_views WHERE role = ? AND pinned = 0 "
             "ORDER BY last_date_ms DESC, thread_id DESC LIMIT 50", {"inbox"});
  print_plan("SELECT DISTINCT " + cols + " FROM thread_views WHERE role = ? AND tab = ? AND pinned = 0 AND "
             "(last_date_ms, thread_id) < (?, ?) ORDER BY last_date_ms DESC, thread_id DESC LIMIT 50",
             {"inbox", "newsletters"});
  print_plan("SELECT DISTINCT " + cols + " FROM thread_views WHERE mailbox_id = ? AND pinned = 0 AND "
             "(last_date_ms, thread_id) < (?, ?) ORDER BY last_date_ms DESC, thread_id DESC LIMIT 50",
             {"imap:user0@example.org|INBOX"});
}

ListIn inbox_page(std::optional<ListCursor> after) {
  return ListIn{.view = {.kind = ViewIn::Kind::Unified, .role = MailboxRole::Inbox}, .after = std::move(after), .limit = 50};
}

void BM_UnifiedInboxFirstPage(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    auto page = must(list_threads_query(inbox_page(std::nullopt), c.host, kNow), "page");
    benchmark::DoNotOptimize(page.rows.data());
  }
}

void BM_DeepKeysetPage(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    auto page = must(list_threads_query(inbox_page(c.deep_cursor), c.host, kNow), "page");
    if (page.rows.size() != 50) std::abort();
    benchmark::DoNotOptimize(page.rows.data());
  }
}

// Unread threads per mailbox, tab and role, as the badge counts read them.
void BM_GroupedUnreadCounts(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    auto r = c.store->read();
    auto st = must(r->cached("SELECT mailbox_id, tab, role, COUNT(*) FROM thread_views INDEXED BY tv_unread "
                             "WHERE unread_count > 0 GROUP BY mailbox_id, tab, role"), "counts");
    std::int64_t total = 0;
    while (must(st.step(), "counts")) total += st.int64(3);
    benchmark::DoNotOptimize(total);
  }
}

void fts_match(benchmark::State& state, const char* word) {
  auto& c = corpus();
  const std::string term = *fts_prefix_term(std::nullopt, word);
  std::int64_t found = 0;
  for (auto _ : state) {
    auto r = c.store->read();
    auto st = must(r->cached("SELECT m.thread_id FROM messages_fts f JOIN messages m ON m.id = f.rowid "
                             "WHERE messages_fts MATCH ?1 AND (m.flags & 16) = 0 ORDER BY m.date_ms DESC LIMIT 50"), "fts");
    st.bind(1, term);
    found = 0;
    while (must(st.step(), "fts")) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(found);
}

void BM_FtsCommonWord(benchmark::State& state) { fts_match(state, "meeting"); }
void BM_FtsRareWord(benchmark::State& state) { fts_match(state, "zygote"); }

void BM_StorageStats(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    auto stats = must(mail_storage_stats(*c.store), "stats");
    benchmark::DoNotOptimize(stats.accounts.data());
  }
}

#define TEVRA_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)
TEVRA_BENCH(BM_UnifiedInboxFirstPage);
TEVRA_BENCH(BM_DeepKeysetPage);
TEVRA_BENCH(BM_GroupedUnreadCounts);
TEVRA_BENCH(BM_FtsCommonWord);
TEVRA_BENCH(BM_FtsRareWord);
TEVRA_BENCH(BM_StorageStats);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_plans();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &corpus();
  return 0;
}
