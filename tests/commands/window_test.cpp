/*
 * Calls the window and quit-setting commands directly and checks both their answers and the state
 * they leave behind. The full screen command is a coroutine and goes through toggle, which waits
 * for it on the app's executor; the others are plain functions that take the Invocation by
 * reference. Window commands find their target through the label in the Caller, and the fake
 * window's error strings make a chosen step fail. The quit settings live in an AppState that the
 * test registers and also keeps hold of.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/fake_app.h"
#include "ipc/invocation.h"
#include "shared/app_state.h"

namespace tevra::commands {
boost::asio::awaitable<Result<Json>> window_toggle_fullscreen(ipc::Invocation inv);
Result<Json> print_page(ipc::Invocation& inv);
Result<Json> set_confirm_before_quit(ipc::Invocation& inv);
Result<Json> set_keep_in_menu_bar(ipc::Invocation& inv);
}  // namespace tevra::commands

namespace tevra {
namespace {

using test::FakeApp;

// The label picks the calling window, by default the fake main one. Blocking on the future means a
// test sees the finished change.
Result<Json> toggle(FakeApp& app, std::string label = "main") {
  ipc::Invocation inv("window_toggle_fullscreen", Json::object(), &app, ipc::Caller{"tevra://localhost", label});
  return boost::asio::co_spawn(app.runtime().tasks(), commands::window_toggle_fullscreen(std::move(inv)),
                               boost::asio::use_future)
      .get();
}

TEST(WindowCommands, toggling_full_screen_twice_answers_true_then_false) {
  FakeApp app;
  auto first = toggle(app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json(true));
  EXPECT_TRUE(app.main->fullscreen.load());
  // The command takes no target value: it reads the current state and sets the opposite, so the
  // second answer depends on the first call having taken effect.
  auto second = toggle(app);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, Json(false));
  EXPECT_FALSE(app.main->fullscreen.load());
}

TEST(WindowCommands, full_screen_failures_name_the_step) {
  FakeApp app;
  app.main->query_error = "query broke";
  EXPECT_EQ(toggle(app).error(), "window_is_fullscreen_failed: query broke");
  // The query comes before the set, so its error has to be cleared for the second failure to be
  // reached at all.
  app.main->query_error.clear();
  app.main->set_error = "set broke";
  EXPECT_EQ(toggle(app).error(), "window_set_fullscreen_failed: set broke");
  // A failed set must leave the window as it was.
  EXPECT_FALSE(app.main->fullscreen.load());
}

TEST(WindowCommands, print_needs_the_calling_window) {
  FakeApp app;
  ipc::Invocation from_main("print_page", Json::object(), &app, ipc::Caller{"tevra://localhost", "main"});
  EXPECT_EQ(commands::print_page(from_main), Json(nullptr));
  EXPECT_EQ(app.main->prints.load(), 1);
  // An empty label belongs to no window, so the command has nothing to print and must say so.
  ipc::Invocation from_nowhere("print_page", Json::object(), &app, ipc::Caller{"tevra://localhost", ""});
  EXPECT_EQ(commands::print_page(from_nowhere).error(), "current webview is not a WebviewWindow");
  app.main->print_error = "no printer";
  EXPECT_EQ(commands::print_page(from_main).error(), "print_failed: no printer");
}

TEST(WindowCommands, quit_switches_set_the_flags_and_read_their_arguments) {
  FakeApp app;
  auto state = std::make_shared<AppState>();
  // The app and the test share one AppState, which lets the test read the flags the handlers
  // change.
  app.states().manage(state);
  ipc::Invocation confirm("set_confirm_before_quit", Json{{"value", true}}, &app);
  EXPECT_EQ(commands::set_confirm_before_quit(confirm), Json(nullptr));
  EXPECT_TRUE(*state->confirm_before_quit.lock_ignoring_poison());
  ipc::Invocation keep("set_keep_in_menu_bar", Json{{"value", false}}, &app);
  EXPECT_EQ(commands::set_keep_in_menu_bar(keep), Json(nullptr));
  EXPECT_FALSE(state->keep_in_menu_bar.load());

  // A string is not converted to a boolean. The call fails while reading arguments, so the flag
  // keeps its value.
  ipc::Invocation wrong("set_keep_in_menu_bar", Json{{"value", "yes"}}, &app);
  auto r = commands::set_keep_in_menu_bar(wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `value` for command `set_keep_in_menu_bar`: ")) << r.error();
  EXPECT_FALSE(state->keep_in_menu_bar.load());

  // Marks the lock as poisoned. The command must then refuse to write, so the true set earlier
  // survives, and the test has to ignore the poison to read it.
  state->confirm_before_quit.poison_for_test();
  ipc::Invocation off("set_confirm_before_quit", Json{{"value", false}}, &app);
  EXPECT_EQ(commands::set_confirm_before_quit(off).error(), "confirm_before_quit_lock_poisoned");
  EXPECT_TRUE(*state->confirm_before_quit.lock_ignoring_poison());
}

}  // namespace
}  // namespace tevra
