#pragma once
// A Dovecot on loopback whose INBOX holds a generated corpus of realistic messages (bench/imap_gen_corpus.py,
// fixed seed), shared by the benchmarks that read mail from a real server, and the raw header-fetch floor
// measured against it (bench/imap_floor.py: the same UID FETCH, the bytes read and nothing parsed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/dovecot.h"
#include "peers/process.h"
#include "peers/test_ca.h"

namespace tevra::bench {

inline const std::string kSourceDir = TEVRA_BENCH_SOURCE_DIR;

// The mark scripts/run-bench puts beside a figure past its anchor.
inline const char* past_anchor(bool within) { return within ? "" : "  <-- past its anchor"; }

// The middle value of `values` (the upper of the two middle ones for an even count); `values` is not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// How many runs a first-sync figure is the median of, by size. A sync of 10,000 messages lasts about a
// second, and its CPU per message swings by a fifth from run to run on a shared machine; the growth figure
// divides by it, so small sizes take many cheap runs. Large sizes swing less and cost more.
inline int first_sync_runs(int messages) { return messages <= 20000 ? 9 : 5; }

// The next of `subjects` (one per size, each with its number of `runs`) to run once, for runs interleaved
// across the sizes: the one least far along its runs, so that every size's runs spread over the whole
// measurement and a slow spell of the machine weighs on all sizes alike. `done` counts a subject's runs so
// far. Null once every subject has had its runs.
template <class Subject, class Done>
Subject* next_interleaved(std::vector<Subject>& subjects, Done done) {
  Subject* next = nullptr;
  for (auto& s : subjects) {
    const std::size_t n = done(s);
    if (n >= static_cast<std::size_t>(s.runs)) continue;
    if (!next || n * static_cast<std::size_t>(next->runs) < done(*next) * static_cast<std::size_t>(s.runs)) next = &s;
  }
  return next;
}

// The corpus is generated once per size into the build folder (bench-corpus/, a few minutes at 300,000
// messages) and linked into each server's Maildir: Dovecot never changes a message file, only renames it.
inline Result<std::unique_ptr<peers::Dovecot>> start_dovecot_with_corpus(int messages) {
  namespace fs = std::filesystem;
  auto dv = peers::Dovecot::start({});
  if (!dv) return fail(dv.error());
  const fs::path maildir = (*dv)->dir() / "home" / (*dv)->user / "Maildir";
  const fs::path cached = fs::path(TEVRA_BENCH_BINARY_DIR) / "bench-corpus" / (std::to_string(messages) + "-1");
  if (!fs::exists(cached / "complete")) {
    std::error_code ignored;
    fs::remove_all(cached, ignored);
    auto gen = peers::run_command({"/usr/bin/python3", kSourceDir + "/bench/imap_gen_corpus.py", cached.string(),
                                   std::to_string(messages), "1"},
                                  {}, std::chrono::minutes(30));
    if (!gen) return fail(gen.error());
    std::ofstream(cached / "complete") << messages << "\n";
  }
  fs::create_directories(maildir);
  for (const char* sub : {"cur", "new", "tmp"}) {
    auto linked = peers::run_command({"/bin/cp", "-al", (cached / sub).string(), maildir.string()}, {},
                                     std::chrono::minutes(10));
    if (!linked) return fail(linked.error());
  }
  // Lets Dovecot index what was written behind its back.
  if (auto own = (*dv)->add_messages("INBOX", {}); !own) return fail(own.error());
  return std::move(*dv);
}

// The median over `runs` of the floor script's time for one UID FETCH 1:* of `items` (a parenthesized
// list, as the program sends it), in milliseconds.
inline Result<double> header_fetch_floor_ms(peers::Dovecot& dv, std::string items, int runs = 3) {
  if (items.size() >= 2 && items.front() == '(' && items.back() == ')') items = items.substr(1, items.size() - 2);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto out = peers::run_command({"/usr/bin/python3", kSourceDir + "/bench/imap_floor.py", "localhost",
                                   std::to_string(dv.port()), peers::TestCa::shared().ca_cert.string(), dv.user,
                                   dv.password, "INBOX", items},
                                  {}, std::chrono::minutes(5));
    if (!out) return fail(out.error());
    double ms = 0;
    unsigned long long bytes = 0;
    if (std::sscanf(out->output.c_str(), "floor: %llu bytes in %lf ms", &bytes, &ms) != 2)
      return fail("unexpected floor output: " + out->output);
    times.push_back(ms);
  }
  return median(std::move(times));
}

// The process's peak resident memory in MB (VmHWM), and a way to start counting afresh.
inline double peak_rss_mb(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tevra::bench
