// The list of UIDs a server kept back, per mailbox: what joins it and what leaves it, its bound,
// and that a reset, a folder gone or an account removed takes it along.
#include <gtest/gtest.h>

#include "mail/sync/cursor_store.h"
#include "mail/sync/withheld_store.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

struct Store {
  test::MailFixture fx;
  Store() {
    for (const char* account : {"a", "b"}) {
      fx.account(account);
      fx.mailbox(account, "INBOX", "inbox");
    }
    fx.mailbox("a", "Archive", "archive");
  }
  void hold(const std::string& mailbox, std::uint32_t uid) {
    const std::int64_t id = fx.message({.account = mailbox.substr(0, 1), .thread = "t" + std::to_string(uid)});
    fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('" + mailbox + "', " +
            std::to_string(uid) + ", " + std::to_string(id) + ")");
  }
  std::string listed(const std::string& mailbox) {
    auto rows = load_withheld(fx.store(), mailbox);
    EXPECT_TRUE(rows);
    std::string out;
    for (const auto& w : *rows) out += (out.empty() ? "" : ",") + std::to_string(w.uid) + (w.new_mail ? "*" : "");
    return out;
  }
};

TEST(WithheldStore, a_note_adds_what_is_kept_back_and_drops_what_came) {
  Store s;
  s.hold("a|INBOX", 4);
  // 4 is stored, so it is not kept back whatever the fetch says; 9 and 12 are new mail.
  auto first = note_withheld(s.fx.store(), "a|INBOX", {3, 4, 9, 12}, 9);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->added, (std::vector<std::uint32_t>{3, 9, 12}));
  EXPECT_EQ(first->held, 3u);
  EXPECT_EQ(s.listed("a|INBOX"), "3,9*,12*");

  // 9 came meanwhile; 12 is kept back again and keeps its mark; 3 was not asked this time.
  s.hold("a|INBOX", 9);
  auto second = note_withheld(s.fx.store(), "a|INBOX", {12}, 4294967295u);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->added.empty());
  EXPECT_EQ(second->answered, 1u);
  EXPECT_EQ(s.listed("a|INBOX"), "3,12*");

  ASSERT_TRUE(forget_withheld(s.fx.store(), "a|INBOX", {3, 77}));
  EXPECT_EQ(s.listed("a|INBOX"), "12*");
  EXPECT_EQ(s.listed("a|Archive"), "");
}

TEST(WithheldStore, past_the_bound_the_oldest_are_let_go) {
  Store s;
  std::vector<std::uint32_t> many;
  for (std::uint32_t uid = 1; uid <= kWithheldPerMailbox + 5; ++uid) many.push_back(uid);
  auto note = note_withheld(s.fx.store(), "a|INBOX", many, 4294967295u);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->let_go, 5u);
  EXPECT_EQ(note->held, kWithheldPerMailbox);
  EXPECT_EQ(s.fx.scalar("SELECT MIN(uid) FROM withheld_uids"), 6);
  // Another mailbox has a bound of its own.
  ASSERT_TRUE(note_withheld(s.fx.store(), "a|Archive", {1}, 4294967295u));
  EXPECT_EQ(s.listed("a|Archive"), "1");
}

TEST(WithheldStore, a_reset_a_folder_gone_or_an_account_removed_takes_them_along) {
  Store s;
  for (const char* mailbox : {"a|INBOX", "a|Archive", "b|INBOX"})
    ASSERT_TRUE(note_withheld(s.fx.store(), mailbox, {7, 8}, 4294967295u));
  auto holding = mailboxes_with_withheld(s.fx.store(), "a");
  ASSERT_TRUE(holding);
  EXPECT_EQ(*holding, (std::vector<std::string>{"a|Archive", "a|INBOX"}));

  ASSERT_TRUE(reset_mailbox(s.fx.store(), "a|INBOX", 99));
  EXPECT_EQ(s.listed("a|INBOX"), "");
  ASSERT_TRUE(drop_mailbox(s.fx.store(), "a|Archive"));
  EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM withheld_uids WHERE mailbox_id LIKE 'a|%'"), 0);
  EXPECT_EQ(s.listed("b|INBOX"), "7,8");
  s.fx.exec("DELETE FROM accounts WHERE id = 'b'");
  EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM withheld_uids"), 0);
}

}  // namespace
}  // namespace tevra
