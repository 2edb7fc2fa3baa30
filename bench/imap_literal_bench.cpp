// Memory of one large IMAP literal on its way from the socket's bytes to a
// FETCH record: framer, parser and record reader, as the client runs them.
// Reports the peak resident memory above the start, beside its anchor: the
// literal's own size (a peak of 2x means the literal was held twice at once).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "net/imap/framer.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"

namespace {

using namespace tevra::imap;

long resident(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(6)) * 1024;
  return 0;
}

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_literal_to_record(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  double peak_extra = 0;
  for (auto _ : state) {
    const long before = resident("VmRSS:");
    reset_peak();
    std::size_t got = 0;
    {
      ResponseFramer framer;
      framer.feed("* 1 FETCH (UID 7 BODY[] {" + std::to_string(size) + "}\r\n");
      // The socket's 64 KiB reads.
      const std::string chunk(64u << 10, 'm');
      for (std::size_t sent = 0; sent < size; sent += chunk.size())
        framer.feed(std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)));
      framer.feed(")\r\n");
      auto raw = framer.next();
      if (!raw || !*raw) return state.SkipWithError("framing failed");
      auto parsed = parse_owned_response(std::move(**raw));
      raw.reset();
      if (!parsed) return state.SkipWithError(parsed.error().c_str());
      auto f = read_fetch(std::move(*parsed));
      if (!f || f->sections.empty()) return state.SkipWithError("no section");
      got = f->sections[0].data->size();
    }
    peak_extra = static_cast<double>(resident("VmHWM:") - before);
    if (got != size) return state.SkipWithError("wrong size");
  }
  state.counters["literal_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_extra / (1 << 20);
  state.counters["peak_over_literal"] = peak_extra / static_cast<double>(size);
}
BENCHMARK(BM_literal_to_record)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
