// The reader commands through the command table, with a real mail store as the running engine's:
// argument and state handling, error texts and answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "ipc/dispatch.h"
#include "mail/reader/account_requests.h"
#include "mail/host/host_state.h"
#include "support/mail_fixture.h"
#include "support/test_app.h"

namespace tevra {
namespace {

// SetUp seeds one account, one inbox and one message whose only unsubscribe route is a web link.
// The engine stays off until start_engine(), so a single test can compare the answers on both
// sides of that step.
class ReaderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(host);
    fx.account("acc", "me@example.org");
    box = fx.mailbox("acc", "INBOX", "inbox");
    fx.message({.account = "acc",
                .thread = "t1",
                .mailboxes = {box},
                .ext_id = "m1",
                .from_email = "news@example.com",
                .list_unsubscribe = "<https://example.com/u>"});
  }

  void start_engine() {
    install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()}));
  }

  Result<Json> call(const std::string& name, const char* args) {
    // Shared with the callback so that a late answer, after the wait below has timed out, does not
    // write to a destroyed promise.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, Json::parse(args), ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    if (!known) return fail("unknown command");
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }

  test::TestApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  test::MailFixture fx;
  // Filled from the fixture in SetUp and used to file messages. The commands below name the same
  // mailbox as "acc|INBOX", the account and the mailbox name joined by a bar.
  std::string box;
};

