// The thread commands through the command table, on a running mail host with a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "ipc/dispatch.h"
#include "mail/host/mail_host.h"
#include "mail/rules/apply_existing.h"
#include "mail/store/kv.h"
#include "mail/threads/body_fetch_hook.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra {
namespace {

// Runs the real host on a temporary directory instead of installing a hand-made engine. fx and
// inbox are unset until start() is called, so mail() and anything else that uses fx must come
// after it; tests of the not-started answers leave start() out.
class MailThreadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(host);
    // Subscribed before any test can start the host, so events sent from then on are held for
    // event_kinds().
    events = std::make_unique<MailEventBus::Receiver>(host->events->subscribe());
  }
  // The host is stopped, and waited for, while root and the other members still exist. Otherwise
  // it could still be working in the directory when the fixture is destroyed.
  void TearDown() override { stop_mail_host_and_wait(*host); }

  test::MailFixture& start() {
    EXPECT_TRUE(start_mail_host(*host, root.path(), "u1", nullptr, MailAuthConfig{}));
    // The store belongs to the running host, so the fixture can be wrapped around it only after
    // the start. Rows written through fx are then the ones the commands read.
    fx = std::make_unique<test::MailFixture>(*running_mail_store(*host));
    fx->account("acc", "me@home.example");
    inbox = fx->mailbox("acc", "INBOX", "inbox");
    return *fx;
  }

  // A body_state of "none" makes a message whose body has yet to be fetched; the default "full"
  // needs no fetch.
  std::int64_t mail(const std::string& thread, std::int64_t date, const std::string& from = "a@x.com",
                    const std::string& body_state = "full") {
    test::NewMessage m;
    m.account = "acc";
    m.thread = thread;
    m.mailboxes = {inbox};
    m.from_email = from;
    m.subject = "subject " + thread;
    m.date_ms = date;
    m.body_state = body_state;
    m.tab = "personal";
    return fx->message(m);
  }

  Result<Json> call(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, Json::parse(args), ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    if (!known) return fail("unknown command");
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }

  // Reading empties the queue, so a call whose result is ignored discards everything up to that
  // point. The loop ends at the first receive that does not yield a MailEvent.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (;;) {
      auto v = events->try_recv();
      if (auto* e = std::get_if<MailEvent>(&v)) out.push_back(mail_event_json(*e)["kind"].get<std::string>());
      else break;
    }
    return out;
  }

  test::TestApp app;
  test::TempDir root;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  std::unique_ptr<MailEventBus::Receiver> events;
  std::unique_ptr<test::MailFixture> fx;
  std::string inbox;
};

TEST_F(MailThreadCommands, input_errors_come_before_the_engine) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const std::string long_id(513, 'x');
  // The rows show the order of the checks. Missing keys or fields are reported first, then bad ids
  // and addresses, and only well-formed input gets as far as mail_not_started. For example, "a b"
  // is an invalid address, while "a@b" passes and meets the engine check.
  const std::vector<Case> cases = {
      {"mail_list_threads", R"({"input":{"view":{"kind":"outbox"}}})",
       "invalid args `input` for command `mail_list_threads`: missing field `limit`"},
      {"mail_list_threads", R"({"input":{"view":{"kind":"unified","role":"inbox"},"tab":{"kind":"custom"},"limit":5}})",
       "custom_tab_requires_id"},
      {"mail_list_threads", R"({"input":{"view":{"kind":"mailbox","mailboxId":""},"limit":5}})", "invalid_id"},
      {"mail_list_threads", R"({"input":{"view":{"kind":"outbox"},"limit":5}})", "mail_not_started"},
      {"mail_get_thread", R"({})", "invalid args `threadId` for command `mail_get_thread`: command mail_get_thread missing required key threadId"},
      {"mail_explain", R"({"threadId":""})", "invalid_id"},
      {"mail_explain", R"({"threadId":"t"})", "mail_not_started"},
      {"mail_apply_rule_existing", R"({"ruleId":"r"})",
       "invalid args `dryRun` for command `mail_apply_rule_existing`: command mail_apply_rule_existing missing required key dryRun"},
      {"mail_apply_rule_existing", R"({"ruleId":"","dryRun":true})", "invalid_id"},
      {"mail_apply_rule_existing", R"({"ruleId":"r","dryRun":true})", "mail_not_started"},
      {"mail_set_image_allow", R"({"address":"a b","allow":true})", "invalid_address"},
      {"mail_set_image_allow", R"({"address":"a@b","allow":true})", "mail_not_started"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args;
  }
  // The 513-character id is refused for its length with no engine running, where the one-letter id
  // "t" in the table got through to the engine check.
  auto long_thread = call("mail_get_thread", R"({"threadId":")" + long_id + R"("})");
  ASSERT_FALSE(long_thread);
  EXPECT_EQ(long_thread.error(), "invalid_id");

  // The window flag needs no engine.
  ASSERT_TRUE(call("mail_set_foreground", R"({"foreground":false})"));
  EXPECT_FALSE(host->foreground->load());
}

