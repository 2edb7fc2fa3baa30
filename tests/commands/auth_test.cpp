// The cloud-session hand-over: what it stores and what it asks of the mail host.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/invocation.h"
#include "mail/auth/cloud_session.h"
#include "mail/auth/host_hooks.h"
#include "shared/app_state.h"

namespace tevra::commands {
// Drives the auth_set_cloud_session coroutine with a fake application and a fake mail host, then
// compares the recorded host calls, the host's running user and the session held in AppState.
// HandOver registers both objects in the app's state registry, call() runs one command to
// completion on its own io_context, and stored_token() reads the outcome back under the session
// lock. The tests cover the order of stop and start, a failing start, refused arguments, a
// poisoned lock, an app without a host or data root, and the settings passed at a start.
boost::asio::awaitable<Result<Json>> auth_set_cloud_session(ipc::Invocation inv);
}

namespace tevra {
namespace {

// Records the calls; runs a host for one user at a time like the real one.
class RecordingHost final : public MailHostControl {
 public:
  std::optional<std::string> mail_host_user() override { return running; }
  // Clears the running user, so a later start gets past the same-user return. A stop with nothing
  // running is recorded as "stop -", which makes a needless stop visible in the call list.
  void stop_mail_host() override {
    calls.push_back("stop " + running.value_or("-"));
    running.reset();
  }
  // Records the call and its arguments before deciding the outcome, so a failing start still shows
  // in calls. Starting a second user without a stop is not refused here; only the recorded order
  // reveals it.
  Status start_mail_host(const std::filesystem::path& root, const std::string& user, std::shared_ptr<KvStore>,
                         const MailAuthConfig& config) override {
    calls.push_back("start " + user);
    last_root = root;
    last_config = config;
    // Returns before running is assigned, so a failed start leaves no user behind.
    if (start_error) return fail(*start_error);
    if (running == user) return {};
    running = user;
    return {};
  }
  std::optional<std::string> running;
  std::vector<std::string> calls;
  std::optional<std::string> start_error;
  std::filesystem::path last_root;
  MailAuthConfig last_config;
};

class TestApp final : public AppHandle {
 public:
  // There is no Runtime to return a reference to, so a code path that asks for one ends the test
  // process.
  Runtime& runtime() override { std::abort(); }
  ipc::StateRegistry& states() override { return states_; }
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return nullptr; }
  std::filesystem::path data_root() const override { return root; }
  void emit(std::string_view, const Json&) override {}
  std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }
  void message_dialog(MessageDialog, std::function<void(bool)> done) override { done(false); }
  void pick_files(std::string, bool, std::function<void(std::vector<std::filesystem::path>)> done) override {
    done({});
  }
  void pick_folder(std::string, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  Status open_url(std::string_view) override { return {}; }
  void exit(int) override {}
  void restart() override {}
  std::filesystem::path root = "/data/tevra";
  ipc::StateRegistry states_;
};

// co_spawn only queues the coroutine; ctx.run() executes it on this thread and returns when no
// work is left. By then the completion handler has filled out, which the last line relies on.
Result<Json> call(TestApp& app, Json args) {
  boost::asio::io_context ctx;
  std::optional<Result<Json>> out;
  boost::asio::co_spawn(ctx, commands::auth_set_cloud_session(ipc::Invocation("auth_set_cloud_session", std::move(args), &app)),
                        [&](std::exception_ptr, Result<Json> r) { out = std::move(r); });
  ctx.run();
  return std::move(*out);
}

Json session_of(const std::string& user, const std::string& token) {
  return Json{{"accessToken", token}, {"user", {{"id", user}}}};
}

class HandOver : public ::testing::Test {
 protected:
  // The fixture keeps its own pointers to both objects, so a test can prepare and inspect exactly
  // what the command finds. Only the calendar side gets a Microsoft id, which the settings test
  // uses as the fallback.
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->config.keychain_service = "svc";
    state_->config.mail_google_client_id = "gid";
    state_->config.calendar_microsoft_client_id = "cal-ms";
    app_.states().manage<AppState>(state_);
    host_ = std::make_shared<RecordingHost>();
    app_.states().manage<MailHostControl>(host_);
    // A value inherited from the shell would win over the calendar id.
    unsetenv("TEVRA_EMAIL_MICROSOFT_CLIENT_ID");
  }
  // Reads past the poison flag, because RefusalsChangeNothing must still see the token after
  // poisoning the lock.
  std::optional<std::string> stored_token() {
    auto lock = state_->session.lock_ignoring_poison();
    if (!lock->has_value()) return std::nullopt;
    return (*lock)->access_token;
  }
  TestApp app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingHost> host_;
};

