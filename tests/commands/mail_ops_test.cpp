// The operation command through the command table, with a real mail store as the running engine's.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ipc/dispatch.h"
#include "mail/host/host_state.h"
#include "support/mail_fixture.h"
#include "support/test_app.h"

namespace tevra {
namespace {

// Fixture with an application, a host and a real store, in which account a has an inbox, an
// archive and one thread, t1, in the inbox. There is no engine until start_engine() is called, so
// a test can first see what is answered without one.
class MailOps : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(host);
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Archive", "archive");
    // A mailbox id is the account and the mailbox name joined by "|", and tests compare and send
    // ids in that form.
    fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|INBOX"}});
    events = host->events->subscribe();
  }
  void start_engine() {
    install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()}));
  }
  // Sends one command and waits up to ten seconds for its answer. The callback shares ownership of
  // the promise, so an answer that comes after the wait has ended still has somewhere to go.
  Result<Json> call(Json args, const std::string& name = "mail_apply_op") {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, std::move(args),
                                           ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    if (!known) return fail("unknown command");
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }
  // Gives the kinds of the waiting events in the order they were sent, and empties the queue.
  // Tests also call it with the result unused, to forget events of earlier steps.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (;;) {
      auto v = events.try_recv();
      auto* e = std::get_if<MailEvent>(&v);
      if (e == nullptr) return out;
      out.push_back(mail_event_json(*e).value("kind", std::string()));
    }
  }

  test::TestApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  test::MailFixture fx;
  MailEventBus::Receiver events;
};

// All cases but the last run without an engine. A specific error there shows that the input was
// checked first, and mail_not_started shows that the input passed. The last case has an engine and
// is refused by the store, because the account is no Gmail account.
TEST_F(MailOps, InputIsCheckedBeforeTheEngineIsAsked) {
  const std::string long_id(513, 'x');
  // A list this long gets the same error as an empty one.
  std::vector<std::string> too_many(200001, "t");
  struct Case {
    Json input;
    bool engine;
    std::string error;  // a prefix of the answer
  };
  // The order of the checks shows in pairs of cases. A mailboxId of 513 bytes is refused for
  // "done", but the snooze case with the same id gets as far as the engine check, so a snooze does
  // not look at it. An untilMs of 0 is refused while 5 passes.
  const Case cases[] = {
      {Json::object({{"kind", "Done"}, {"threadIds", {"t1"}}}), false, "invalid args `input` for command `mail_apply_op`: unknown variant `Done`"},
      {Json::object({{"kind", "done"}}), false, "invalid args `input` for command `mail_apply_op`: missing field `threadIds`"},
      {Json::object({{"kind", "done"}, {"threadIds", Json::array()}}), false, "invalid_thread_ids"},
      {Json::object({{"kind", "done"}, {"threadIds", too_many}}), false, "invalid_thread_ids"},
      {Json::object({{"kind", "done"}, {"threadIds", {long_id}}}), false, "invalid_id"},
      {Json::object({{"kind", "done"}, {"threadIds", {""}}}), false, "invalid_id"},
      {Json::object({{"kind", "done"}, {"threadIds", {"t1"}}, {"args", {{"mailboxId", long_id}}}}), false, "invalid_id"},
      {Json::object({{"kind", "move"}, {"threadIds", {"t1"}}, {"args", {{"destination", "a|Archive"}}}}), false, "move_requires_mailbox"},
      {Json::object({{"kind", "label_add"}, {"threadIds", {"t1"}}, {"args", {{"label", "x"}}}}), false, "label_requires_mailbox"},
      {Json::object({{"kind", "snooze"}, {"threadIds", {"t1"}}}), false, "snooze_requires_until"},
      {Json::object({{"kind", "snooze"}, {"threadIds", {"t1"}}, {"args", {{"untilMs", 0}}}}), false, "invalid_until"},
      {Json::object({{"kind", "snooze"}, {"threadIds", {"t1"}}, {"args", {{"untilMs", 5}, {"mailboxId", long_id}}}}), false, "mail_not_started"},
      {Json::object({{"kind", "done"}, {"threadIds", {"t1"}}}), false, "mail_not_started"},
      {Json::object({{"kind", "label_add"}, {"threadIds", {"t1"}}, {"args", {{"mailboxId", "a|INBOX"}}}}), true, "mail store: labels_gmail_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.engine) start_engine();
    auto r = call(Json::object({{"input", c.input}}));
    ASSERT_FALSE(r.has_value());
    // Compares only the start of the error, since a decoding error may go on after the part given
    // in the table.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    // A refused operation must leave no row and send no event.
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM ops"), 0);
    EXPECT_TRUE(event_kinds().empty());
    // Takes the engine away again, so that the next case starts without one unless it asks for it.
    take_mail_engine(*host);
  }
}

TEST_F(MailOps, AppliedOperationAnswersItsIdAndAnnouncesTheChange) {
  start_engine();
  // Read before the call, so it cannot be later than the command's own clock reading. The undo
  // time must then be at least 8000 ms after it, however slow the call is.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = call(Json::parse(R"({"input":{"kind":"done","threadIds":["t1","t1","ghost"],"extra":1,"args":{"x":2}}})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // t1 is named twice and ghost does not exist, yet one operation comes out. The unknown keys
  // "extra" and "x" are ignored.
  ASSERT_EQ((*r)["opIds"].size(), 1u);
  const std::string id = (*r)["opIds"][0].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_GE((*r)["undoUntilMs"].get<std::int64_t>(), before + 8000);
  // The answered id is the action stored inside args_json. It is not the row's own id, which the
  // failed-operations commands use.
  EXPECT_EQ(fx.scalar_text("SELECT json_extract(args_json, '$.action') FROM ops"), id);
  // The query joins the mailboxes of all messages, so this exact text shows that the message is in
  // the archive and no longer in the inbox.
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(mailbox_id) FROM message_mailboxes"), "a|Archive");
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"threads_changed", "counts"}));
}

