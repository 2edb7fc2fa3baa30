// Parse time per MB of the strict JSON reader (parse_ipc_json, what every IPC
// request and the page's bridge go through; parse_json for stored records), for
// three shapes, each beside its anchor: nlohmann::json's own parser (keys in a
// std::map, no order kept) on the same text.
//   flat: one object of 160,000 distinct keys (the shape that once took minutes)
//   deep: objects and arrays nested 100 levels, repeated
//   wide: an array of small records
//   repeated: one object of one name written 160,000 times (network answers are read by the same
//             reader; a lookup once scanned every earlier copy, 17 s for 20,000 copies)
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "util/json_read.h"

namespace {

std::string flat_text() {
  std::string t = "{";
  for (int i = 0; i < 160000; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return t + "}";
}

std::string deep_text() {
  std::string one;
  for (int i = 0; i < 50; ++i) one += "{\"a\":[";
  one += "1";
  for (int i = 0; i < 50; ++i) one += "]}";
  std::string t = "[";
  for (int i = 0; i < 4000; ++i) t += (i ? "," : "") + one;
  return t + "]";
}

std::string wide_text() {
  std::string t = "[";
  for (int i = 0; i < 40000; ++i)
    t += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
         R"(,"subject":"Quarterly report","from":"ann@example.org","unread":true,"size":12345})";
  return t + "]";
}

std::string repeated_text() {
  std::string t = "{";
  for (int i = 0; i < 160000; ++i) t += (i ? ",\"a\":" : "\"a\":") + std::to_string(i);
  return t + "}";
}

const std::string& text_of(int shape) {
  static const std::string flat = flat_text(), deep = deep_text(), wide = wide_text(), repeated = repeated_text();
  return shape == 0 ? flat : shape == 1 ? deep : shape == 2 ? wide : repeated;
}

// Bytes per second, and its inverse: seconds per MB (printed with an SI prefix, "m" for ms).
void label(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_ipc_reader(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = tevra::parse_ipc_json(text);
    if (!v) return state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

void BM_stored_reader(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = tevra::parse_json(text);
    if (!v) return state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

// The anchor: a parser without key order or duplicate rules.
void BM_anchor_nlohmann(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

// Shapes: 0 flat, 1 deep, 2 wide, 3 repeated.
BENCHMARK(BM_ipc_reader)->ArgName("shape")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stored_reader)->ArgName("shape")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_anchor_nlohmann)->ArgName("shape")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
