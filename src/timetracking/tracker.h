#pragma once
// The foreground-window tracker: one loop at a time samples the foreground window every interval
// and writes each stretch of 10 seconds or more in one application as a time entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kv_store/kv_store.h"
#include "timetracking/window_source.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

class Runtime;
struct AppState;

struct TrackerEnvironment {
  std::shared_ptr<ForegroundWindowSource> source;
  std::function<std::string()> now;             // the current time as RFC 3339 text
  std::chrono::milliseconds interval{5000};     // sleep between samples
  std::uint32_t failures_to_close = 60;         // failed samples in a row that close the open entry
};

class Tracker {
 public:
  explicit Tracker(TrackerEnvironment env);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts tracking for the workspace unless it is on already (then nothing changes). Needs a
  // signed-in user, whose id becomes the owner of the entries.
  [[nodiscard]] Status start(Runtime& runtime, AppState& state, std::string workspace_id);
  // Ends tracking; the running loop closes its open entry and ends without waiting out its sleep.
  void stop();
  [[nodiscard]] bool is_tracking() const;
  [[nodiscard]] std::optional<ForegroundSample> active_window();

  // Loops still running (a stopped loop counts until it has closed its entry).
  [[nodiscard]] int running_loops() const;
  // Waits until no loop runs; false when `timeout` passed first.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The tracker of a host that registered none as a managed state: it sees no foreground window.
[[nodiscard]] Tracker& process_tracker();

// {"isTracking": bool} and {"appName","windowTitle","processId"}.
[[nodiscard]] Json tracking_status_json(bool tracking);
[[nodiscard]] Json active_window_json(const std::optional<ForegroundSample>& sample);

}  // namespace tevra
