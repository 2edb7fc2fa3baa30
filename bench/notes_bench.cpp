// Listing cost over a large store: 50,000 time entries (tt_list's walk) and 10,000 notes
// (notes_list's walk). Every listing parses the whole table, so this tracks the per-record cost.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kv_store/kv_store.h"
#include "notes/note_meta.h"
#include "timetracking/listing.h"
#include "timetracking/records.h"

namespace {

using namespace tevra;

// Fills one store in a temporary folder with both tables, then times loading one workspace's
// records from it and turning them into JSON. Both benchmarks fetch the store before their timing
// loop, so whichever runs first pays for the filling outside the measured time. The store lives
// until the program ends, and its destructor then removes the folder.
struct BenchStore {
  std::filesystem::path dir;
  std::shared_ptr<KvStore> store;

  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tevra-bench-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in tmpl itself, so dir can be taken from it only
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    store = *open_kv_store(dir / "bench.sqlite");
    std::vector<std::tuple<std::string, std::string, std::optional<Json>>> ops;
    for (int i = 0; i < 50'000; ++i) {
      TimeEntry e;
      e.id = "entry-" + std::to_string(100000 + i);
      // Every fifth entry goes to ws-main, which so holds 10,000 of the 50,000; the others spread
      // by remainder, i = 8 giving ws-1.
      e.workspace_id = i % 5 == 0 ? "ws-main" : "ws-" + std::to_string(i % 7);
      e.owner_id = "user";
      e.start_time = "2026-01-01T09:00:00+00:00";
      e.end_time = "2026-01-01T09:30:00+00:00";
      e.duration_secs = 1800;
      e.app_name = "Editor";
      e.window_title = "document " + std::to_string(i);
      e.created_at = e.updated_at = e.end_time;
      ops.emplace_back("tt_entries", e.id, time_entry_json(e));
    }
    for (int i = 0; i < 10'000; ++i) {
      NoteMeta n;
      n.id = "note-" + std::to_string(100000 + i);
      // One note in four: ws-main holds 2,500 of the 10,000.
      n.workspace_id = i % 4 == 0 ? "ws-main" : "ws-other";
      n.owner_id = "user";
      n.title = "Note " + std::to_string(i);
      n.kind = "page";
      n.tags = {"a", "b"};
      n.position = "a" + std::to_string(i);
      n.created_at = n.updated_at = "2026-01-01T09:00:00+00:00";
      ops.emplace_back("notes_nodes", n.id, note_meta_json(n));
    }
    if (!kv_store_write_batch(*store, ops)) std::abort();
  }
  ~BenchStore() {
    // The handle is dropped before the folder under it is deleted. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BenchStore& bench_store() {
  static BenchStore s;
  return s;
}

void BM_list_50k_time_entries(benchmark::State& state) {
  auto& s = bench_store();
  for (auto _ : state) {
    auto lists = load_time_tracking_lists(*s.store, "ws-main");
    if (!lists) state.SkipWithError(lists.error().c_str());
    benchmark::DoNotOptimize(time_tracking_snapshot_json(*lists));
  }
}

void BM_list_10k_notes(benchmark::State& state) {
  auto& s = bench_store();
  for (auto _ : state) {
    auto notes = load_note_metas(*s.store, "ws-main");
    if (!notes) state.SkipWithError(notes.error().c_str());
    benchmark::DoNotOptimize(note_metas_json(*notes));
  }
}

BENCHMARK(BM_list_50k_time_entries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_list_10k_notes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
