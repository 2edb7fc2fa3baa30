// Peak memory and time of staging a 50 MiB byte list through the command table, the whole road of
// mail_stage_attachment_bytes with a running engine: the request text is parsed, the table reads
// the list with Invocation::bytes and the body writes the staged file. Reports the peak resident
// memory (request text included) over the request text's size; the target is under 3.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ipc/dispatch.h"
#include "mail/host/host_state.h"
#include "mail/store/mail_store.h"
#include "platform/headless/headless_app.h"
#include "shared/runtime.h"
#include "util/json_read.h"

namespace {

using namespace tevra;
namespace fs = std::filesystem;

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

// The whole request line as a page would send it, random byte values.
std::string request_text(std::size_t count) {
  std::mt19937 rng(7);
  std::string text = R"({"id":1,"cmd":"mail_stage_attachment_bytes","args":{"bytes":[)";
  text.reserve(count * 4 + 96);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text.push_back(',');
    text += std::to_string(rng() % 256);
  }
  text += "]}}";
  return text;
}

// A mail engine over a fresh store in a private temporary folder, managed by a headless app.
struct Engine {
  fs::path dir;
  Runtime runtime{1, 1};
  HeadlessApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();

  static fs::path make_dir() {
    std::string pattern = (fs::temp_directory_path() / "tevra-stage-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }
  Engine() : dir(make_dir()), app(runtime, dir / "data", std::make_shared<LineWriter>(stderr)) {
    auto store = open_mail_store(dir / "mail");
    if (!store) std::abort();
    install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"bench", dir / "mail", *store}));
    app.states().manage(host);
  }
  ~Engine() {
    take_mail_engine(*host);
    runtime.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_stage_bytes_command(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::string text = request_text(count);
  const double text_size = static_cast<double>(text.size());
  Engine engine;
  double peak_extra = 0;
  for (auto _ : state) {
    std::string line = text;  // the host owns its line and drops it once parsed
    const auto [before, unused] = rss_and_peak();
    reset_peak();
    auto parsed = parse_ipc_json(line);
    std::string().swap(line);
    if (!parsed) {
      state.SkipWithError(parsed.error().c_str());
      return;
    }
    Json args = std::move((*parsed)["args"]);
    *parsed = nullptr;
    Result<Json> answer = fail("no answer");
    ipc::invoke_handler(engine.app, "mail_stage_attachment_bytes", std::move(args),
                        ipc::Caller{"tevra://localhost", "main"}, [&](Result<Json> r) { answer = std::move(r); });
    const auto [after, peak] = rss_and_peak();
    // The line copy was made before `before`, so the text is counted once, below.
    peak_extra = static_cast<double>(peak - before);
    if (!answer || !answer->is_string()) {
      state.SkipWithError(answer ? "answer is not an id" : answer.error().c_str());
      return;
    }
    const fs::path file = engine.dir / "mail" / "staging" / answer->get<std::string>();
    if (fs::file_size(file) != count) {
      state.SkipWithError("wrong staged size");
      return;
    }
    fs::remove(file);
  }
  state.counters["request_MiB"] = text_size / (1 << 20);
  state.counters["payload_MiB"] = static_cast<double>(count) / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_extra / (1 << 20);
  state.counters["peak_over_request"] = (peak_extra + text_size) / text_size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_stage_bytes_command)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