// The steps share one fixture, so each finds the session stored by the one before. Step three, for
// example, begins with t2 stored and U running, hands over V, and expects "stop U", "start V" and
// t3.
TEST_F(HandOver, Table) {
  struct Step {
    const char* name;
    Json args;
    std::optional<std::string> host_before;
    std::vector<std::string> calls;
    std::optional<std::string> host_after;
    std::optional<std::string> stored;
  } steps[] = {
      {"first sign-in starts the host", {{"session", session_of("U", "t1")}}, std::nullopt, {"start U"}, "U", "t1"},
      {"same user, new tokens: host untouched", {{"session", session_of("U", "t2")}}, "U", {"start U"}, "U", "t2"},
      {"another user: stop then start", {{"session", session_of("V", "t3")}}, "U", {"stop U", "start V"}, "V", "t3"},
      {"null signs out", {{"session", nullptr}}, "V", {"stop V"}, std::nullopt, std::nullopt},
      {"absent signs out too", Json::object(), "U", {"stop U"}, std::nullopt, std::nullopt},
      {"signed out without host", Json::object(), std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Sets the user directly, so the setup adds nothing to calls. The fifth step needs this: the
    // fourth left the host stopped, yet it must find U running.
    host_->running = s.host_before;
    host_->calls.clear();
    auto r = call(app_, s.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(host_->calls, s.calls);
    EXPECT_EQ(host_->running, s.host_after);
    EXPECT_EQ(stored_token(), s.stored);
  }
  EXPECT_EQ(host_->last_root, "/data/tevra");
}

TEST_F(HandOver, StartFailureKeepsTheSessionAndAnswersNull) {
  host_->start_error = "mail store: bad user id a.b";
  auto r = call(app_, {{"session", session_of("a.b", "t")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(stored_token(), "t");
  EXPECT_EQ(host_->running, std::nullopt);
  host_->start_error.reset();
  ASSERT_TRUE(call(app_, {{"session", session_of("a.b", "t")}}));  // a later hand-over tries again
  EXPECT_EQ(host_->running, "a.b");
}

// U is signed in first and the bad sessions all name V or nobody, so a command that acted before
// checking would show up as a host call or a changed token.
TEST_F(HandOver, RefusalsChangeNothing) {
  ASSERT_TRUE(call(app_, {{"session", session_of("U", "t1")}}));
  host_->calls.clear();
  // The first three differ from a good session only in expiresAt: a fraction, a string, and 2^64 -
  // 1, which does not fit a signed 64-bit integer. The fourth has no user.
  for (const char* bad : {R"({"accessToken":"a","user":{"id":"V"},"expiresAt":1.5})",
                          R"({"accessToken":"a","user":{"id":"V"},"expiresAt":"123"})",
                          R"({"accessToken":"a","user":{"id":"V"},"expiresAt":18446744073709551615})",
                          R"({"accessToken":"a"})"}) {
    SCOPED_TRACE(bad);
    auto r = call(app_, {{"session", Json::parse(bad)}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid args `session` for command `auth_set_cloud_session`: ")) << r.error();
  }
  state_->session.poison_for_test();
  auto r = call(app_, {{"session", session_of("V", "t9")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_EQ(host_->running, "U");
  EXPECT_EQ(stored_token(), "t1");
}

TEST_F(HandOver, NoHostOrNoDataRootOnlyStores) {
  TestApp bare;
  bare.states().manage<AppState>(state_);
  ASSERT_TRUE(call(bare, {{"session", session_of("U", "t1")}}));
  EXPECT_EQ(stored_token(), "t1");

  // The second half hands over t2, so its check cannot pass on the t1 stored by the first half.
  app_.root.clear();
  ASSERT_TRUE(call(app_, {{"session", session_of("U", "t2")}}));
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_EQ(stored_token(), "t2");
}

// A blank value counts as unset and gives the calendar id, while "  ms-id  " is trimmed to
// "ms-id".
TEST_F(HandOver, MailSettingsReadTheMicrosoftIdAtEachHandOver) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "cal-ms"}, {"   ", "cal-ms"}, {"  ms-id  ", "ms-id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      setenv("TEVRA_EMAIL_MICROSOFT_CLIENT_ID", c.env, 1);
    } else {
      unsetenv("TEVRA_EMAIL_MICROSOFT_CLIENT_ID");
    }
    host_->running.reset();
    ASSERT_TRUE(call(app_, {{"session", session_of("U", "t")}}));
    EXPECT_EQ(host_->last_config.microsoft_client_id, c.want);
    EXPECT_EQ(host_->last_config.keychain_service, "svc");
    EXPECT_EQ(host_->last_config.google_client_id, "gid");
    EXPECT_EQ(host_->last_config.google_client_secret, std::nullopt);
  }
  // The environment belongs to the whole process, so the last value would otherwise reach later
  // tests.
  unsetenv("TEVRA_EMAIL_MICROSOFT_CLIENT_ID");
}

}  // namespace
}  // namespace tevra
