/*
 * Checks how JSON list requests become typed input and which image addresses are accepted. The
 * readers answer either a value or an error text, so the tests assert which of the two came back
 * before they look inside it.
 */
#include <gtest/gtest.h>

#include "mail/threads/image_allow.h"
#include "mail/threads/list_input.h"

namespace tevra {
namespace {

TEST(ListInput, reads_views_tabs_and_cursors) {
  // Shows what the reader lets pass: a role it would otherwise reject is ignored for a snoozed
  // view, unknown keys such as `extra` are skipped, a null custom tab gives no id, the cursor may
  // be a two-element array, and 900 comes through unclamped.
  auto in = read_list_in(Json::parse(R"({"view":{"kind":"snoozed","role":"nonsense"},
    "tab":{"kind":{"custom":null}},"after":[5,"t9"],"limit":900,"extra":1})"));
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->view.kind, ViewIn::Kind::Snoozed);
  ASSERT_TRUE(in->tab);
  EXPECT_EQ(in->tab->kind, TabKind::Custom);
  EXPECT_FALSE(in->tab->custom_tab_id);
  EXPECT_EQ(in->after, (ListCursor{5, "t9"}));
  EXPECT_EQ(in->limit, 900u);

  // A null `tab` and a missing `after` both read as absent, and a limit of 0 is accepted.
  auto unified = read_list_in(Json::parse(R"({"view":{"kind":"unified","role":"custom"},"tab":null,"limit":0})"));
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->view.role, MailboxRole::Custom);
  EXPECT_FALSE(unified->tab);
  EXPECT_FALSE(unified->after);

  // The array is the positional form of the tab object, with the kind as its first element.
  auto tab = read_tab_in(Json::parse(R"(["personal"])"));
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->kind, TabKind::Personal);
  auto mailbox = read_view_in(Json::parse(R"({"kind":"mailbox","mailboxId":"m1"})"));
  ASSERT_TRUE(mailbox);
  EXPECT_EQ(mailbox->mailbox_id, "m1");
}

TEST(ListInput, errors_name_the_problem) {
  struct Case {
    const char* json;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"view":{"kind":"outbox"}})", "missing field `limit`"},
      {R"({"limit":1})", "missing field `view`"},
      {R"({"view":{"kind":"inbox"},"limit":1})",
       "unknown variant `inbox`, expected one of `unified`, `mailbox`, `snoozed`, `followups`, `new_senders`, `outbox`"},
      {R"({"view":{"kind":"unified"},"limit":1})", "missing field `role`"},
      {R"({"view":{"kind":"unified","role":"Inbox"},"limit":1})", "unknown variant `Inbox`"},
      {R"({"view":{"kind":"mailbox"},"limit":1})", "missing field `mailboxId`"},
      {R"({"view":{"kind":"outbox"},"tab":{"kind":"work"},"limit":1})",
       "unknown variant `work`, expected one of `personal`, `custom`, `notifications`, `newsletters`"},
      {R"({"view":{"kind":"outbox"},"after":{"lastDateMs":1},"limit":1})", "missing field `threadId`"},
      {R"({"view":{"kind":"outbox"},"limit":-1})", "invalid "},
      {R"({"view":{"kind":"outbox"},"limit":1.5})", "invalid type"},
      {R"({"view":"outbox","limit":1})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto in = read_list_in(Json::parse(c.json));
    ASSERT_FALSE(in) << c.json;
    // Only the start is compared, so a row may leave out the tail, as the `Inbox` row does with
    // the list of expected variants.
    EXPECT_TRUE(in.error().starts_with(c.error_start)) << c.json << " -> " << in.error();
  }
}

TEST(ImageAddress, trimmed_bounded_and_without_blanks) {
  struct Case {
    std::string address;
    bool ok;
  };
  // The bound is inclusive: 320 characters pass and 321 fail. Blanks around the address are
  // tolerated, while one inside it fails, including U+00A0 and U+3000. An at sign is not required.
  const Case cases[] = {
      {"  Anna@X.com \t", true},
      {"no-at-sign", true},
      {"", false},
      {"   ", false},
      {"a b@x.com", false},
      {"a\u00a0b@x.com", false},
      {"a\u3000b@x.com", false},
      {"a\x01@x.com", false},
      {"a\u0085b", false},
      {std::string(320, 'a'), true},
      {std::string(321, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_image_address(c.address).has_value(), c.ok) << c.address;
}

}  // namespace
}  // namespace tevra
