/*
 * Runs unsubscribe plans against a real store with a recorded poster and outbox. The runner tries
 * one-click first, then mailto if the caller allows it, then hands back a web URL. An earlier
 * failure is kept in the result when a later plan takes over, and becomes the returned error when
 * no plan is left. The mailto path writes a draft to the store and queues it by id.
 */
#include "mail/unsubscribe/unsubscribe_run.h"

#include <gtest/gtest.h>

#include "mail/drafts/drafts_table.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

// The outbox and the guarded client belong to other modules; these stand-ins
// record what they were asked.
struct Calls {
  std::vector<std::string> posted;
  std::vector<std::pair<std::string, std::int64_t>> queued;  // draft id, delay
};

// The outer result fails when no client could be set up, the inner one when the request itself
// failed, and the number is the HTTP status. `calls` is captured by reference and must outlive the
// returned function, while `answer` is copied.
OneClickPoster poster(Calls& calls, Result<int> answer) {
  return [&calls, answer](const std::string& url) -> Result<Result<int>> {
    calls.posted.push_back(url);
    return answer;
  };
}

OutboxEnqueuer enqueuer(Calls& calls) {
  return [&calls](MailStore&, const std::string& id, std::int64_t delay, std::int64_t now) -> StoreResult<OutboxQueued> {
    calls.queued.emplace_back(id, delay);
    // The delay is in seconds and the clock in milliseconds: with now at 1000 and a delay of 30
    // the due time is 31000.
    return OutboxQueued{"ob-1", now + delay * 1000};
  };
}

struct Run : ::testing::Test {
  Run() {
    fx.account("acc", "me@example.org");
    box = fx.mailbox("acc", "INBOX", "inbox");
    fx.message({.account = "acc", .thread = "t", .mailboxes = {box}, .ext_id = "m"});
    // Must come after the insert above, since the result is dereferenced without a check.
    message = *load_unsubscribe_headers(fx.store(), "t", "m");
  }
  test::MailFixture fx;
  std::string box;
  UnsubscribeHeaders message;
  Calls calls;
};

TEST_F(Run, OneClickFallsBackInPlanOrder) {
  const std::vector<UnsubscribePlan> plans{OneClickPlan{"https://l.example/u"}, MailtoPlan{"leave@example.org"},
                                           WebPlan{"https://l.example/u"}};
  struct Case {
    const char* name;
    Result<int> answer;
    bool allow_mailto;
    std::string want;
  };
  // A 2xx status ends the run. After a failure the result names the method that took over, sets
  // fellBack and keeps the first error. Web is reported as not done, with the URL, because opening
  // the page is left to the user.
  const Case cases[] = {
      {"accepted", 202, true,
       R"({"method":"one_click","done":true,"url":null,"fellBack":false,"error":null})"},
      {"500, mail not allowed: web", 500, false,
       R"({"method":"web","done":false,"url":"https://l.example/u","fellBack":true,)"
       R"("error":"unsubscribe server answered 500 Internal Server Error"})"},
      {"redirect counts as failure", 302, false,
       R"({"method":"web","done":false,"url":"https://l.example/u","fellBack":true,)"
       R"("error":"unsubscribe server answered 302 Found"})"},
      {"blocked, mail allowed", fail("blocked_host"), true,
       R"({"method":"mailto","done":true,"url":null,"fellBack":true,"error":"blocked_host"})"},
  };
  for (const auto& c : cases) {
    auto r = run_unsubscribe(fx.store(), message, plans, c.allow_mailto, poster(calls, c.answer), enqueuer(calls), 1);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(json_text(unsubscribe_result_json(*r)), c.want) << c.name;
  }
}

TEST_F(Run, FailuresWhenNothingIsLeft) {
  const std::vector<UnsubscribePlan> one_click{OneClickPlan{"https://l.example/u"}};
  // With one-click as the only plan there is nothing to fall back to, so its failure becomes the
  // error of the whole call, even though mail is allowed.
  EXPECT_EQ(run_unsubscribe(fx.store(), message, one_click, true, poster(calls, 404), enqueuer(calls), 1).error(),
            "unsubscribe server answered 404 Not Found");
  EXPECT_EQ(run_unsubscribe(fx.store(), message, one_click, true, poster(calls, 599), enqueuer(calls), 1).error(),
            "unsubscribe server answered 599 <unknown status code>");
  // Fails in the outer result, unlike the recorded poster, and its text is passed on unchanged.
  const OneClickPoster no_client = [](const std::string&) -> Result<Result<int>> { return fail("tls init failed"); };
  EXPECT_EQ(run_unsubscribe(fx.store(), message, one_click, true, no_client, enqueuer(calls), 1).error(),
            "tls init failed");
  const std::vector<UnsubscribePlan> mail{MailtoPlan{"leave@example.org"}};
  // A mailto plan that is not allowed counts as no plan at all, so this gives the same error as
  // the empty list below.
  EXPECT_EQ(run_unsubscribe(fx.store(), message, mail, false, poster(calls, 200), enqueuer(calls), 1).error(),
            "no_unsubscribe");
  EXPECT_EQ(run_unsubscribe(fx.store(), message, {}, true, poster(calls, 200), enqueuer(calls), 1).error(),
            "no_unsubscribe");
  EXPECT_TRUE(calls.queued.empty());
}

TEST_F(Run, MailtoWritesDraftAndQueuesWithUndoDelay) {
  // The stored preference of 99 seconds is above the upper bound, so the queued delay comes out as
  // 30.
  fx.kv("reader_prefs_v1", R"({"senderLogos":false,"undoSendSeconds":99})");
  const std::vector<UnsubscribePlan> mail{MailtoPlan{"leave@example.org"}};
  auto r = run_unsubscribe(fx.store(), message, mail, true, poster(calls, 200), enqueuer(calls), 1000);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(calls.queued.size(), 1u);
  EXPECT_EQ(calls.queued[0].second, 30);  // clamped
  // The queue receives only the draft's id, so the draft must be in the store under that id. Its
  // sender is the address of the account that got the message.
  auto draft = load_draft(fx.store(), calls.queued[0].first);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->doc.from_addr, "me@example.org");
  EXPECT_EQ((*draft)->doc.to, std::vector<std::string>{"leave@example.org"});
  EXPECT_EQ((*draft)->doc.subject, "unsubscribe");
  EXPECT_EQ((*draft)->doc.text, "unsubscribe");
  EXPECT_TRUE(calls.posted.empty());
}

}  // namespace
}  // namespace tevra
