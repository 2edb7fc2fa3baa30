// Mail database benchmarks on seeded stores of 10,000 and 100,000 messages
// (threads a third of that, over 3 accounts). Times what the program runs: the
// first unified inbox page and a deep keyset page (list_threads_query), the
// counts (compute_counts), the storage statistics, and mail_search's own
// statements through search_threads for a common word, a rare word, a sender,
// unread mail and a date range. Prints the median of each at both sizes, their
// ratio, and the anchors: every search under 5 ms at 100k and no more than
// 1.5x its time at 10k; list and counts flat. With --plans, the plans of the
// list and search statements come first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mail/host/host_state.h"
#include "mail/ops/search.h"
#include "mail/store/list_query.h"
#include "mail/store/mail_store.h"
#include "mail/store/storage_commands.h"
#include "mail/store/thread_row.h"
#include "mail/store/thread_views.h"
#include "mail/sync/counts.h"

namespace {

using namespace tevra;

constexpr int kAccounts = 3;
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

void build(Corpus& c, int messages) {
  const int kMessages = messages;
  const int kThreads = messages * 3 / 10;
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
      // A rare word: in five messages whatever the size of the store.
      const std::string text = sentence(40) + (ext % (kMessages / 5) == 7 ? " zygote" : "");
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
    // A few pinned and snoozed threads, the same number at every size, as a user keeps them.
    if (t % (kThreads / 40) == 0) {
      auto st = must(w->prepare("INSERT INTO threads (id, account_id, pinned, snoozed_until_ms) VALUES (?1, ?2, ?3, ?4)"), "thr");
      const bool pin = t % (kThreads / 20) == 0;
      st.bind_all(thread, account, pin, pin ? std::nullopt : std::optional<std::int64_t>(kNow + 86400000));
      must(st.run(), "thr");
    }
  }
  for (int t = 0; t < kThreads; ++t) must(rebuild_thread_views(*w, "th-" + std::to_string(t)), "rebuild");
  // No ANALYZE: the program never gathers statistics, so its stores have none.
  // With them, the full-text index's own page lookups are planned anew at
  // every seek, which no user's store shows.
  must(tx.commit(), "commit");
}

std::unique_ptr<Corpus> make_corpus(int messages) {
  auto x = std::make_unique<Corpus>();
  build(*x, messages);
  install_mail_engine(x->host, std::make_shared<MailEngine>(MailEngine{"bench", x->store->folder, x->store}));
  auto r = x->store->read();
  auto st = must(r->prepare("SELECT last_date_ms, thread_id FROM thread_views WHERE role = 'inbox' AND pinned = 0 "
                            "ORDER BY last_date_ms DESC, thread_id DESC LIMIT 1 OFFSET ?1"), "deep");
  st.bind(1, static_cast<std::int64_t>(messages / 10));
  if (!must(st.step(), "deep")) std::abort();
  x->deep_cursor = ListCursor{st.int64(0), st.text(1)};
  return x;
}

void print_plan(Corpus& c, const std::string& sql, const std::vector<ops::SqlValue>& params) {
  auto r = c.store->read();
  auto st = must(r->prepare("EXPLAIN QUERY PLAN " + sql), "plan");
  for (std::size_t i = 0; i < params.size(); ++i)
    std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
  std::printf("plan of: %s\n", sql.substr(0, 200).c_str());
  while (must(st.step(), "plan")) std::printf("  %s\n", st.text(3).c_str());
}

ListIn inbox_page(std::optional<ListCursor> after) {
  return ListIn{.view = {.kind = ViewIn::Kind::Unified, .role = MailboxRole::Inbox}, .after = std::move(after), .limit = 50};
}

struct Search {
  const char* name;
  SearchQuery query;
};

std::vector<Search> searches() {
  auto q = [](auto fill) {
    SearchQuery s;
    s.limit = 50;
    fill(s);
    return s;
  };
  return {
      {"search common word", q([](SearchQuery& s) { s.words = {"meeting"}; })},
      {"search rare word", q([](SearchQuery& s) { s.words = {"zygote"}; })},
      {"search from:", q([](SearchQuery& s) { s.from = {"s123"}; })},
      {"search is:unread", q([](SearchQuery& s) { s.is_unread = true; })},
      {"search date range", q([](SearchQuery& s) {
         s.after_ms = kNow - 400LL * 86'400'000;
         s.before_ms = kNow - 370LL * 86'400'000;
       })},
  };
}

