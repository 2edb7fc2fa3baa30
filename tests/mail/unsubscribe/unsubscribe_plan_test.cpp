/*
 * Follows an unsubscribe request from stored message to plans. The lookup finds a message by
 * thread and external id and returns its unsubscribe headers; the planner reads the sender from
 * the store by the row id in that result and turns the headers into an ordered list of one-click,
 * mailto and web plans; the last step writes them as JSON. The header parsing and the domain
 * helpers are also tested on their own, without a store.
 */
#include "mail/unsubscribe/unsubscribe_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/unsubscribe/message_lookup.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

TEST(CheckId, LengthAndControlCharacters) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Lengths up to 512 pass. The two-byte sequences c2 85 and c2 9f are the control characters
  // U+0085 and U+009F and are refused, while c2 a0 is U+00A0, just past that range, and is
  // accepted, as are accented letters.
  const Case cases[] = {
      {std::string(512, 'a'), true},  {std::string(513, 'a'), false}, {"", false},
      {"a\tb", false},                {"a\x7f", false},               {"a\xc2\x85", false},
      {"a\xc2\x9f", false},           {"caf\xc3\xa9-\xc3\xbc", true},  {"thread-1", true},
      {"a\xc2\xa0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_id(c.id).has_value(), c.ok) << c.id;
  EXPECT_EQ(check_id("").error(), "invalid_id");
}

TEST(LoadUnsubscribeHeaders, FindsByThreadAndExtIdOnly) {
  test::MailFixture fx;
  fx.account("acc", "me@example.org");
  const auto box = fx.mailbox("acc", "INBOX", "inbox");
  const auto id = fx.message({.account = "acc",
                              .thread = "t1",
                              .mailboxes = {box},
                              .ext_id = "m-1",
                              .message_id = "<a@b>",
                              .list_unsubscribe = "<https://x.example/u>"});
  fx.message({.account = "acc", .thread = "t2", .mailboxes = {box}, .ext_id = "m-2"});
  fx.exec("UPDATE messages SET list_unsubscribe_post = 'List-Unsubscribe=One-Click' WHERE ext_id = 'm-1'");

  auto found = load_unsubscribe_headers(fx.store(), "t1", "m-1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, id);
  EXPECT_EQ(found->account_id, "acc");
  EXPECT_EQ(found->message_id, "<a@b>");
  EXPECT_EQ(found->list_unsubscribe, "<https://x.example/u>");
  EXPECT_EQ(found->list_unsubscribe_post, "List-Unsubscribe=One-Click");

  // The message exists, but under t2: thread and external id must match the same row.
  EXPECT_EQ(load_unsubscribe_headers(fx.store(), "t1", "m-2").error(), "message_not_found");  // other thread
  // The numeric row id is no substitute for the external id.
  EXPECT_EQ(load_unsubscribe_headers(fx.store(), "t1", std::to_string(id)).error(), "message_not_found");
  // Either argument can fail the id check, and that error is told apart from a well-formed id that
  // matches nothing.
  EXPECT_EQ(load_unsubscribe_headers(fx.store(), "", "m-1").error(), "invalid_id");
  EXPECT_EQ(load_unsubscribe_headers(fx.store(), "t1", "m\n1").error(), "invalid_id");
}

// One row of the plan table. An absent header is nullopt, and `want` is compared as a whole, so
// the order of the plans counts too.
struct PlanCase {
  const char* name;
  std::optional<std::string> header;
  std::optional<std::string> post;
  std::string sender;
  std::vector<UnsubscribePlan> want;
};

TEST(PlanFromHeaders, Table) {
  // The subject and body given in the mailto are not carried over: the expected plan holds the
  // address alone.
  const std::string both = "<https://list.example.com/u?id=1>, <mailto:leave@lists.example.com?subject=stop&body=x>";
  // One-click needs an https URL and a List-Unsubscribe=One-Click piece in the post header,
  // matched without regard to case. Web takes the first http or https URL. A mailto survives only
  // if its address and the sender share a site: lists.example.com and example.com both reduce to
  // example.com, whereas other.org does not. Choosing the mailto and vetting it are separate
  // steps: an address with a decoded line feed or comma is passed over for the next, but one with
  // a semicolon is chosen, then dropped, and leaves no mailto plan.
  const PlanCase cases[] = {
      {"one-click, mailto and web in order", both, "List-Unsubscribe=One-Click", "news@example.com",
       {OneClickPlan{"https://list.example.com/u?id=1"}, MailtoPlan{"leave@lists.example.com"},
        WebPlan{"https://list.example.com/u?id=1"}}},
      {"no post header: no one-click", both, std::nullopt, "news@example.com",
       {MailtoPlan{"leave@lists.example.com"}, WebPlan{"https://list.example.com/u?id=1"}}},
      {"post header in lower case, among other pieces", both, " foo=bar ; list-unsubscribe=one-click ",
       "news@example.com",
       {OneClickPlan{"https://list.example.com/u?id=1"}, MailtoPlan{"leave@lists.example.com"},
        WebPlan{"https://list.example.com/u?id=1"}}},
      {"mailto on another site is dropped", both, std::nullopt, "news@other.org",
       {WebPlan{"https://list.example.com/u?id=1"}}},
      {"three labels compared under a short second level", "<mailto:u@lists.shop.co.uk>", std::nullopt,
       "n@mail.shop.co.uk", {MailtoPlan{"u@lists.shop.co.uk"}}},
      {"two different sites under co.uk", "<mailto:u@lists.shop.co.uk>", std::nullopt, "n@other.co.uk", {}},
      {"sender on a subdomain of the list domain", "<mailto:u@example.com>", std::nullopt, "n@a.b.example.com",
       {MailtoPlan{"u@example.com"}}},
      {"%40 decoded; upper-case scheme", "<MAILTO:u%40example.com>", std::nullopt, "n@example.com",
       {MailtoPlan{"u@example.com"}}},
      {"line feed or comma passes over to the next mailto",
       "<mailto:a%0Ab@example.com>, <mailto:a%2Cb@example.com>, <mailto:ok@example.com>", std::nullopt,
       "n@example.com", {MailtoPlan{"ok@example.com"}}},
      {"semicolon is dropped at vetting, later entries not tried",
       "<mailto:a%3Bb@example.com>, <mailto:ok@example.com>", std::nullopt, "n@example.com", {}},
      {"sender without a domain drops mailto", "<mailto:u@example.com>", std::nullopt, "nobody", {}},
      {"unterminated < keeps what came before", "<https://a.example/u> <https://b.example/", "List-Unsubscribe=One-Click",
       "n@x.org", {OneClickPlan{"https://a.example/u"}, WebPlan{"https://a.example/u"}}},
      {"folded white space inside the brackets is joined", "< https://a.example/\r\n  long/path >", std::nullopt,
       "n@x.org", {WebPlan{"https://a.example/long/path"}}},
      {"http only: web plan but no one-click", "<http://a.example/u>", "List-Unsubscribe=One-Click", "n@x.org",
       {WebPlan{"http://a.example/u"}}},
      {"one-click takes the first https, web the first http(s)", "<http://a.example/w>, <https://a.example/p>",
       "List-Unsubscribe=One-Click", "n@x.org",
       {OneClickPlan{"https://a.example/p"}, WebPlan{"http://a.example/w"}}},
      {"text outside brackets and non-web schemes ignored", "https://bare.example/ <ftp://f.example/> <>",
       std::nullopt, "n@x.org", {}},
      {"URL without a host is not a plan", "<https:///path>, <https://>", "List-Unsubscribe=One-Click", "n@x.org",
       {}},
      {"no header", std::nullopt, "List-Unsubscribe=One-Click", "n@x.org", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_from_headers(c.header, c.post, c.sender), c.want) << c.name;
  }
}

TEST(PlanHelpers, DomainsAndSites) {
  // The domain starts after the last at sign, is lower-cased and loses its trailing blank and dot.
  // If nothing remains, as with "x@ .", there is no domain.
  EXPECT_EQ(mail_domain("A@B@Example.COM. "), "example.com");
  EXPECT_EQ(mail_domain("nobody"), std::nullopt);
  EXPECT_EQ(mail_domain("x@ ."), std::nullopt);
  EXPECT_EQ(site_of("a.b.example.com"), "example.com");
  // Under a two-letter ending a short second level such as "com" counts as part of the suffix, so
  // three labels are kept. "info" is too long for that, so the next line keeps two.
  EXPECT_EQ(site_of("a.shop.com.au"), "shop.com.au");
  EXPECT_EQ(site_of("a.shop.info.au"), "info.au");
  EXPECT_EQ(site_of("localhost"), "localhost");
  EXPECT_FALSE(same_mail_site("badexample.com", "example.org"));
  EXPECT_TRUE(same_mail_site("x.example.com", "example.com"));
  // A plus sign is not turned into a space, and escapes that are not two hex digits stay as they
  // were written.
  EXPECT_EQ(percent_decode("a+b%zz%4"), "a+b%zz%4");
  // The byte ff is not valid UTF-8 and becomes U+FFFD, the three bytes ef bf bd. The literal is
  // split before "A" because a hex escape would otherwise take in the letter as a further digit.
  EXPECT_EQ(percent_decode("%ff%41"), "\xef\xbf\xbd" "A");
  EXPECT_EQ(strip_white_space("a \t\xc2\xa0\xe3\x80\x80" "b"), "ab");
}

TEST(PlanUnsubscribe, ReadsSenderAndAnswersJson) {
  test::MailFixture fx;
  fx.account("acc", "me@example.org");
  const auto box = fx.mailbox("acc", "INBOX", "inbox");
  fx.message({.account = "acc",
              .thread = "t1",
              .mailboxes = {box},
              .ext_id = "m-1",
              .from_email = "news@example.com",
              .list_unsubscribe = "<mailto:leave@example.com?subject=x>, <https://example.com/u>"});
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .ext_id = "m-2"});
  auto headers = load_unsubscribe_headers(fx.store(), "t1", "m-1");
  ASSERT_TRUE(headers);
  auto plans = plan_unsubscribe(fx.store(), *headers);
  ASSERT_TRUE(plans) << plans.error();
  // The JSON carries the fixed subject and body "unsubscribe", not the "x" from the header. The
  // mailto is kept because the sender is on example.com as well.
  EXPECT_EQ(json_text(unsubscribe_plans_json(*plans)),
            R"([{"kind":"mailto","to":"leave@example.com","subject":"unsubscribe","body":"unsubscribe"},)"
            R"({"kind":"web","url":"https://example.com/u"}])");

  // A message without the header is no error: it gives an empty list of plans.
  auto none = plan_unsubscribe(fx.store(), *load_unsubscribe_headers(fx.store(), "t1", "m-2"));
  ASSERT_TRUE(none);
  EXPECT_EQ(json_text(unsubscribe_plans_json(*none)), "[]");

  // Headers whose row id matches no message fail at the sender lookup, and the store's error text
  // comes through unchanged.
  auto gone = *headers;
  gone.id = 987654;
  EXPECT_EQ(plan_unsubscribe(fx.store(), gone).error(), "Query returned no rows");
}

}  // namespace
}  // namespace tevra
