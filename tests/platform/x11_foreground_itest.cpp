// Real X11 windows under a private Xvfb: the foreground-window source and the tracker over it.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/linux/x11_foreground.h"
#include "support/test_app.h"
#include "timetracking/listing.h"
#include "timetracking/records.h"
#include "timetracking/tracker.h"
#include "util/time.h"

// Xlib last: its macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tevra {
namespace {

using namespace std::chrono_literals;

// A child process, ended and reaped when the guard goes: SIGTERM first so that Xvfb removes its
// lock file and socket, SIGKILL after a bounded wait.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Starts Xvfb on a display number it picks itself (-displayfd), so tests running side by side never
// share one; answers the display name, or empty when Xvfb did not come up (bounded wait).
std::string start_xvfb(ChildGuard& guard) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  guard.pid = ::fork();
  if (guard.pid == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             "-noreset", (char*)nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 100) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) return {};
  const std::string display = ":" + number;
  if (Display* d = XOpenDisplay(display.c_str())) {
    XCloseDisplay(d);
    return display;
  }
  return {};
}

// A tiny X client in its own process: one mapped window with a title, an optional WM_CLASS class and
// its process id; it reports the window id through `fd` and then lives until it is killed.
[[noreturn]] void window_client(const std::string& display, const std::string& title, const std::string& wm_class,
                                bool set_pid, int fd) {
  // A busy machine can refuse the first connection while Xvfb is still settling; try for a while.
  Display* d = nullptr;
  for (int i = 0; i < 100 && !(d = XOpenDisplay(display.c_str())); ++i) ::usleep(100'000);
  if (!d) ::_exit(2);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(d, w, "legacy-name");
  if (!wm_class.empty()) {
    XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(wm_class.c_str())};
    XSetClassHint(d, w, &hint);
  }
  if (set_pid) {
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XMapWindow(d, w);
  XSync(d, False);
  const unsigned long id = w;
  if (::write(fd, &id, sizeof id) != sizeof id) ::_exit(3);
  for (;;) ::pause();
}

struct ClientWindow {
  ChildGuard process;
  Window id = 0;
};

bool spawn_window(const std::string& display, const std::string& title, const std::string& wm_class, bool set_pid,
                  ClientWindow& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  out.process.pid = ::fork();
  if (out.process.pid == 0) {
    ::close(fds[0]);
    window_client(display, title, wm_class, set_pid, fds[1]);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  bool ok = ::poll(&p, 1, 10000) == 1;
  unsigned long id = 0;
  ok = ok && ::read(fds[0], &id, sizeof id) == sizeof id;
  ::close(fds[0]);
  out.id = id;
  return ok;
}

// Plays the window manager's part: names the active window on the root.
void set_active(const std::string& display, Window w) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const unsigned long v = w;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
  XSync(d, False);
  XCloseDisplay(d);
}

// The real X11 source, with a clock that moves 5 seconds per sample as the real sleep would.
class CountingSource : public ForegroundWindowSource {
 public:
  explicit CountingSource(std::string display) : real_(make_x11_foreground_source(std::move(display))) {}
  std::optional<ForegroundSample> sample() override {
    auto s = real_->sample();
    std::lock_guard lock(mutex_);
    ++ticks_;
    if (s) seen_[s->app_name]++;
    return s;
  }
  std::string now() {
    std::lock_guard lock(mutex_);
    return rfc3339_from_ms(1'767'225'600'000 + ticks_ * 5000);
  }
  int seen(const std::string& app) {
    std::lock_guard lock(mutex_);
    return seen_[app];
  }

 private:
  std::shared_ptr<ForegroundWindowSource> real_;
  std::mutex mutex_;
  std::int64_t ticks_ = 0;
  std::map<std::string, int> seen_;
};

class X11Foreground : public ::testing::Test {
 protected:
  void SetUp() override {
    display = start_xvfb(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    ASSERT_TRUE(spawn_window(display, "Alpha — draft.txt", "Alphaedit", true, alpha));
    ASSERT_TRUE(spawn_window(display, "Beta: inbox", "Betamail", true, beta));
    ASSERT_TRUE(spawn_window(display, "No class here", "", true, plain));
    ASSERT_TRUE(spawn_window(display, "No pid", "Ghost", false, ghost));
  }

  std::string display;
  ChildGuard xvfb;
  ClientWindow alpha, beta, plain, ghost;
};

std::atomic<int> g_foreign_errors{0};
int count_foreign_error(Display*, XErrorEvent*) {
  ++g_foreign_errors;
  return 0;
}

// Runs first: the source's error handler must only swallow errors of its own connections.
TEST_F(X11Foreground, errors_of_other_connections_reach_the_previous_handler) {
  XSetErrorHandler(count_foreign_error);
  set_active(display, 0x3fffff);  // names a window that does not exist
  EXPECT_EQ(x11_foreground_sample(display), std::nullopt);  // its own BadWindow is swallowed
  EXPECT_EQ(g_foreign_errors.load(), 0);
  Display* mine = XOpenDisplay(display.c_str());
  ASSERT_NE(mine, nullptr);
  XWindowAttributes attrs{};
  XGetWindowAttributes(mine, 0x3fffff, &attrs);
  XSync(mine, False);
  XCloseDisplay(mine);
  EXPECT_EQ(g_foreign_errors.load(), 1);
}

TEST_F(X11Foreground, samples_the_active_window) {
  EXPECT_EQ(x11_foreground_sample(display), std::nullopt);  // no active window yet

  set_active(display, alpha.id);
  auto a = x11_foreground_sample(display);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->app_name, "Alphaedit");
  EXPECT_EQ(a->window_title, "Alpha — draft.txt");
  EXPECT_EQ(a->process_id, static_cast<std::uint32_t>(alpha.process.pid));

  set_active(display, plain.id);
  auto p = x11_foreground_sample(display);
  ASSERT_TRUE(p);
  // Without WM_CLASS the executable's stem names the application.
  EXPECT_EQ(p->app_name, std::filesystem::read_symlink("/proc/self/exe").stem().string());

  // The default source follows $DISPLAY, except in a Wayland session.
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_TRUE(make_x11_foreground_source()->sample());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(make_x11_foreground_source()->sample(), std::nullopt);
  ::unsetenv("WAYLAND_DISPLAY");

  set_active(display, ghost.id);  // no process id: the sample fails
  EXPECT_EQ(x11_foreground_sample(display), std::nullopt);
}

TEST_F(X11Foreground, tracker_writes_entries_by_rules_and_stops) {
  test::TestApp app;
  app.sign_in("user-x");
  CategoryRule by_app;
  by_app.id = "r1";
  by_app.workspace_id = "ws";
  by_app.match_type = "app";
  by_app.match_value = "ALPHA";
  by_app.category_id = "writing";
  CategoryRule by_title = by_app;
  by_title.id = "r2";
  by_title.match_type = "window_title";
  by_title.match_value = "inbox";
  by_title.category_id = "mail";
  ASSERT_TRUE(kv_store_write_json(app.store(), "tt_rules", "r1", category_rule_json(by_app)));
  ASSERT_TRUE(kv_store_write_json(app.store(), "tt_rules", "r2", category_rule_json(by_title)));

  auto source = std::make_shared<CountingSource>(display);
  Tracker tracker(TrackerEnvironment{source, [source] { return source->now(); }, 20ms});
  auto wait_seen = [&](const std::string& app_name, int n) {
    for (int i = 0; i < 500 && source->seen(app_name) < n; ++i) std::this_thread::sleep_for(10ms);
    return source->seen(app_name) >= n;
  };

  set_active(display, alpha.id);
  ASSERT_TRUE(tracker.start(app.runtime(), app.state(), "ws"));
  ASSERT_TRUE(wait_seen("Alphaedit", 3));
  set_active(display, beta.id);
  ASSERT_TRUE(wait_seen("Betamail", 4));
  tracker.stop();
  ASSERT_TRUE(tracker.wait_idle(5s));
  EXPECT_EQ(tracker.running_loops(), 0);

  auto lists = load_time_tracking_lists(app.store(), "ws");
  ASSERT_TRUE(lists) << lists.error();
  auto entries = lists->entries;
  ASSERT_EQ(entries.size(), 2u);
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.start_time < y.start_time; });
  EXPECT_EQ(entries[0].app_name, "Alphaedit");
  EXPECT_EQ(entries[0].category_id, "writing");
  EXPECT_GE(entries[0].duration_secs, 10);
  EXPECT_EQ(entries[1].app_name, "Betamail");
  EXPECT_EQ(entries[1].window_title, "Beta: inbox");
  EXPECT_EQ(entries[1].category_id, "mail");
  EXPECT_EQ(entries[1].owner_id, "user-x");
}

}  // namespace
}  // namespace tevra