void print_plans(Corpus& c) {
  for (const auto& s : searches()) {
    auto plan = ops::search_plan(s.query, ops::MatchCount::Many);
    std::printf("%s, from the dates:\n", s.name);
    print_plan(c, plan.sql, plan.values);
    if (!plan.match.empty()) {
      plan = ops::search_plan(s.query, ops::MatchCount::Few);
      std::printf("%s, from the matches:\n", s.name);
      print_plan(c, plan.sql, plan.values);
      plan = ops::search_plan(s.query, ops::MatchCount::ManyProbed);
      std::printf("%s, from the dates asking the index per new thread:\n", s.name);
      print_plan(c, plan.sql, plan.values);
    }
  }
  const auto list = paged_list_sql(inbox_page(ListCursor{0, ""}), 50);
  std::vector<ops::SqlValue> params(list.params.begin(), list.params.end());
  params.emplace_back(std::int64_t{0});
  params.emplace_back(std::string());
  print_plan(c, list.page, params);
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double elapsed_ms(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Task {
  std::string name;
  int runs = 31;
  std::function<void()> run;
};

std::vector<Task> tasks(Corpus& c) {
  std::vector<Task> out;
  out.push_back({"list first page", 31, [&c] {
                   auto page = must(list_threads_query(inbox_page(std::nullopt), c.host, kNow), "page");
                   benchmark::DoNotOptimize(page.rows.data());
                 }});
  out.push_back({"list deep keyset page", 31, [&c] {
                   auto page = must(list_threads_query(inbox_page(c.deep_cursor), c.host, kNow), "page");
                   if (page.rows.size() != 50) std::abort();
                 }});
  out.push_back({"counts", 31, [&c] {
                   auto counts = must(compute_counts(*c.store), "counts");
                   benchmark::DoNotOptimize(counts.badge);
                 }});
  for (const auto& s : searches()) {
    out.push_back({s.name, 31, [&c, s] {
                     auto rows = must(ops::search_threads(*c.store, s.query), "search");
                     if (rows.empty()) {
                       std::fprintf(stderr, "%s found nothing\n", s.name);
                       std::abort();
                     }
                   }});
  }
  // The statement searches ran before they could start from the matches.
  {
    SearchQuery rare;
    rare.words = {"zygote"};
    rare.limit = 50;
    const auto plan = ops::search_plan(rare, ops::MatchCount::Many);
    out.push_back({"rare word, dates only", 31, [&c, plan] {
                     auto r = c.store->read();
                     auto st = must(r->prepare(plan.sql), "rare");
                     st.bind(1, std::get<std::string>(plan.values[0]));
                     while (must(st.step(), "rare")) {
                     }
                   }});
  }
  // Marking a message read in 200 threads: the flag change and the rebuild of
  // each thread's list rows, in one transaction, as a batch of read ops does.
  {
    std::vector<std::pair<std::int64_t, std::string>> picked;
    {
      auto r = c.store->read();
      auto st = must(r->prepare("SELECT id, thread_id FROM messages WHERE id % 97 = 0 LIMIT 200"), "pick");
      while (must(st.step(), "pick")) picked.emplace_back(st.int64(0), st.text(1));
    }
    out.push_back({"read in 200 threads", 31, [&c, picked] {
                     auto w = c.store->write();
                     auto tx = must(sqlite::Transaction::begin(*w), "begin");
                     for (const auto& [id, thread] : picked) {
                       auto st = must(w->cached("UPDATE messages SET flags = (flags | 1) - (flags & 1) WHERE id = ?1"), "flag");
                       st.bind(1, id);
                       must(st.run(), "flag");
                       must(rebuild_thread_views(*w, thread), "rebuild");
                     }
                     must(tx.commit(), "commit");
                   }});
  }
  out.push_back({"storage stats", 5, [&c] {
                   auto stats = must(mail_storage_stats(*c.store), "stats");
                   benchmark::DoNotOptimize(stats.accounts.data());
                 }});
  return out;
}

struct Figure {
  std::string name;
  double small_ms = 0;
  double large_ms = 0;
};

// The median time of each task on both stores, in milliseconds. The two sizes
// take turns run by run, so a change in the machine's load during the run
// weighs on both alike and their ratio stays fair.
std::vector<Figure> measure(Corpus& small, Corpus& large) {
  const auto a = tasks(small), b = tasks(large);
  std::vector<Figure> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i].run();  // warm the caches
    b[i].run();
    std::vector<double> ta, tb;
    for (int r = 0; r < a[i].runs; ++r) {
      if (r % 2) {
        ta.push_back(elapsed_ms(a[i].run));
        tb.push_back(elapsed_ms(b[i].run));
      } else {
        tb.push_back(elapsed_ms(b[i].run));
        ta.push_back(elapsed_ms(a[i].run));
      }
    }
    out.push_back({a[i].name, median(ta), median(tb)});
  }
  return out;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

// With --plans it first prints the query plans of the list and search statements.
int main(int argc, char** argv) {
  const bool plans = argc > 1 && std::string_view(argv[1]) == "--plans";
  auto small = make_corpus(10'000);
  auto large = make_corpus(100'000);
  if (plans) print_plans(*large);
  const std::vector<Figure> figures = measure(*small, *large);
  std::printf("%-24s %10s %10s %7s   %s\n", "median (ms)", "10k", "100k", "ratio", "anchor");
  for (const auto& f : figures) {
    const std::string& name = f.name;
    const bool search = name.starts_with("search");
    const bool info = name == "storage stats" || name.starts_with("rare word,") || name.starts_with("read in");
    const double ratio = f.large_ms / f.small_ms;
    std::string anchor;
    if (search) {
      anchor = std::string("under 5 ms at 100k (") + verdict(f.large_ms < 5.0) + "); no more than 1.5x its 10k time (" +
               verdict(ratio <= 1.5) + ")";
    } else if (info) {
      anchor = "none (for comparison)";
    } else {
      anchor = std::string("flat from 10k to 100k, no more than 1.5x (") + verdict(ratio <= 1.5) + ")";
    }
    std::printf("%-24s %10.3f %10.3f %6.2fx   anchor: %s\n", name.c_str(), f.small_ms, f.large_ms, ratio,
                anchor.c_str());
  }
  return 0;
}
