// `mail_counts` and `mail_list_mailboxes` through the command table.
#include <gtest/gtest.h>

#include <future>

#include "ipc/dispatch.h"
#include "mail/host/host_state.h"
#include "support/mail_fixture.h"
#include "support/test_app.h"

namespace tevra {
namespace {

// Runs mail commands by name through the command table, as a caller in the "main" window would,
// and hands back their answers as plain results. The test keeps its own pointer to the host state
// that the app manages, so it can first call the commands with no engine and then install one over
// the fixture's store, without registering anything again.
class CountsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(host);
    fx.account("acc");
  }
  Result<Json> call(const std::string& name, Json args) {
    // The promise is shared with the reply callback. If the wait below gives up after 10 seconds,
    // a late answer still finds a live promise to set.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, std::move(args), ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    // An unknown name returns here at once instead of waiting out the 10 seconds for a reply.
    if (!known) return fail("unknown command");
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }
  test::TestApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  test::MailFixture fx;
};

TEST_F(CountsCommands, answers_from_the_running_store) {
  EXPECT_EQ(call("mail_counts", Json::object()), Result<Json>(fail("mail_not_started")));
  EXPECT_EQ(call("mail_list_mailboxes", Json{{"accountId", "acc"}}), Result<Json>(fail("mail_not_started")));
  // The id is checked before the engine is looked up.
  EXPECT_EQ(call("mail_list_mailboxes", Json{{"accountId", ""}}), Result<Json>(fail("invalid_id")));
  auto missing = call("mail_list_mailboxes", Json::object());
  ASSERT_FALSE(missing);
  // Only the field's name is looked for, so the rest of the message may change its wording.
  EXPECT_NE(missing.error().find("accountId"), std::string::npos) << missing.error();

  // The engine goes into the same host state the app already holds, so the calls that failed above
  // now reach the store.
  install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()}));
  const std::string inbox = fx.mailbox("acc", "INBOX", "inbox");
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox}, .subject = "s", .tab = "personal"});
  auto counts = call("mail_counts", Json::object());
  ASSERT_TRUE(counts) << counts.error();
  // One unread message counts under four keys: its mailbox and the unified inbox, each with and
  // without the "personal" tab. The whole text is compared, so the order of the fields matters
  // too.
  EXPECT_EQ(counts->dump(), R"({"byViewKey":{"mailbox:acc|INBOX":1,"mailbox:acc|INBOX|personal":1,)"
                            R"("unified:inbox":1,"unified:inbox|personal":1},"badge":1,"outbox":0,"pendingOps":0,)"
                            R"("waitingOps":[]})");
  // One operation row whose arguments do not read leaves the answer standing.
  fx.exec("INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, state, attempts, "
          "not_before_ms, created_at_ms) VALUES ('bad', 'acc', 'done', '[]', '{\"system\": ', '[]', 'pending', 0, 0, 0)");
  counts = call("mail_counts", Json::object());
  ASSERT_TRUE(counts) << counts.error();
  // The row's args_json breaks off after "system", yet the row still counts as pending, and the
  // badge keeps its value of 1.
  EXPECT_EQ((*counts)["pendingOps"], 1);
  EXPECT_EQ((*counts)["badge"], 1);
  auto list = call("mail_list_mailboxes", Json{{"accountId", "acc"}});
  ASSERT_TRUE(list) << list.error();
  // The mailbox id is the account id and the path joined by a bar, the same "acc|INBOX" that
  // appears in the count keys above.
  EXPECT_EQ(list->dump(),
            R"([{"id":"acc|INBOX","accountId":"acc","name":"INBOX","path":"INBOX","role":"inbox","unread":1,"total":1,"lastError":null,"tryPending":false}])");
}

}  // namespace
}  // namespace tevra
