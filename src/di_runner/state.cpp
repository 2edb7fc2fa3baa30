/*
 * Ends agent processes, either one run on request or all of them at exit. Both paths signal the
 * whole process group and hold the run's child_mutex while they use child_pid, so the pid cannot
 * be reaped and reset by another holder of the lock in between. The single stop leaves reaping to
 * the run's waiter; the exit path reaps the child itself, removes the connector file and then
 * gives the waiters a bounded time to finish.
 */
#include "di_runner/state.h"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <vector>

#include "di_runner/connector_file.h"

namespace tevra {

void terminate_di_run(DiRun& run) {
  std::lock_guard lock(run.child_mutex);
  // The child leads its own process group: end the agent and whatever it started.
  if (run.child_pid > 0) {
    // Set before the signal and under the same lock, so whoever sees the child die and then takes
    // the lock finds the reason recorded.
    run.stopped = true;
    (void)::kill(-run.child_pid, SIGKILL);
  }
}

void stop_all_di_runs(DiRunnerState& state) {
  // Raised before the first kill, so a waiter woken by its child's death already sees it.
  state.shutting_down = true;
  std::vector<std::shared_ptr<DiRun>> runs;
  {
    auto lock = state.runs.lock_ignoring_poison();
    // Moving the pointers out keeps the runs alive after the clear and lets the map's lock go
    // before the loop below, which can block in waitpid, takes each child_mutex.
    for (auto& [id, run] : *lock) runs.push_back(std::move(run));
    lock->clear();
  }
  for (auto& run : runs) {
    {
      std::lock_guard lock(run->child_mutex);
      // Skips runs already reaped. With child_pid at -1 the negated value would be 1, which names
      // another process, not this run's group.
      if (run->child_pid > 0) {
        (void)::kill(-run->child_pid, SIGKILL);
        (void)::waitpid(run->child_pid, nullptr, 0);
        // Once reaped, the pid may be given to an unrelated process; -1 stops a later
        // terminate_di_run from signalling it.
        run->child_pid = -1;
      }
      remove_connector_file(run->connector_file, run->connector_lock_fd);
    }
  }
  std::unique_lock lock(state.waiters_mutex);
  // The predicate is tested before sleeping, so with no active waiters this returns at once, and a
  // notification sent earlier is not missed.
  state.waiters_done.wait_for(lock, std::chrono::seconds(3), [&] { return state.active_waiters == 0; });
}

}  // namespace tevra