TEST_F(MailOps, UndoTakesTheOperationBackAndChecksItsId) {
  EXPECT_EQ(call(Json::object({{"opId", ""}}), "mail_undo_op").error(), "invalid_id");
  EXPECT_EQ(call(Json::object({{"opId", "x"}}), "mail_undo_op").error(), "mail_not_started");
  start_engine();
  auto applied = call(Json::parse(R"({"input":{"kind":"done","threadIds":["t1"]}})"));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  (void)event_kinds();
  // An unknown id changes nothing and announces nothing.
  auto none = call(Json::object({{"opId", "unknown"}}), "mail_undo_op");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(event_kinds().empty());
  // Undo takes the id that mail_apply_op answered.
  auto undone = call(Json::object({{"opId", (*applied)["opIds"][0]}}), "mail_undo_op");
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_TRUE(undone->is_null());
  // The operation's row is deleted, not marked, and the message is back where it was.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(mailbox_id) FROM message_mailboxes"), "a|INBOX");
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"threads_changed", "counts"}));
}

TEST_F(MailOps, FailedOperationsAreListedRetriedAndDiscarded) {
  // Both commands check the id first and the engine second, as undo does.
  for (const char* cmd : {"mail_retry_op", "mail_discard_op"}) {
    EXPECT_EQ(call(Json::object({{"opId", std::string(513, 'x')}}), cmd).error(), "invalid_id");
    EXPECT_EQ(call(Json::object({{"opId", "x"}}), cmd).error(), "mail_not_started");
  }
  EXPECT_EQ(call(Json::object(), "mail_list_failed_ops").error(), "mail_not_started");
  start_engine();
  fx.exec("UPDATE messages SET subject = 'Hello'");
  ASSERT_TRUE(call(Json::parse(R"({"input":{"kind":"move","threadIds":["t1"],"args":{"mailboxId":"a|Archive"}}})")));
  ASSERT_TRUE(call(Json::parse(R"({"input":{"kind":"pin","threadIds":["t1"]}})")));
  // Writes directly what a failed run would leave in the rows, since no server takes part in this
  // test.
  fx.exec("UPDATE ops SET state = 'failed', attempts = 3, last_error = 'imap: NO'");
  // The list is in order of creation. The extra millisecond keeps the changed row second even if
  // both were created in the same one.
  fx.exec("UPDATE ops SET kind = 'strange', created_at_ms = created_at_ms + 1 WHERE kind = 'pin'");
  auto list = call(Json::object(), "mail_list_failed_ops");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const Json& move = (*list)[0];
  EXPECT_EQ(move["kind"], "move");
  EXPECT_EQ(move["targetName"], "Archive");
  EXPECT_EQ(move["subject"], "Hello");
  EXPECT_EQ(move["state"], "failed");
  EXPECT_EQ(move["attempts"], 3);
  EXPECT_EQ(move["lastError"], "imap: NO");
  EXPECT_EQ((*list)[1]["kind"], "move");  // an unknown stored kind shows as move
  // The pin was not aimed at a mailbox, so there is no name to show.
  EXPECT_TRUE((*list)[1]["targetName"].is_null());

  // Retry: pending again, fresh attempts; a second retry of the same id changes nothing.
  const std::string retried = (*list)[1]["opId"].get<std::string>();
  ASSERT_TRUE(call(Json::object({{"opId", retried}}), "mail_retry_op").has_value());
  EXPECT_EQ(fx.scalar_text("SELECT state || ',' || attempts FROM ops WHERE id = '" + retried + "'"), "pending,0");
  (void)event_kinds();
  // Discard: the move is taken back locally and the row goes; unknown ids are a quiet no-op.
  ASSERT_TRUE(call(Json::object({{"opId", move["opId"]}}), "mail_discard_op").has_value());
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(mailbox_id) FROM message_mailboxes"), "a|INBOX");
  // The row that is left is the one just set back to pending by the retry.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM ops"), 1);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"threads_changed", "counts"}));
  // This id does exist, but its row is pending again and no longer failed. Discard leaves it
  // alone, so an operation that is about to run is not lost.
  ASSERT_TRUE(call(Json::object({{"opId", retried}}), "mail_discard_op").has_value());
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM ops"), 1);
  EXPECT_TRUE(event_kinds().empty());
}