TEST_F(MailThreadCommands, list_pages_by_cursor) {
  start();
  for (int i = 1; i <= 3; ++i) mail("t" + std::to_string(i), 100);  // equal dates: thread id decides
  auto first = call("mail_list_threads", R"({"input":{"view":{"kind":"unified","role":"inbox"},"limit":2}})");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["rows"].size(), 2u);
  EXPECT_EQ((*first)["rows"][0]["threadId"], "t3");
  // The cursor names the last row already given, not the next one. With equal dates the ids run
  // downwards: t3 and t2 fill the first page, the cursor is (100, t2), and the second page starts
  // just below it with t1.
  EXPECT_EQ((*first)["next"], Json::parse(R"({"lastDateMs":100,"threadId":"t2"})"));
  auto second = call("mail_list_threads", R"({"input":{"view":{"kind":"unified","role":"inbox"},"limit":2,
    "after":{"lastDateMs":100,"threadId":"t2"}}})");
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ((*second)["rows"].size(), 1u);
  EXPECT_EQ((*second)["rows"][0]["threadId"], "t1");
  EXPECT_TRUE((*second)["next"].is_null());
}

// The page asks for 100 rows at a time: with 150 pinned threads of 160, every one is on some page.
TEST_F(MailThreadCommands, every_pinned_thread_is_reachable_when_they_outnumber_a_page) {
  start();
  for (int i = 0; i < 160; ++i) {
    // Starting at 1000 keeps the ids at the same length, t1000 to t1159, so their text order
    // agrees with their date order.
    const std::string t = "t" + std::to_string(1000 + i);
    mail(t, 1000 + i);
    // i % 16 is 3 for i = 3, 19, 35 and so on up to 147, which is ten values. The other 150
    // threads are pinned, more than one page of 100 can hold.
    if (i % 16 != 3) fx->thread_state(t, "acc", true);  // 10 unpinned, spread over the dates
  }
  std::set<std::string> pinned, unpinned;
  // A null cursor asks for the first page, so the loop can send the same shape of input every
  // round and stop when the answer's next is null.
  Json after = nullptr;
  int pages = 0;
  do {
    Json input = {{"view", {{"kind", "unified"}, {"role", "inbox"}}}, {"limit", 100}, {"after", after}};
    auto page = call("mail_list_threads", Json{{"input", input}}.dump());
    ASSERT_TRUE(page) << page.error();
    for (const auto& row : (*page)["rows"]) {
      auto& into = row["pinned"].get<bool>() ? pinned : unpinned;
      // insert() reports false for an id already in the set, so this also catches a thread that is
      // repeated on a later page.
      EXPECT_TRUE(into.insert(row["threadId"].get<std::string>()).second) << row["threadId"];
    }
    after = (*page)["next"];
    // Stops the test if the cursor never reaches its end, which would otherwise loop for ever.
    ASSERT_LT(++pages, 10);
  } while (!after.is_null());
  EXPECT_EQ(pinned.size(), 150u);
  EXPECT_EQ(unpinned.size(), 10u);
}

