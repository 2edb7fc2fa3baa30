/*
 * Runs setup() against a FakeApp rooted in a temporary folder and checks what a start leaves on
 * disk, in the shared AppState and on stderr. Tests about later starts run setup() once in an
 * inner scope, change the stored files, then run it again on the same root. That first run matters
 * because it writes the migration marker: with no marker, the next start begins with a fresh store
 * and would discard whatever the test had put there. The scopes also close the app and the store
 * before the next step opens them again. The tray tests swap in a host that records the menu and
 * its callback, so a click is a plain function call.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/fake_app.h"
#include "app/identity.h"
#include "app/tray.h"
#include "context/updater/updater.h"
#include "kv_store/kv_store.h"
#include "shared/app_state.h"
#include "shared/install_id.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace tevra {
namespace {

using test::FakeApp;
using test::TempDir;

// Keeps the delayed window task from running, so a test that counts window shows sees just those
// it caused itself.
SetupOptions quiet() {
  SetupOptions o;
  o.start_window_task = false;
  return o;
}

// Opens the store on its own, apart from any app, so it reads what really reached the disk. A
// failure here is recorded without ending the calling test, which goes on with a null Json.
Json stored_identity(const std::filesystem::path& root) {
  auto store = open_kv_store(root / kKvStoreFileName);
  if (!store) {
    ADD_FAILURE() << store.error();
    return nullptr;
  }
  auto v = kv_store_read_json(**store, "device_identity", "current");
  // Two layers are checked: the outer one is empty when the read failed, the inner one when the
  // row is absent.
  if (!v || !*v) {
    ADD_FAILURE() << "no stored identity";
    return nullptr;
  }
  return **v;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a folder and a file can both be compared with plain
  // permissions such as 0700.
  return st.st_mode & 0777;
}

TEST(Setup, first_start_creates_marker_install_id_and_identity_and_a_second_start_keeps_them) {
  TempDir dir;
  const auto root = dir.path() / "com.tevra.desktop" / "tevra";
  std::string install_id;
  Json identity;
  {
    FakeApp app(root);
    auto out = setup(app, quiet());
    ASSERT_TRUE(out) << out.error();
    install_id = out->install_id;
    EXPECT_TRUE(is_valid_install_id(install_id));
    EXPECT_EQ(app.states().get<AppState>(), out->state);
    EXPECT_FALSE(out->state->session.lock_ignoring_poison()->has_value());
    EXPECT_EQ(out->state->quit_reminder_marker, root / "quit-reminder-notice.shown");
    EXPECT_TRUE(out->state->keep_in_menu_bar.load());
    EXPECT_FALSE(out->state->tray_present.load());
  }
  const auto marker = root / "migrations" / "auth_v3_full_reset.done";
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(parse_rfc3339_ms(test::read_file(marker)).has_value());
  EXPECT_EQ(test::read_file(root / "install-id"), install_id);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "install-id"), 0600u);
  identity = stored_identity(root);
  ASSERT_TRUE(parse_local_identity(identity));
  EXPECT_EQ(identity["publicKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(identity.begin().key(), "deviceId");

  {
    FakeApp app(root);
    auto out = setup(app, quiet());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->install_id, install_id);
    // The guard holds the identity lock until the scope ends, so the device id below is read under
    // it.
    auto slot = out->state->identity.lock_ignoring_poison();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->device_id, identity["deviceId"].get<std::string>());
  }
  // Compares the whole document, so a second start that changed just the key or its rotation time
  // would fail too.
  EXPECT_EQ(stored_identity(root), identity);
}

TEST(Setup, an_older_installation_without_the_marker_starts_with_a_fresh_store) {
  TempDir dir;
  const auto root = dir.path() / "tevra";
  {
    // The folder is made by hand because running setup() would also write the marker this test
    // needs to be absent.
    std::filesystem::create_directories(root);
    auto store = open_kv_store(root / kKvStoreFileName);
    ASSERT_TRUE(store);
    ASSERT_TRUE(kv_store_write_json(**store, "device_identity", "current",
                                    Json{{"deviceId", "old"}, {"publicKey", "k"}, {"keyRotatedAt", "t"}}));
  }
  {
    FakeApp app(root);
    auto out = setup(app, quiet());
    ASSERT_TRUE(out) << out.error();
  }
  EXPECT_NE(stored_identity(root)["deviceId"], "old");
}

TEST(Setup, a_marker_that_cannot_be_examined_stops_setup_and_keeps_the_store) {
  TempDir dir;
  const auto root = dir.path() / "tevra";
  // With a plain file in the folder's place, looking up the marker below it fails with "Not a
  // directory" instead of "No such file or directory". Setup has to tell the two apart: a missing
  // marker means a reset, while one that can't be examined must not cost the user the store.
  test::write_file(root / "migrations", "a file where the folder should be");
  test::write_file(root / kKvStoreFileName, "kept");
  FakeApp app(root);
  auto out = setup(app, quiet());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("Not a directory"), std::string::npos) << out.error();
  // The content isn't a database either, so finding it unchanged shows that setup stopped before
  // resetting the store or replacing it as corrupt.
  EXPECT_EQ(test::read_file(root / kKvStoreFileName), "kept");
}

TEST(Setup, an_install_id_that_cannot_be_written_does_not_stop_start_up) {
  TempDir dir;
  const auto root = dir.path() / "tevra";
  // A folder where the file should be: it can be neither read as an id nor replaced.
  std::filesystem::create_directories(root / "install-id");
  std::string first;
  {
    FakeApp app(root);
    auto out = setup(app, quiet());
    ASSERT_TRUE(out) << out.error();
    first = out->install_id;
    EXPECT_TRUE(is_valid_install_id(first));
  }
  EXPECT_TRUE(std::filesystem::is_directory(root / "install-id"));
  FakeApp again(root);
  auto out = setup(again, quiet());
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->install_id, first);  // nothing could be kept, so each start makes its own
}

TEST(Setup, a_store_file_that_is_no_store_is_replaced_with_one_plain_line) {
  TempDir dir;
  const auto root = dir.path() / "tevra";
  {
    FakeApp app(root);
    // Writes the marker, so the next start keeps the store file and gets as far as trying to open
    // it.
    ASSERT_TRUE(setup(app, quiet()));
  }
  const auto store = root / kKvStoreFileName;
  test::write_file(store, std::string(4096, 'x'));
  testing::internal::CaptureStderr();
  FakeApp app(root);
  auto out = setup(app, quiet());
  // Capturing ends before the first ASSERT: a failed ASSERT returns from the test, and a capture
  // left open would break the next test that starts one.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error();
  std::string moved;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    // The end of the moved file's name isn't known beforehand, so the file is found by its prefix
    // and its full path is then used in the expected line.
    if (e.path().filename().string().starts_with("tevra_desktop.sqlite.corrupt.")) moved = e.path().string();
  }
  ASSERT_FALSE(moved.empty());
  // Compares all of stderr, so an extra line from anywhere in this start fails the test.
  EXPECT_EQ(err, "[kv_store] Failed to open " + store.string() + " (failed to open database). Moving to " + moved +
                     " and recreating a fresh DB.\n");
}

TEST(Setup, an_unreadable_stored_identity_is_moved_aside_and_replaced) {
  TempDir dir;
  const auto root = dir.path() / "tevra";
  {
    FakeApp app(root);
    ASSERT_TRUE(setup(app, quiet()));
  }
  // Valid JSON without deviceId: the store opens and the row reads well, and only parsing it as an
  // identity fails.
  const Json broken = {{"publicKey", "k"}, {"keyRotatedAt", "t"}};
  {
    auto store = open_kv_store(root / kKvStoreFileName);
    ASSERT_TRUE(kv_store_write_json(**store, "device_identity", "current", broken));
  }
  ::testing::internal::CaptureStderr();
  {
    FakeApp app(root);
    auto out = setup(app, quiet());
    ASSERT_TRUE(out) << out.error();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[identity] stored device identity unreadable (missing field `deviceId`)"), std::string::npos)
      << err;
  auto store = open_kv_store(root / kKvStoreFileName);
  auto rows = kv_store_list(**store, "device_identity");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // "current" is a prefix of the other key, so it comes first in key order.
  EXPECT_EQ((*rows)[0].first, "current");
  EXPECT_TRUE(parse_local_identity((*rows)[0].second));
  EXPECT_TRUE((*rows)[1].first.starts_with("current.unreadable."));
  // The old row is kept whole under its new key, not just noted in the log.
  EXPECT_EQ((*rows)[1].second, broken);
}

TEST(Setup, cached_session_is_loaded_only_when_it_reads_as_a_session) {
  struct Case {
    Json cached;
    bool loaded;
  };
  // The first case has a token and a user and is loaded. The second lacks accessToken and the
  // third is a bare string; both leave the session empty, yet setup still succeeds.
  const Case cases[] = {
      {Json{{"accessToken", "a"}, {"user", {{"id", "u1"}}}}, true},
      {Json{{"user", {{"id", "u1"}}}}, false},
      {Json("not a session"), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto root = dir.path() / "tevra";
    {
      FakeApp app(root);
      ASSERT_TRUE(setup(app, quiet()));
    }
    {
      auto store = open_kv_store(root / kKvStoreFileName);
      ASSERT_TRUE(kv_store_write_json(**store, "notes_meta", local_store_key("auth", "session-cache"), c.cached));
    }
    FakeApp app(root);
    auto out = setup(app, quiet());
    ASSERT_TRUE(out) << out.error();
    auto session = out->state->session.lock_ignoring_poison();
    EXPECT_EQ(session->has_value(), c.loaded) << c.cached.dump();
    // Guarded because reading through an empty optional is undefined behaviour.
    if (c.loaded) EXPECT_EQ((*session)->user.id, "u1");
  }
}

class ScriptedTray final : public TrayHost {
 public:
  explicit ScriptedTray(std::string error = {}) : error_(std::move(error)) {}
  // Records the layout and the callback before deciding the result, so they can be inspected even
  // when the build is told to fail. An empty error_ means success.
  Status build(const TrayLayout& layout, std::function<void(std::string_view)> on_menu) override {
    layout_ = layout;
    on_menu_ = std::move(on_menu);
    if (!error_.empty()) return fail(error_);
    return {};
  }
  TrayLayout layout_;
  std::function<void(std::string_view)> on_menu_;

 private:
  std::string error_;
};

TEST(Setup, a_missing_tray_is_reported_and_start_up_goes_on) {
  TempDir dir;
  FakeApp app(dir.path() / "tevra");
  ScriptedTray tray("no StatusNotifierWatcher on the session bus");
  auto options = quiet();
  // Only a pointer is handed over; the tray is declared before out, so it outlives the result.
  options.tray = &tray;
  ::testing::internal::CaptureStderr();
  auto out = setup(app, options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(err, "[tray] not available: no StatusNotifierWatcher on the session bus\n");
  EXPECT_FALSE(out->state->tray_present.load());
}

TEST(Setup, the_tray_menu_opens_the_window_and_quits) {
  TempDir dir;
  FakeApp app(dir.path() / "tevra");
  ScriptedTray tray;
  auto options = quiet();
  options.tray = &tray;
  auto out = setup(app, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->state->tray_present.load());
  ASSERT_EQ(tray.layout_.items.size(), 2u);
  EXPECT_EQ(tray.layout_.id, "tevra-tray");
  EXPECT_EQ(tray.layout_.items[0].id, "tevra-tray-open");
  EXPECT_EQ(tray.layout_.items[0].label, "Open Tevra");
  EXPECT_EQ(tray.layout_.items[1].label, "Quit Tevra");

  // An id that isn't in the menu must do nothing. The count can be compared with exactly 0 and
  // then 1 because quiet() leaves the window task off.
  tray.on_menu_("unknown-item");
  EXPECT_EQ(app.main->shows.load(), 0);
  tray.on_menu_("tevra-tray-open");
  EXPECT_EQ(app.main->shows.load(), 1);
  // The layout checks above don't cover the second item's id; it is exercised here. The quit is
  // held back by a dialog, so no exit has been requested yet.
  tray.on_menu_("tevra-tray-quit");
  ASSERT_EQ(app.dialogs.size(), 1u);  // first quit with the tray: the reminder
  EXPECT_TRUE(app.exits.empty());
}

TEST(Setup, the_start_up_task_shows_a_hidden_window_once_and_leaves_a_visible_one) {
  for (bool visible : {false, true}) {
    TempDir dir;
    FakeApp app(dir.path() / "tevra");
    app.main->visible = visible;
    // Uses the default options instead of quiet(), since the window task is what is being tested.
    SetupOptions options;
    options.window_task_delay = std::chrono::milliseconds(20);
    ASSERT_TRUE(setup(app, options));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms for at most 5 s, so a slow machine doesn't fail the hidden case. The
    // visible case expects no show and skips the wait.
    while (!visible && app.main->shows.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Three times the 20 ms delay: time for a wrong second show of the hidden window, or a wrong
    // first show of the visible one, to be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(app.main->shows.load(), visible ? 0 : 1);
  }
}

TEST(Setup, the_application_updater_names_the_installation_with_its_install_id) {
  TempDir dir;
  FakeApp app(dir.path() / "tevra");
  auto out = setup(app, quiet());
  ASSERT_TRUE(out) << out.error();
  auto updater = app.states().get<updater::AppUpdater>();
  ASSERT_TRUE(updater);
  // Compares the whole list, so the install id must be the one and only header, and the same id
  // that setup returned.
  EXPECT_EQ(updater->settings().headers, (http::Pairs{{"Tevra-Install-Id", out->install_id}}));
  EXPECT_EQ(updater->settings().target, "linux");
  EXPECT_EQ(updater->settings().arch, "x86_64");
  EXPECT_EQ(updater->settings().current_version, "1.10.0");
}

}  // namespace
}  // namespace tevra