// A row whose plan was cut short beside a genuine failed one: both are listed, the genuine one
// as it was; undo of the genuine action works, undo of the damaged one answers in words and not
// with the database's error, and the damaged one can be discarded.
TEST_F(MailOps, AMalformedRowBesideAGenuineFailedOneIsListedAndDiscarded) {
  start_engine();
  fx.exec("UPDATE messages SET subject = 'Hello'");
  // A second thread, so that each of the two operations has its own message and subject.
  fx.message({.account = "a", .thread = "t2", .mailboxes = {"a|INBOX"}, .subject = "Broken"});
  auto genuine = call(Json::parse(R"({"input":{"kind":"move","threadIds":["t1"],"args":{"mailboxId":"a|Archive"}}})"));
  auto broken = call(Json::parse(R"({"input":{"kind":"move","threadIds":["t2"],"args":{"mailboxId":"a|Archive"}}})"));
  ASSERT_TRUE(genuine && broken);
  // Two kinds of id are in play here: the action id, answered by mail_apply_op and taken by undo,
  // and the row id, shown in the list and taken by discard.
  const std::string genuine_action = (*genuine)["opIds"][0].get<std::string>();
  const std::string broken_action = (*broken)["opIds"][0].get<std::string>();
  fx.exec("UPDATE ops SET state = 'failed', attempts = 3, last_error = 'imap: NO'");
  // Keeps the first 60 characters of the plan, which leaves broken JSON. The thread ids are in
  // another column and stay readable, so the row can still be found by them here, and its subject
  // can still be listed.
  fx.exec("UPDATE ops SET args_json = substr(args_json, 1, 60), created_at_ms = created_at_ms + 1 "
          "WHERE json_extract(thread_ids_json, '$[0]') = 't2'");
  const std::string broken_row = fx.scalar_text("SELECT id FROM ops WHERE json_extract(thread_ids_json, '$[0]') = 't2'");

  auto list = call(Json::object(), "mail_list_failed_ops");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["subject"], "Hello");
  EXPECT_EQ((*list)[0]["targetName"], "Archive");
  EXPECT_EQ((*list)[0]["lastError"], "imap: NO");
  EXPECT_EQ((*list)[1]["opId"], broken_row);
  EXPECT_EQ((*list)[1]["subject"], "Broken");
  // For the damaged row the list shows why its plan cannot be read, in place of the stored "imap:
  // NO".
  EXPECT_EQ((*list)[1]["lastError"].get<std::string>().rfind("bad plan: corrupt op row: ", 0), 0u) << (*list)[1];

  auto own = call(Json::object({{"opId", broken_action}}), "mail_undo_op");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().rfind("mail store: corrupt op row: ", 0), 0u) << own.error();
  (void)event_kinds();
  // The damaged row is still in the table at this point. SQLite's JSON functions fail on malformed
  // text, so a lookup by action that ran them over every row would fail here as well.
  ASSERT_TRUE(call(Json::object({{"opId", genuine_action}}), "mail_undo_op").has_value());
  // Only t1 is back in the inbox; t2 is still in the archive.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'"), 1);

  (void)event_kinds();
  // Discard is given the row id, which does not depend on the unreadable plan.
  auto discarded = call(Json::object({{"opId", broken_row}}), "mail_discard_op");
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM ops"), 0);
  // Both messages are in the inbox now, so the move was taken back locally even though its plan
  // could not be read.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'"), 2);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"threads_changed", "counts"}));
  auto empty = call(Json::object(), "mail_list_failed_ops");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tevra

