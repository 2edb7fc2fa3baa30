// A draft's server copy as the store holds it: when the draft goes, the copy leaves its
// conversation in the same transaction, the conversation's row is as it was before the copy came,
// its deletion on the server is recorded, and nothing that is not that copy is touched.
#include <gtest/gtest.h>

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/held_copies.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

class HeldCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "me@example.org");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    drafts = fx.mailbox("acc", "Drafts", "drafts");
    sent = fx.mailbox("acc", "Sent", "sent");
    all = fx.mailbox("acc", "[Gmail]/All Mail", "all");
    fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox}, .from_name = "Bob",
                .from_email = "bob@example.org", .subject = "Lunch", .date_ms = 1000, .message_id = "parent@x"});
    // Another draft's copy, with a Message-ID of its own.
    fx.message({.account = "acc", .thread = "t2", .mailboxes = {drafts}, .from_email = "me@example.org",
                .subject = "Other", .date_ms = 2000, .message_id = "other@example.org"});
    DraftDoc doc;
    doc.message_id = "<reply-1@example.org>";
    doc.from_addr = "me@example.org";
    doc.to = {"bob@example.org"};
    doc.subject = "Re: Lunch";
    doc.in_reply_to = "<parent@x>";
    draft = save_draft(fx.store(), std::nullopt, "acc", std::string("t1"), doc, 5000).value();
  }

  // The copy a sync of the Drafts mailbox made, filed where asked; answers its UID there.
  std::int64_t copy_in(const std::vector<std::string>& mailboxes) {
    const auto row = fx.message({.account = "acc", .thread = "t1", .mailboxes = mailboxes, .from_name = "Me",
                                 .from_email = "me@example.org", .subject = "Re: Lunch", .date_ms = 3000,
                                 .message_id = "reply-1@example.org"});
    return fx.scalar("SELECT uid FROM message_mailboxes WHERE message_id = " + std::to_string(row) +
                     " AND mailbox_id = '" + drafts + "'");
  }
  std::string inbox_row() {
    return fx.scalar_text("SELECT message_count || ' ' || last_date_ms || ' ' || senders_json FROM thread_views "
                          "WHERE thread_id = 't1' AND mailbox_id = '" + inbox + "'");
  }

  test::MailFixture fx;
  std::string inbox, drafts, sent, all, draft;
};

TEST_F(HeldCopiesTest, a_gone_draft_takes_its_copy_out_of_the_conversation_and_nothing_else) {
  const std::string before = inbox_row();
  ASSERT_EQ(before, R"(1 1000 [{"name":"Bob","email":"bob@example.org"}])");
  struct Case {
    const char* name;
    std::vector<std::string> filed_in;  // the copy's mailboxes, by name
    bool uid_known;                     // the draft learned the copy's UID at upload
    bool another_draft_uploaded_it;     // another draft (same Message-ID) holds that UID
    // expectations
    bool copy_left;
    std::string row_after;  // the conversation's inbox row: "" = as before the copy came
  };
  const std::string with_me =
      R"(2 3000 [{"name":"Bob","email":"bob@example.org"},{"name":"Me","email":"me@example.org"}])";
  const Case cases[] = {
      {"the uploaded copy", {"drafts"}, true, false, false, ""},
      {"a copy whose UID the upload never learned", {"drafts"}, false, false, false, ""},
      {"Gmail: All Mail and the Drafts label show one message", {"all", "drafts"}, true, false, false, ""},
      // A message filed in Sent as well is a sent message: only its Drafts place goes.
      {"a row also in Sent", {"drafts", "sent"}, true, false, true, with_me},
      {"the copy of a draft rebuilt beside it", {"drafts"}, false, true, true, with_me},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& name : c.filed_in) ids.push_back(name == "drafts" ? drafts : name == "sent" ? sent : all);
    const std::int64_t uid = copy_in(ids);
    ASSERT_EQ(inbox_row(), with_me) << "the copy shows in the conversation, as from me";
    if (c.uid_known) fx.exec("UPDATE drafts SET server_uid = " + std::to_string(uid) + " WHERE id = '" + draft + "'");
    if (c.another_draft_uploaded_it) {
      fx.draft("rebuilt", "acc", std::string("t1"), R"({"messageId":"<reply-1@example.org>"})", 6000);
      fx.exec("UPDATE drafts SET server_uid = " + std::to_string(uid) + " WHERE id = 'rebuilt'");
    }

    auto deleted = delete_draft(fx.store(), load_draft(fx.store(), draft).value().value());
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_TRUE(deleted->deleted);
    EXPECT_EQ(inbox_row(), c.row_after.empty() ? before : c.row_after);
    EXPECT_EQ(deleted->threads,
              c.another_draft_uploaded_it ? std::set<std::string>{} : std::set<std::string>{"t1"});
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages WHERE message_id = 'reply-1@example.org'"), c.copy_left ? 1 : 0);
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM thread_views WHERE thread_id = 't1' AND mailbox_id = '" + drafts + "'"),
              c.another_draft_uploaded_it ? 1 : 0);
    if (c.copy_left && !c.another_draft_uploaded_it)
      EXPECT_EQ(fx.scalar("SELECT count(*) FROM thread_views WHERE thread_id = 't1' AND mailbox_id = '" + sent + "'"), 1);
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages WHERE message_id = 'other@example.org'"), 1);
    // The copy is to be deleted on the server, checked there by its Message-ID.
    const std::string pending = fx.scalar_text(
        "SELECT IFNULL(group_concat(key || '=' || value), '') FROM kv WHERE key LIKE 'mail_draft_server_delete:%'");
    if (c.another_draft_uploaded_it) {
      EXPECT_EQ(pending, "");
    } else {
      EXPECT_EQ(pending, "mail_draft_server_delete:acc:" + std::to_string(uid) +
                             R"(={"account_id":"acc","mailbox_path":"Drafts","uid":)" + std::to_string(uid) +
                             R"(,"message_id":"<reply-1@example.org>"})");
    }

    // The next case starts from the conversation without the copy and with the draft back.
    fx.exec("DELETE FROM kv WHERE key LIKE 'mail_draft_server_delete:%'");
    fx.exec("DELETE FROM messages WHERE message_id = 'reply-1@example.org'");
    fx.exec("DELETE FROM drafts WHERE id = 'rebuilt'");
    fx.rebuild("t1");
    fx.draft(draft, "acc", std::string("t1"), R"({"messageId":"<reply-1@example.org>"})", 5000);
  }
}

TEST_F(HeldCopiesTest, a_draft_without_a_readable_message_id_touches_no_message) {
  copy_in({drafts});
  fx.exec("UPDATE drafts SET json = '{\"subject\": ' WHERE id = '" + draft + "'");
  auto deleted = delete_draft_by_id(fx.store(), draft);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_TRUE(deleted->threads.empty());
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages WHERE message_id = 'reply-1@example.org'"), 1);
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key LIKE 'mail_draft_server_delete:%'"), 0);
}

}  // namespace
}  // namespace tevra