TEST_F(MailThreadCommands, reading_a_thread_starts_one_fetch_for_missing_bodies) {
  start();
  auto hook = std::make_shared<ThreadBodyFetchHook>();
  std::vector<std::string> started;
  // Stands in for the real fetch and only notes which account and thread were asked for. The hook
  // is registered before the first read so that each read goes through it.
  hook->start = [&](const std::string& account, const std::string& thread) { started.push_back(account + "/" + thread); };
  app.states().manage(hook);
  mail("done", 10, "old@x.com");
  mail("done", 20, "new@x.com");
  mail("done", 5, "hidden@x.com", "none");
  fx->exec("UPDATE messages SET flags = 16 WHERE from_email = 'hidden@x.com'");
  // The one visible message of this thread has no body, so reading the thread has to ask for a
  // fetch. In "done" both visible messages are complete.
  mail("partial", 10, "a@x.com", "none");
  fx->kv("images_allow:new@x.com", "1");

  auto full = call("mail_get_thread", R"({"threadId":"done"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["messages"].size(), 2u);
  EXPECT_EQ((*full)["messages"][1]["from"]["email"], "new@x.com");
  EXPECT_EQ((*full)["imagesAllowed"], true);
  EXPECT_TRUE(started.empty());  // the hidden message lacking its body does not count

  ASSERT_TRUE(call("mail_get_thread", R"({"threadId":"partial"})"));
  EXPECT_EQ(started, std::vector<std::string>{"acc/partial"});
  // An unknown thread is a successful null here, not an error; mail_explain answers
  // thread_not_found for the same situation.
  auto unknown = call("mail_get_thread", R"({"threadId":"nope"})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_null());
}

TEST_F(MailThreadCommands, image_permission_is_written_and_removed) {
  start();
  ASSERT_TRUE(call("mail_set_image_allow", R"({"address":"  Anna@X.com ","allow":true})"));
  EXPECT_EQ(*kv_get(fx->store(), "images_allow:anna@x.com"), std::optional<std::string>("1"));
  ASSERT_TRUE(call("mail_set_image_allow", R"({"address":"anna@x.com","allow":false})"));
  EXPECT_FALSE(*kv_get(fx->store(), "images_allow:anna@x.com"));
}

TEST_F(MailThreadCommands, explain_and_apply_a_rule) {
  start();
  mail("t1", 10, "x@news.example");
  mail("t2", 20, "y@other.example");
  // The rule matches on the sender's domain, so it covers t1 from news.example and leaves t2
  // alone. That is where the count of 1 in both runs below comes from.
  ASSERT_TRUE(replace_classify_config(*host, build_classify_config(read_settings_items(Json::parse(R"([
    {"id":"r","kind":"rule","value":{"conditions":[{"field":"domain","value":"news.example"}],
     "actions":[{"action":"put_in_tab","arg":"newsletters"},{"action":"mark_read"}]},"position":1}])")))));

  auto explained = call("mail_explain", R"({"threadId":"t1"})");
  ASSERT_TRUE(explained) << explained.error();
  EXPECT_EQ(explained->dump(),
            R"({"stage":"rules","ruleId":"r","customTabId":null,"address":"x@news.example","tab":"newsletters"})");
  auto missing = call("mail_explain", R"({"threadId":"zz"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "thread_not_found");

  auto unknown = call("mail_apply_rule_existing", R"({"ruleId":"other","dryRun":false})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "mail store: rule_not_found");

  // A dry run counts the matching threads but creates no operations, hence the empty opIds.
  auto dry = call("mail_apply_rule_existing", R"({"ruleId":"r","dryRun":true})");
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(dry->dump(), R"({"count":1,"opIds":[]})");
  // Drops the events queued so far, so the last check sees only those of the real run.
  event_kinds();

  auto seam = std::make_shared<RuleOpsSeam>();
  std::vector<std::string> applied;
  // Records each operation and reports success without touching the store, so what changes in the
  // store during the run does not come from here.
  seam->apply_op = [&](MailStore&, const SystemOpRequest& r, const std::string& action, std::int64_t) -> StoreResult<void> {
    applied.push_back(r.kind + ":" + action);
    return {};
  };
  app.states().manage(seam);
  auto done = call("mail_apply_rule_existing", R"({"ruleId":"r","dryRun":false})");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["count"], 1);
  ASSERT_EQ((*done)["opIds"].size(), 1u);
  // Of the rule's two actions only mark_read becomes an operation, and its id is the one returned
  // to the caller. The tab change does not pass through the seam; it shows up directly in
  // thread_views.
  EXPECT_EQ(applied, std::vector<std::string>{"mark_read:" + (*done)["opIds"][0].get<std::string>()});
  EXPECT_EQ(fx->scalar_text("SELECT tab FROM thread_views WHERE thread_id = 't1'"), "newsletters");
  // Compares the whole list, so an extra, repeated or reordered event fails as well.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"threads_changed", "counts"}));
}

}  // namespace
}  // namespace tevra