namespace tevra {
namespace {

// Searches three threads: t2 and t3, which are put into the search index, and t1, which is not.
// Results are compared in order, newest first.
TEST_F(MailOps, SearchFindsThreadsByTermsAndFilters) {
  EXPECT_EQ(call(Json::parse(R"({"input":{"query":{},"limit":5}})"), "mail_search").error(), "mail_not_started");
  // An account with an empty inbox; limiting the search to it must find nothing.
  fx.account("b");
  fx.mailbox("b", "INBOX", "inbox");
  // The flags mark t2 as read, so the unread filter leaves t3 alone. It is also 100 seconds older
  // than t3, which is why t3 comes first.
  fx.index(fx.message({.account = "a", .thread = "t2", .mailboxes = {"a|Archive"}, .subject = "Quarterly report",
                       .date_ms = 1'700'000'100'000, .flags = 1}));
  fx.index(fx.message({.account = "a", .thread = "t3", .mailboxes = {"a|INBOX"}, .subject = "Report draft",
                       .date_ms = 1'700'000'200'000}));
  // Gives t1 a subject that none of the searched words begins.
  fx.exec("UPDATE messages SET subject = 'Lunch' WHERE thread_id = 't1'");
  start_engine();
  struct Case {
    const char* input;
    std::vector<std::string> threads;
  };
  // A word matches as the beginning of an indexed word, so "repo" finds both reports. A text with
  // a space is a phrase whose order counts: "quarterly repor" finds t2 and "report quarte" finds
  // nothing. The quote and OR are searched as plain text and not as query syntax. The afterMs
  // value lies between the dates of t2 and t3, and a limit of 0 still returns one row.
  const Case cases[] = {
      {R"({"query":{"words":["repo"]},"limit":10})", {"t3", "t2"}},
      {R"({"query":{"words":["repo"]},"limit":1})", {"t3"}},
      {R"({"query":{"words":["repo"],"isUnread":true},"limit":10})", {"t3"}},
      {R"({"query":{"words":["repo"],"inRole":"archive"},"limit":10})", {"t2"}},
      {R"({"query":{"subject":["quarterly"]},"limit":10})", {"t2"}},
      {R"({"query":{"words":["\" OR x"]},"limit":10})", {}},
      // Longer prefixes are looked up as the indexed words they begin, phrases included.
      {R"({"query":{"words":["QUARTE"]},"limit":10})", {"t2"}},
      {R"({"query":{"words":["quarterly repor"]},"limit":10})", {"t2"}},
      {R"({"query":{"words":["report quarte"]},"limit":10})", {}},
      {R"({"query":{"words":["repor", "draf"]},"limit":10})", {"t3"}},
      {R"({"query":{},"limit":10,"accountId":"b"})", {}},
      {R"({"query":{"afterMs":1700000150000},"limit":0})", {"t3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = call(Json::object({{"input", Json::parse(c.input)}}), "mail_search");
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> got;
    for (const auto& row : *r) got.push_back(row["threadId"].get<std::string>());
    // Compares the order as well as the contents; with a limit of 1 it has to be the newer thread
    // that stays.
    EXPECT_EQ(got, c.threads);
  }
}

}  // namespace
}  // namespace tevra
