#pragma once
// Managed states of agent runs and terminal take-overs: maps of run id to run, each behind a mutex.
#include <sys/types.h>

#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/guarded.h"

namespace tevra {

// One running agent. The child handle is shared with the run's reader and waiter threads,
// so it has a lock of its own.
struct DiRun {
  std::mutex child_mutex;
  pid_t child_pid = -1;             // process group leader; -1 once reaped
  std::filesystem::path connector_file;  // deleted when the run ends
  int connector_lock_fd = -1;            // holds the file's lock while the run lasts
  bool stopped = false;                  // ended by di_runner_stop
};

struct DiRunnerState {
  Guarded<std::unordered_map<std::string, std::shared_ptr<DiRun>>> runs;
  // Runs whose waiter has not finished yet (also after a stop): their ids are not reused until then,
  // so one run id's events never mix with another's.
  Guarded<std::unordered_map<std::string, int>> reporting;
  std::mutex waiters_mutex;
  std::condition_variable waiters_done;
  int active_waiters = 0;
  std::atomic<bool> shutting_down{false};  // at exit: waiters send no events
};

// Terminal take-overs are refused on this platform; the map stays empty.
struct DiTerminalState {
  Guarded<std::unordered_map<std::string, std::shared_ptr<void>>> terminals;
};

// Ends a run's agent at the page's request: kills its process group (errors ignored); the run's
// waiter reaps it.
void terminate_di_run(DiRun& run);

// Exit clean-up: takes every run out of the map, ends each and deletes its connector file, then
// waits (at most 3 s) for the runs' waiters to finish.
void stop_all_di_runs(DiRunnerState& state);

}  // namespace tevra