TEST_F(ReaderCommands, AnswersBeforeAndAfterTheEngineStarts) {
  struct Case {
    const char* name;
    const char* args;
    const char* before;  // error text without a running engine
  };
  // The first seven commands need the engine and report its absence. The two backfill commands
  // depend on a running account instead, so they answer account_not_running at this stage.
  const Case cases[] = {
      {"mail_unsubscribe_plan", R"({"threadId":"t1","messageId":"m1"})", "mail_not_started"},
      {"mail_unsubscribe", R"({"threadId":"t1","messageId":"m1","allowMailto":false})", "mail_not_started"},
      {"mail_get_invite", R"({"threadId":"t1","messageId":"m1"})", "mail_not_started"},
      {"mail_rsvp", R"({"threadId":"t1","messageId":"m1","answer":"accept"})", "mail_not_started"},
      {"mail_set_follow_up", R"({"input":{"threadId":"t1","dueMs":5}})", "mail_not_started"},
      {"mail_release_new_senders", R"({"threadIds":["t1"]})", "mail_not_started"},
      {"mail_open_folder", R"({"mailboxId":"acc|INBOX"})", "mail_not_started"},
      {"mail_backfill", R"({"accountId":"acc"})", "account_not_running"},
      {"mail_cancel_backfill", R"({"accountId":"acc"})", "account_not_running"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args).error(), c.before) << c.name;
  // An empty list of visible threads is accepted with no engine and answers null, unlike the
  // commands in the table.
  EXPECT_EQ(*call("mail_set_visible", R"({"threadIds":[]})"), nullptr);

  start_engine();
  EXPECT_EQ(json_text(*call("mail_unsubscribe_plan", R"({"threadId":"t1","messageId":"m1"})")),
            R"([{"kind":"web","url":"https://example.com/u"}])");
  // allowMailto permits a mail but does not force one. The message offers only a web link, so the
  // command hands the URL back with done false, leaving the page to be opened by the caller, and
  // fellBack stays false.
  EXPECT_EQ(json_text(*call("mail_unsubscribe", R"({"threadId":"t1","messageId":"m1","allowMailto":true})")),
            R"({"method":"web","done":false,"url":"https://example.com/u","fellBack":false,"error":null})");
  EXPECT_EQ(*call("mail_get_invite", R"({"threadId":"t1","messageId":"m1"})"), nullptr);
  // "maybe" is a valid answer, so this gets past argument reading and fails because m1 carries no
  // invite. The value "yes", tried in ArgumentErrors, is refused earlier.
  EXPECT_EQ(call("mail_rsvp", R"({"threadId":"t1","messageId":"m1","answer":"maybe"})").error(), "invite_not_found");
  EXPECT_EQ(call("mail_get_invite", R"({"threadId":"t1","messageId":"m2"})").error(), "message_not_found");
  EXPECT_EQ(call("mail_unsubscribe_plan", R"({"threadId":"","messageId":"m1"})").error(), "invalid_id");
  EXPECT_EQ(*call("mail_set_follow_up", R"({"input":{"threadId":"t1","dueMs":5}})"), nullptr);
  // Zero is refused as a due time, whereas leaving dueMs out, as in the next call, is accepted.
  // The two must not be treated alike.
  EXPECT_EQ(call("mail_set_follow_up", R"({"input":{"threadId":"t1","dueMs":0}})").error(), "invalid_due");
  EXPECT_EQ(*call("mail_set_follow_up", R"({"input":{"threadId":"t1"}})"), nullptr);
  EXPECT_EQ(*call("mail_release_new_senders", R"({"threadIds":["t1"]})"), nullptr);
  // The mailbox is looked up before the account's state is checked: acc|Nope fails on the lookup,
  // while acc|INBOX exists and fails only because its account is not running.
  EXPECT_EQ(call("mail_open_folder", R"({"mailboxId":"acc|Nope"})").error(), "mailbox_not_found");
  EXPECT_EQ(call("mail_open_folder", R"({"mailboxId":"acc|INBOX"})").error(), "account_not_running");
  EXPECT_EQ(*call("mail_set_visible", R"({"threadIds":["t1"]})"), nullptr);
}

TEST_F(ReaderCommands, ArgumentErrors) {
  start_engine();
  // Only the argument's name is searched for in these errors, so the rest of the wording can
  // change without breaking the test.
  EXPECT_NE(call("mail_rsvp", R"({"threadId":"t1","messageId":"m1","answer":"yes"})").error().find("answer"),
            std::string::npos);
  EXPECT_NE(call("mail_unsubscribe", R"({"threadId":"t1","messageId":"m1"})").error().find("allowMailto"),
            std::string::npos);
  EXPECT_NE(call("mail_set_follow_up", R"({"input":{"dueMs":5}})").error().find("threadId"), std::string::npos);
}

// Records the bodies the command asks a running account to prefetch.
class VisibleBodies final : public AccountRequests {
 public:
  bool replace_visible_bodies(std::string_view, const std::vector<std::int64_t>& ids) override {
    // The list is replaced, not appended to, so asked holds the ids of the latest request only.
    asked = ids;
    return true;
  }
  bool queue_ondemand_sync(std::string_view, const std::optional<std::string>&) override { return true; }
  bool cancel_backfill(std::string_view) override { return true; }
  std::vector<std::int64_t> asked;
};

// A hidden (deleted) message is never shown, so its body is not prefetched either.
TEST_F(ReaderCommands, VisibleThreadsPrefetchOnlyTheMessagesTheReaderShows) {
  // The flags value 16 is what hides this message. It is dated 100 ms before the shown one, in the
  // same thread and mailbox, so the flag is what must keep it out of the request.
  const auto hidden = fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "m2",
                                  .date_ms = 1'700'000'000'100, .flags = 16});
  const auto shown = fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "m3",
                                 .date_ms = 1'700'000'000'200});
  auto requests = std::make_shared<VisibleBodies>();
  // This setter takes no host, so the recorder is not tied to this fixture. It is reset to nullptr
  // before the first ASSERT, because a failing ASSERT leaves the test at once and would skip a
  // later reset.
  set_account_requests(requests);
  start_engine();
  const auto answer = call("mail_set_visible", R"({"threadIds":["t1"]})");
  set_account_requests(nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(requests->asked.size(), 2u);  // the new one and the first message of the fixture
  // The thread holds three messages: m1 from SetUp, the hidden m2 and the shown m3. Dropping m2
  // leaves two ids, with m3 first.
  EXPECT_EQ(requests->asked.front(), shown);
  // The size and the first id alone would still allow the hidden message in second place, so its
  // absence is checked separately.
  EXPECT_EQ(std::count(requests->asked.begin(), requests->asked.end(), hidden), 0);
}

}  // namespace
}  // namespace tevra
