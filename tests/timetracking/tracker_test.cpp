/*
 * Runs the tracker against a scripted window source and a clock that moves only when a scripted
 * sample is taken, so entry times are exact although the loop really sleeps 1 ms. Most tests
 * follow one path: start, wait until the script is played, stop, wait for the loop to end, then
 * read the stored entries. The rest cover the session check, repeated starts and stops, and waking
 * from a long sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/test_app.h"
#include "timetracking/listing.h"
#include "timetracking/rules.h"
#include "timetracking/tracker.h"
#include "util/time.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBaseMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

// Plays a script of samples; each sample taken moves the clock 5 seconds on, as the real sleep would.
class ScriptedWindows : public ForegroundWindowSource {
 public:
  explicit ScriptedWindows(std::vector<std::optional<ForegroundSample>> script) : script_(std::move(script)) {}

  std::optional<ForegroundSample> sample() override {
    std::lock_guard lock(mutex_);
    if (next_ >= script_.size()) return std::nullopt;  // script played: the clock stands still
    // The clock moves before the sample is returned, so the first sample is seen at 5 s, the
    // second at 10 s, and so on.
    ticks_ += 5;
    return script_[next_++];
  }
  std::string now() {
    std::lock_guard lock(mutex_);
    return rfc3339_from_ms(kBaseMs + ticks_ * 1000);
  }
  // Turns true as the last sample is handed out, before the tracker has dealt with it; hence the
  // tests also call wait_idle before reading entries.
  bool played() {
    std::lock_guard lock(mutex_);
    return next_ >= script_.size();
  }

 private:
  // Guards the position and the clock, since the test polls played() while the tracker's loop
  // samples.
  std::mutex mutex_;
  std::vector<std::optional<ForegroundSample>> script_;
  std::size_t next_ = 0;
  std::int64_t ticks_ = 0;
};

// The third field is the same in every sample, so samples differ by app and title alone.
std::optional<ForegroundSample> win(std::string app, std::string title) {
  return ForegroundSample{std::move(app), std::move(title), 42};
}

// Formats with the same function as now(), so expected and stored times can be compared as
// strings.
std::string at(int seconds) { return rfc3339_from_ms(kBaseMs + seconds * 1000LL); }

// Members are destroyed in reverse order, so the tracker goes before the windows and the app it
// was started with.
struct Fixture {
  test::TestApp app;
  std::shared_ptr<ScriptedWindows> windows;
  std::unique_ptr<Tracker> tracker;

  explicit Fixture(std::vector<std::optional<ForegroundSample>> script)
      : windows(std::make_shared<ScriptedWindows>(std::move(script))) {
    // The clock callback holds its own shared pointer, which keeps the source alive for as long as
    // the tracker keeps the callback.
    auto w = windows;
    tracker = std::make_unique<Tracker>(TrackerEnvironment{w, [w] { return w->now(); }, 1ms});
    app.sign_in("user-1");
  }
  void wait_played() {
    for (int i = 0; i < 2000 && !windows->played(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(windows->played());
  }
  // Stores a category rule of workspace "ws".
  void put_rule(std::string id, std::string type, std::string value, std::string category) {
    CategoryRule rule;
    rule.id = std::move(id);
    rule.workspace_id = "ws";
    rule.match_type = std::move(type);
    rule.match_value = std::move(value);
    rule.category_id = std::move(category);
    ASSERT_TRUE(kv_store_write_json(app.store(), "tt_rules", rule.id, category_rule_json(rule)));
  }
  // A failed load is recorded as a test failure and gives an empty list, as ASSERT macros cannot
  // be used in a function that returns a value.
  std::vector<TimeEntry> entries(const std::string& ws) {
    auto lists = load_time_tracking_lists(app.store(), ws);
    EXPECT_TRUE(lists) << lists.error();
    return lists ? lists->entries : std::vector<TimeEntry>{};
  }
};

TEST(Tracker, stretches_become_entries_with_rule_categories) {
  // Samples fall at 5, 10, 15 and so on up to 35 s. Editor runs from 5 s to Browser's first sample
  // at 25 s, Browser from there to Chat at 35 s, and the clock still reads 35 s at the stop.
  Fixture f({win("Editor", "a1"), win("Editor", "a2"), std::nullopt, win("Editor", "a3"), win("Browser", "b1"),
             win("Browser", "b2"), win("Chat", "c1")});
  // Fits only the title "a3", in another case, so the category shows that the last title is the
  // one matched.
  f.put_rule("r1", "window_title", "A3", "cat-edit");

  ASSERT_TRUE(f.tracker->start(f.app.runtime(), f.app.state(), "ws"));
  EXPECT_TRUE(f.tracker->is_tracking());
  f.wait_played();
  f.tracker->stop();
  EXPECT_FALSE(f.tracker->is_tracking());
  // The stop itself does not wait; the store is read once the loop has ended.
  ASSERT_TRUE(f.tracker->wait_idle(5s));

  auto entries = f.entries("ws");
  ASSERT_EQ(entries.size(), 2u);  // Chat lasted 0 s at the stop: dropped
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.start_time < b.start_time; });
  const auto& editor = entries[0];
  EXPECT_EQ(editor.app_name, "Editor");
  EXPECT_EQ(editor.window_title, "a3");  // the last title seen, a failed sample in between
  EXPECT_EQ(editor.start_time, at(5));
  EXPECT_EQ(editor.end_time, at(25));
  EXPECT_EQ(editor.duration_secs, 20);
  EXPECT_EQ(editor.category_id, "cat-edit");
  EXPECT_EQ(editor.owner_id, "user-1");
  EXPECT_EQ(editor.created_at, editor.end_time);
  EXPECT_EQ(editor.updated_at, editor.end_time);
  EXPECT_EQ(editor.id.size(), 36u);
  const auto& browser = entries[1];
  EXPECT_EQ(browser.app_name, "Browser");
  EXPECT_EQ(browser.duration_secs, 10);  // exactly 10 s is written
  EXPECT_EQ(browser.category_id, std::nullopt);
  EXPECT_FALSE(browser.is_manual);
  EXPECT_EQ(browser.description, "");
}

// A rule that does not read is passed over: the readable rules still give entries their categories.
TEST(Tracker, an_unreadable_rule_leaves_the_other_rules_working) {
  // Editor lasts from 5 s to 20 s and is written; Browser begins and stops at 20 s, so it leaves
  // no entry.
  Fixture f({win("Editor", "a"), win("Editor", "a"), win("Editor", "a"), win("Browser", "b")});
  // This key sorts before "b-good", so a load that gave up at the bad row would not reach the good
  // rule.
  f.app.put_raw("tt_rules", "a-bad", "{not json");
  f.put_rule("b-good", "app", "editor", "cat-edit");
  ASSERT_TRUE(f.tracker->start(f.app.runtime(), f.app.state(), "ws"));
  f.wait_played();
  f.tracker->stop();
  ASSERT_TRUE(f.tracker->wait_idle(5s));
  auto entries = f.entries("ws");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].app_name, "Editor");
  EXPECT_EQ(entries[0].category_id, "cat-edit");
}

TEST(Tracker, sixty_failed_samples_close_the_open_entry) {
  std::vector<std::optional<ForegroundSample>> script{win("Editor", "x")};
  // Ten failures more than needed: the 60th falls at 305 s and the last at 355 s, so the end time
  // tells a close by failures from one by the stop.
  for (int i = 0; i < 70; ++i) script.push_back(std::nullopt);
  Fixture f(std::move(script));
  ASSERT_TRUE(f.tracker->start(f.app.runtime(), f.app.state(), "ws"));
  f.wait_played();
  f.tracker->stop();
  ASSERT_TRUE(f.tracker->wait_idle(5s));
  auto entries = f.entries("ws");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].end_time, at(5 + 60 * 5));  // closed by the 60th failure, not by the stop
}

TEST(Tracker, one_loop_at_a_time_and_start_needs_a_session) {
  // With an empty script every sample fails and no entry arises; only the loop's life is under
  // test.
  Fixture f({});
  f.app.sign_out();
  auto refused = f.tracker->start(f.app.runtime(), f.app.state(), "ws");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not authenticated");
  EXPECT_FALSE(f.tracker->is_tracking());
  EXPECT_EQ(f.tracker->running_loops(), 0);

  f.app.sign_in("user-1");
  ASSERT_TRUE(f.tracker->start(f.app.runtime(), f.app.state(), "ws"));
  ASSERT_TRUE(f.tracker->start(f.app.runtime(), f.app.state(), "other"));  // on already: nothing changes
  EXPECT_EQ(f.tracker->running_loops(), 1);
  // A stopped loop may still be winding down when the next one starts, so the count can pass 1 for
  // a moment and is polled until it settles.
  for (int i = 0; i < 20; ++i) {  // stop then start at once, again and again
    f.tracker->stop();
    ASSERT_TRUE(f.tracker->start(f.app.runtime(), f.app.state(), "ws"));
  }
  for (int i = 0; i < 2000 && f.tracker->running_loops() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.tracker->running_loops(), 1);
  f.tracker->stop();
  EXPECT_TRUE(f.tracker->wait_idle(5s));
}

TEST(Tracker, stop_cuts_a_long_sleep_short) {
  auto windows = std::make_shared<ScriptedWindows>(std::vector<std::optional<ForegroundSample>>{});
  test::TestApp app;
  app.sign_in("u");
  Tracker tracker(TrackerEnvironment{windows, [windows] { return windows->now(); }, std::chrono::hours(1)});
  ASSERT_TRUE(tracker.start(app.runtime(), app.state(), "ws"));
  // Gives the loop time to enter its one-hour sleep; wait_idle can then succeed within 5 s only if
  // the stop wakes it.
  std::this_thread::sleep_for(20ms);
  tracker.stop();
  EXPECT_TRUE(tracker.wait_idle(5s));
}

}  // namespace
}  // namespace tevra
