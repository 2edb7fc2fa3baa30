/*
 * Exercises quitting and closing the main window against a fake app that records dialogs, exits
 * and hides. quit_with_reminder ends in a reminder, a confirm question or exit(0), unless a dialog
 * is already up; on_main_window_close hides the window, asks, or lets the close proceed. AppState
 * carries the settings and quit_dialog_open, which keeps a second dialog from opening, while a
 * marker file remembers that the reminder was shown. A dialog stays unanswered until the test
 * calls answer_dialog.
 */
#include "app/quit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/fake_app.h"
#include "shared/app_state.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace tevra {
namespace {

using test::FakeApp;
using test::TempDir;

// The reminder needs keep and tray set and marker unset. Any other mix falls to confirm, which
// asks when set and exits when not. dialog_open silences either dialog but does not hold back a
// plain exit.
struct QuitCase {
  const char* name;
  bool keep, tray, marker, confirm, dialog_open;
  const char* dialog;  // the text shown, or nullptr
  bool exits;          // exit(0) at once
  bool marker_after;
};

class QuitFlow : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitFlow, follows_the_decision_table) {
  const auto& c = GetParam();
  TempDir dir;
  FakeApp app(dir.path());
  auto state = std::make_shared<AppState>();
  state->keep_in_menu_bar = c.keep;
  state->tray_present = c.tray;
  *state->confirm_before_quit.lock_ignoring_poison() = c.confirm;
  state->quit_dialog_open = c.dialog_open;
  state->quit_reminder_marker = dir.path() / kQuitReminderMarkerName;
  // The text is no timestamp on purpose: the file's existence alone counts as "already reminded".
  if (c.marker) test::write_file(state->quit_reminder_marker, "earlier");

  quit_with_reminder(app, state);

  if (c.dialog) {
    ASSERT_EQ(app.dialogs.size(), 1u);
    EXPECT_EQ(app.dialogs[0].message, c.dialog);
    EXPECT_EQ(app.dialogs[0].title, "Quit Tevra");
    EXPECT_EQ(app.dialogs[0].ok_label, "Quit");
    EXPECT_EQ(app.dialogs[0].cancel_label, "Cancel");
    // Nobody has answered yet, so the flag must still be up for a further quit to stay silent.
    EXPECT_TRUE(state->quit_dialog_open.load());
  } else {
    EXPECT_TRUE(app.dialogs.empty());
  }
  EXPECT_EQ(app.exits, c.exits ? std::vector<int>{0} : std::vector<int>{});
  // No dialog was answered in this test, so a marker that appears here was written when the
  // reminder was shown, not when it was dismissed.
  EXPECT_EQ(std::filesystem::exists(state->quit_reminder_marker), c.marker_after);
}

constexpr const char* kReminder =
    "Reminders won't arrive while Tevra is quit. Closing the window instead keeps it running in the menu bar.";
constexpr const char* kConfirm = "Are you sure you want to quit Tevra?";

