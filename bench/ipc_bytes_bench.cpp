// Memory and time of passing a large byte list through the command table's request reading:
// parse the request text, then take the list out with Invocation::bytes (what
// mail_stage_attachment_bytes does). Reports the peak resident memory above what the request
// text itself holds, against the text size and the payload size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "ipc/invocation.h"
#include "util/json_read.h"

namespace {

using namespace tevra;

// Resident and peak resident memory in bytes, from /proc/self/status.
std::pair<long, long> rss_and_peak() {
  std::ifstream in("/proc/self/status");
  long rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

// Resets the peak counter (Linux: writing 5 to clear_refs).
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

std::string request_text(std::size_t count) {
  std::mt19937 rng(42);
  std::string text = R"({"bytes":[)";
  text.reserve(count * 4 + 32);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text.push_back(',');
    text += std::to_string(rng() % 256);
  }
  text += "]}";
  return text;
}

void BM_stage_bytes_request(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::string text = request_text(count);
  double peak_extra = 0;
  for (auto _ : state) {
    const auto [before, unused] = rss_and_peak();
    reset_peak();
    auto args = parse_ipc_json(text);
    if (!args) {
      state.SkipWithError(args.error().c_str());
      return;
    }
    ipc::Invocation inv("mail_stage_attachment_bytes", std::move(*args), nullptr);
    auto bytes = inv.bytes("bytes");
    benchmark::DoNotOptimize(bytes);
    if (!bytes || !*bytes || (*bytes)->size() != count) {
      state.SkipWithError("wrong byte count");
      return;
    }
    const auto [after, peak] = rss_and_peak();
    peak_extra = static_cast<double>(peak - before);
  }
  state.counters["request_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["payload_MiB"] = static_cast<double>(count) / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_extra / (1 << 20);
  // Peak with the request text included, over the text's size.
  state.counters["peak_over_request"] = (peak_extra + static_cast<double>(text.size())) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_stage_bytes_request)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison: a whole DOM of the same list (one node per element), at a tenth of the size.
void BM_dom_reference(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::string text = request_text(count);
  double peak_extra = 0;
  for (auto _ : state) {
    const auto [before, unused] = rss_and_peak();
    reset_peak();
    auto dom = Json::parse(text);
    benchmark::DoNotOptimize(dom);
    const auto [after, peak] = rss_and_peak();
    peak_extra = static_cast<double>(peak - before);
  }
  state.counters["payload_MiB"] = static_cast<double>(count) / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_extra / (1 << 20);
}
BENCHMARK(BM_dom_reference)->Arg(5 << 20)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
