/*
 * Samples the foreground window in a coroutine and turns runs of samples from one application into
 * stored time entries. start claims the active flag, takes a new generation number and spawns
 * tracker_loop, which holds the shared Impl itself and so can outlive the Tracker. The loop keeps
 * the current stretch in memory and hands it to close_entry when the application changes, sampling
 * keeps failing or tracking ends. stop clears the flag first and then cancels the sleep; wait_idle
 * waits for the loop count to reach zero.
 */
#include "timetracking/tracker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shared/app_state.h"
#include "shared/runtime.h"
#include "timetracking/records.h"
#include "timetracking/rules.h"
#include "util/ids.h"
#include "util/time.h"

namespace asio = boost::asio;

namespace tevra {

struct Tracker::Impl {
  TrackerEnvironment env;
  std::atomic<bool> active{false};
  // Each loop remembers the number it was started with. After a quick stop and start, active is
  // true again, but the older loop sees a newer number and ends.
  std::atomic<std::uint64_t> generation{0};

  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  int loops = 0;
  std::weak_ptr<asio::steady_timer> timer;  // the running loop's sleep, so stop can cut it short
};

namespace {

struct OpenEntry {
  std::string app;
  std::string title;
  std::string start;
};

struct LoopParams {
  std::uint64_t generation;
  std::string workspace_id;
  std::string owner_id;
  std::shared_ptr<KvStore> store;
};

void close_entry(Tracker::Impl& impl, const LoopParams& p, const OpenEntry& open) {
  const std::string end = impl.env.now();
  const std::int64_t seconds = elapsed_secs(open.start, end);
  // Short stretches leave before the rules are read: 9.9 seconds count as 9 and are dropped.
  if (seconds < 10) return;
  auto rules = load_category_rules(*p.store, p.workspace_id);
  TimeEntry e;
  e.id = new_id();
  e.workspace_id = p.workspace_id;
  e.owner_id = p.owner_id;
  e.start_time = open.start;
  e.end_time = end;
  e.duration_secs = seconds;
  e.app_name = open.app;
  e.window_title = open.title;
  // When the rules can't be loaded the entry is still written, only without a category.
  e.category_id = match_category_rule(open.app, open.title, rules ? *rules : std::vector<CategoryRule>{});
  e.description = "";
  e.created_at = end;
  e.updated_at = end;
  // A failed write loses this entry only; the loop goes on.
  (void)put_time_entry(*p.store, e);
}

asio::awaitable<void> tracker_loop(std::shared_ptr<Tracker::Impl> impl, LoopParams p) {
  auto alive = [&] { return impl->active.load() && impl->generation.load() == p.generation; };
  std::optional<OpenEntry> open;
  std::uint32_t failed = 0;
  auto executor = co_await asio::this_coro::executor;
  while (alive()) {
    auto timer = std::make_shared<asio::steady_timer>(executor, impl->env.interval);
    {
      std::lock_guard lock(impl->mutex);
      // Published before the check below: stop clears active before it takes this mutex, so either
      // it finds this timer or the loop sees the cleared flag.
      impl->timer = timer;
    }
    if (!alive()) break;  // a stop that came before the timer was published
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!alive()) break;
    auto sample = impl->env.source ? impl->env.source->sample() : std::nullopt;
    if (!sample) {
      ++failed;
      // With the defaults, 60 failures at 5 seconds each close the entry after about five minutes.
      // A shorter gap is bridged: if the same application comes back, its open entry goes on.
      if (failed >= impl->env.failures_to_close && open) {
        close_entry(*impl, p, *open);
        open.reset();
      }
      continue;
    }
    failed = 0;
    if (open && open->app == sample->app_name) {
      // The entry keeps the last title seen, and window title rules are matched against that one.
      open->title = sample->window_title;
      continue;
    }
    if (open) close_entry(*impl, p, *open);
    open = OpenEntry{sample->app_name, sample->window_title, impl->env.now()};
  }
  if (open) close_entry(*impl, p, *open);
  std::lock_guard lock(impl->mutex);
  --impl->loops;
  impl->idle.notify_all();
}

}  // namespace

Tracker::Tracker(TrackerEnvironment env) : impl_(std::make_shared<Impl>()) { impl_->env = std::move(env); }

// The runtime may be gone by now, so nothing is posted to it.
Tracker::~Tracker() { impl_->active.store(false); }

Status Tracker::start(Runtime& runtime, AppState& state, std::string workspace_id) {
  bool expected = false;
  if (!impl_->active.compare_exchange_strong(expected, true)) return {};
  auto session = require_session(state);
  if (!session) {
    impl_->active.store(false);
    return fail(session.error());
  }
  LoopParams p{impl_->generation.fetch_add(1) + 1, std::move(workspace_id), session->user.id, state.kv_store};
  {
    // Counted before the spawn, so a wait_idle right after start can't take the new loop for
    // finished.
    std::lock_guard lock(impl_->mutex);
    ++impl_->loops;
  }
  asio::co_spawn(asio::make_strand(runtime.executor()), tracker_loop(impl_, std::move(p)), asio::detached);
  return {};
}

void Tracker::stop() {
  impl_->active.store(false);
  std::lock_guard lock(impl_->mutex);
  if (auto timer = impl_->timer.lock()) {
    // The cancel runs on the loop's strand, because a timer must not be used from two threads at
    // once; the captured pointer keeps it alive until then.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool Tracker::is_tracking() const { return impl_->active.load(); }

std::optional<ForegroundSample> Tracker::active_window() {
  return impl_->env.source ? impl_->env.source->sample() : std::nullopt;
}

int Tracker::running_loops() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->loops;
}

bool Tracker::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, timeout, [&] { return impl_->loops == 0; });
}

Tracker& process_tracker() {
  static Tracker tracker(TrackerEnvironment{std::make_shared<NoForegroundWindow>(), [] { return rfc3339_now(); }});
  return tracker;
}

Json tracking_status_json(bool tracking) {
  Json j = Json::object();
  j["isTracking"] = tracking;
  return j;
}

Json active_window_json(const std::optional<ForegroundSample>& sample) {
  if (!sample) return Json(nullptr);
  Json j = Json::object();
  j["appName"] = sample->app_name;
  j["windowTitle"] = sample->window_title;
  j["processId"] = sample->process_id;
  return j;
}

}  // namespace tevra