// Two rows show the limits of dialog_open: reminder_already_on_screen opens nothing and leaves no
// marker, while no_tray_no_confirm_exits quits with the flag set, since there is nothing to ask.
INSTANTIATE_TEST_SUITE_P(
    Table, QuitFlow,
    ::testing::Values(
        QuitCase{"tray_first_quit_shows_reminder", true, true, false, false, false, kReminder, false, true},
        QuitCase{"tray_first_quit_with_confirm_shows_reminder", true, true, false, true, false, kReminder, false, true},
        QuitCase{"reminder_already_on_screen", true, true, false, false, true, nullptr, false, false},
        QuitCase{"marker_then_confirm", true, true, true, true, false, kConfirm, false, true},
        QuitCase{"no_tray_confirm", false, true, false, true, false, kConfirm, false, false},
        QuitCase{"tray_missing_confirm", true, false, false, true, false, kConfirm, false, false},
        QuitCase{"confirm_already_on_screen", true, true, true, true, true, nullptr, false, true},
        QuitCase{"no_tray_confirm_on_screen", false, false, false, true, true, nullptr, false, false},
        QuitCase{"marker_no_confirm_exits", true, true, true, false, false, nullptr, true, true},
        QuitCase{"no_tray_no_confirm_exits", false, false, false, false, true, nullptr, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// dir comes before app because app is built from its path. The marker sits in "sub", which is not
// created here, so the code under test has to make the folder. keep_in_menu_bar keeps its AppState
// default, which the reminder tests need to be on.
struct Fixture {
  TempDir dir;
  FakeApp app{dir.path()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  Fixture() {
    state->tray_present = true;
    state->quit_reminder_marker = dir.path() / "sub" / kQuitReminderMarkerName;
  }
};

TEST(QuitFlow, reminder_is_written_once_with_the_time_and_cancel_keeps_running) {
  Fixture f;
  quit_with_reminder(f.app, f.state);
  const auto first = test::read_file(f.state->quit_reminder_marker);
  EXPECT_TRUE(parse_rfc3339_ms(first).has_value()) << first;
  f.app.answer_dialog(false);
  EXPECT_FALSE(f.state->quit_dialog_open.load());
  EXPECT_TRUE(f.app.exits.empty());

  // The next quit shows no reminder and, with confirm off, exits at once.
  quit_with_reminder(f.app, f.state);
  EXPECT_EQ(f.app.dialogs.size(), 1u);
  EXPECT_EQ(f.app.exits, std::vector<int>{0});
  // An unchanged time shows that the second quit did not rewrite the marker.
  EXPECT_EQ(test::read_file(f.state->quit_reminder_marker), first);
}

TEST(QuitFlow, quit_in_the_reminder_exits_even_with_confirm_on) {
  Fixture f;
  *f.state->confirm_before_quit.lock_ignoring_poison() = true;
  quit_with_reminder(f.app, f.state);
  f.app.answer_dialog(true);
  EXPECT_EQ(f.app.dialogs.size(), 1u);
  EXPECT_EQ(f.app.exits, std::vector<int>{0});
}

TEST(QuitFlow, a_marker_that_cannot_be_written_shows_the_reminder_again) {
  Fixture f;
  // A regular file where the marker's folder should be: the marker can never be created.
  test::write_file(f.dir.path() / "sub", "not a folder");
  quit_with_reminder(f.app, f.state);
  // Without this answer quit_dialog_open would stay set and the second quit would show nothing,
  // whatever the state of the marker.
  f.app.answer_dialog(false);
  quit_with_reminder(f.app, f.state);
  ASSERT_EQ(f.app.dialogs.size(), 2u);
  EXPECT_EQ(f.app.dialogs[1].message, kReminder);
}

TEST(QuitFlow, poisoned_confirm_flag_is_still_read) {
  Fixture f;
  // With keep off the reminder is out of the way, so the outcome rests on the confirm flag alone:
  // losing its value to the poisoning would mean an exit instead of the question.
  f.state->keep_in_menu_bar = false;
  *f.state->confirm_before_quit.lock_ignoring_poison() = true;
  f.state->confirm_before_quit.poison_for_test();
  quit_with_reminder(f.app, f.state);
  ASSERT_EQ(f.app.dialogs.size(), 1u);
  EXPECT_EQ(f.app.dialogs[0].message, kConfirm);
}

struct CloseCase {
  const char* name;
  bool keep, tray, confirm;
  CloseDecision decision;
  int hides;
  std::size_t dialogs;
};

// Closing has its own order of choices: keep and tray together hide the window even with confirm
// on, and no reminder appears although the marker is missing. Otherwise confirm decides between
// asking and proceeding.
class MainWindowClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(MainWindowClose, hides_asks_or_proceeds) {
  const auto& c = GetParam();
  Fixture f;
  f.state->keep_in_menu_bar = c.keep;
  f.state->tray_present = c.tray;
  *f.state->confirm_before_quit.lock_ignoring_poison() = c.confirm;
  f.app.main->visible = true;
  EXPECT_EQ(on_main_window_close(f.app, f.state), c.decision);
  EXPECT_EQ(f.app.main->hides.load(), c.hides);
  EXPECT_EQ(f.app.dialogs.size(), c.dialogs);
  // Even Proceed makes no exit call; the decision is handed back to the caller.
  EXPECT_TRUE(f.app.exits.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MainWindowClose,
    ::testing::Values(CloseCase{"tray_keeps_running", true, true, true, CloseDecision::Hide, 1, 0},
                      CloseCase{"keep_off_confirm_on_asks", false, true, true, CloseDecision::Confirm, 0, 1},
                      CloseCase{"no_tray_confirm_on_asks", true, false, true, CloseDecision::Confirm, 0, 1},
                      CloseCase{"keep_off_confirm_off_closes", false, true, false, CloseDecision::Proceed, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainWindowClose, a_second_close_while_asking_adds_no_dialog) {
  Fixture f;
  f.state->keep_in_menu_bar = false;
  *f.state->confirm_before_quit.lock_ignoring_poison() = true;
  EXPECT_EQ(on_main_window_close(f.app, f.state), CloseDecision::Confirm);
  // The answer is still Confirm, not Proceed, so the window stays open while the first dialog
  // waits.
  EXPECT_EQ(on_main_window_close(f.app, f.state), CloseDecision::Confirm);
  EXPECT_EQ(f.app.dialogs.size(), 1u);
  f.app.answer_dialog(true);
  EXPECT_EQ(f.app.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace tevra
