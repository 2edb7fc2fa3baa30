// Header fetch speed: fetch_headers over 10,000 generated messages in a private
// Dovecot, beside the floor of the same fetch read raw by bench/imap_floor.py
// (bytes only, nothing parsed) in the same run. Reports messages per second for
// both, their ratio (target: at most 1.5) and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <regex>

#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "peers/async.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "dovecot_corpus.h"
#include "peers/dovecot.cpp"
#include "peers/failure_log.cpp"
#include "peers/peer_port.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"
#include "support/folder_open.h"

namespace {

using namespace tevra;
namespace fs = std::filesystem;
const std::string kSourceDir = fs::path(__FILE__).parent_path().parent_path().string();

constexpr int kMessages = 10000;

struct Setup {
  std::unique_ptr<peers::Dovecot> dovecot;
  double floor_ms = 0;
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
    std::string items = header_fetch_items(ServerCaps{.condstore = true});
    items = items.substr(1, items.size() - 2);
    // The first fetch builds Dovecot's caches; measure the second, as ours are.
    Result<peers::CommandOutput> floor;
    for (int round = 0; round < 2; ++round)
      floor = peers::run_command({"/usr/bin/python3", kSourceDir + "/bench/imap_floor.py", "127.0.0.1",
                                     std::to_string((*dv)->port()), peers::TestCa::shared().ca_cert.string(),
                                     (*dv)->user, (*dv)->password, "INBOX", items},
                                    {}, std::chrono::minutes(5));
    if (!floor) {
      out.error = floor.error();
      return out;
    }
    std::smatch m;
    if (std::regex_search(floor->output, m, std::regex(R"(in ([0-9.]+) ms)"))) out.floor_ms = std::stod(m[1]);
    out.dovecot = std::move(*dv);
    return out;
  }();
  return s;
}

void BM_fetch_headers_10k(benchmark::State& state) {
  Setup& s = setup();
  if (!s.dovecot) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  peers::AsyncRunner run(std::chrono::minutes(5));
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
  double total_ms = 0;
  std::size_t fetched = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto headers = run(fetch_headers(*session, *uids));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!headers) {
      state.SkipWithError(headers.error().c_str());
      return;
    }
    fetched = headers->size();
    benchmark::DoNotOptimize(headers->data());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double ours_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(fetched);
  state.counters["msgs_per_s"] = kMessages / (ours_ms / 1000.0);
  state.counters["floor_msgs_per_s"] = s.floor_ms > 0 ? kMessages / (s.floor_ms / 1000.0) : 0;
  state.counters["ratio_to_floor"] = s.floor_ms > 0 ? ours_ms / s.floor_ms : 0;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run(logout(*session));
}
BENCHMARK(BM_fetch_headers_10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
