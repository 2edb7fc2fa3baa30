// The account commands through the command table: argument reading, states,
// and answers as the page receives them.
#include <gtest/gtest.h>

#include <future>

#include "ipc/dispatch.h"
#include "ipc/mail_event.h"
#include "mail/accounts/account_fixture.h"
#include "platform/headless/headless_app.h"
#include "shared/app_state.h"
#include "shared/runtime.h"

namespace tevra {
namespace {

// Puts a headless app on top of the fixture's running host, so the tests reach it by command name
// and JSON text as the page does. The runtime is declared before the app because the app is built
// from it.
struct AccountIpc : test::AccountHostFixture {
  Runtime runtime{2, 2};
  std::shared_ptr<HeadlessApp> app =
      std::make_shared<HeadlessApp>(runtime, root.path(), std::make_shared<LineWriter>(stderr));
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  // The base class starts the host first. The app config then names the keychain service that host
  // was started with, so both refer to the same stored entries.
  void SetUp() override {
    AccountHostFixture::SetUp();
    state->config.keychain_service = test::kService;
    // The fixture's host state lives in the fixture; the registry holds it without owning it.
    app->states().manage(std::shared_ptr<MailHostState>(&host, [](MailHostState*) {}));
    app->states().manage(state);
  }
  // The runtime stops before the base class stops the host, because command work on the runtime
  // may still be using that host.
  void TearDown() override {
    runtime.stop();
    AccountHostFixture::TearDown();
  }
  Result<Json> call(const std::string& name, const std::string& args) {
    // The promise is shared with the callback. An answer that comes after the ten-second wait has
    // given up still finds a live promise, although this function has returned.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    EXPECT_TRUE(ipc::invoke_handler(*app, name, Json::parse(args), {"tevra://localhost", "main"},
                                    [answer](Result<Json> r) { answer->set_value(std::move(r)); }));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }
  // Folds success and failure into one string for the table. They stay distinguishable: a JSON
  // string would be dumped with its quotes, an error code without.
  static std::string text(const Result<Json>& r) { return r ? r->dump() : r.error(); }
};

// The rows run against one host with no account and no session, which is why the list is [] and
// forgetting the user answers not_signed_in.
TEST_F(AccountIpc, argument_and_state_errors) {
  struct Case {
    const char* name;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"mail_set_classify_items", R"({"items":{}})",
       "invalid args `items` for command `mail_set_classify_items`: invalid type: map, expected a sequence"},
      {"mail_disconnect", R"({"accountId":"x"})",
       "invalid args `confirmed` for command `mail_disconnect`: missing required key confirmed"},
      {"mail_forget_signed_in_user", "{}", "not_signed_in"},
      {"mail_set_history_depth", R"({"accountId":"imap:x","depth":"sixmonths"})", "invalid_history_depth"},
      {"mail_sync_now", R"({"accountId":null})", "null"},
      {"mail_list_accounts", "{}", "[]"},
      {"mail_search_server", R"({"input":{"accountId":"a","query":"q","limit":-1}})", ""},
  };
  for (const auto& c : cases) {
    auto got = text(call(c.name, c.args));
    // An empty answer marks the row whose message is matched only up to the command name, which
    // leaves the wording about -1 open. The `confirmed` row gets the same treatment below.
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with("invalid args `input` for command `mail_search_server`: ")) << got;
    } else if (c.answer.starts_with("invalid args `confirmed`")) {
      EXPECT_TRUE(got.starts_with("invalid args `confirmed` for command `mail_disconnect`: ")) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.name;
    }
  }
}

TEST_F(AccountIpc, connected_accounts_are_listed_disconnected_and_forgotten) {
  ASSERT_TRUE(connect("ann@x.org"));
  auto list = call("mail_list_accounts", "{}");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // connect() passed no depth, so this is the default.
  EXPECT_EQ((*list)[0]["historyDepth"], "twelveMonths");
  auto changed = text(call("mail_set_history_depth", R"({"accountId":"imap:ann@x.org","depth":"everything"})"));
  // Comparing with a view read afresh from the host shows that the change was stored and not
  // merely echoed.
  EXPECT_EQ(changed, account_view_json(*account_view_by_id(host, "imap:ann@x.org")).dump());
  EXPECT_NE(changed.find(R"("historyDepth":"everything")"), std::string::npos);
  EXPECT_EQ(text(call("mail_disconnect", R"({"accountId":"imap:ann@x.org","confirmed":false})")),
            R"({"status":"purged"})");
  EXPECT_EQ(text(call("mail_list_accounts", "{}")), "[]");

  ASSERT_TRUE(connect("bob@x.org"));
  *state->session.lock_ignoring_poison() = AuthSession{.access_token = "t", .user = {"u", std::nullopt}};
  // The session's user id "u" is the user the fixture started the host for. Afterwards the list
  // answers mail_not_started instead of [], so the host is down as well.
  EXPECT_EQ(text(call("mail_forget_signed_in_user", "{}")), "1");
  EXPECT_EQ(text(call("mail_list_accounts", "{}")), "mail_not_started");
  // This reads the credential store directly, so it works without a running host.
  EXPECT_FALSE(password_of("imap:bob@x.org"));
}

}  // namespace
}  // namespace tevra
