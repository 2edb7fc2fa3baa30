// A reply's server copy in its conversation, through the real tevra-ipc program against Dovecot
// and the SMTP peer. The copy saved to Drafts is synced into the conversation (as a message from
// me); when the draft is discarded or sent, the copy leaves the conversation at once and its row is
// as it was, a sync of every folder does not bring it back, and the copy leaves the server.
#include <gtest/gtest.h>

#include "support/mail_probe.h"
#include "app/send_program.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;

constexpr const char* kParentId = "parent-1@example.test";

Json reply_doc(const std::string& text) {
  return {{"fromAddr", "Alice Example <alice@example.test>"},
          {"to", {"Bob <bob@example.test>"}},
          {"subject", "Re: Lunch plans"},
          {"text", text},
          {"inReplyTo", std::string("<") + kParentId + ">"},
          {"references", {std::string("<") + kParentId + ">"}}};
}

struct Conversation {
  test::IpcChild& ipc;
  std::string account;
  std::string thread;
  std::filesystem::path db;

  // How many messages the opened conversation shows; -1 when it does not open.
  int messages() {
    auto opened = ipc.call("mail_get_thread", {{"threadId", thread}}, test::kSendCall);
    return opened && opened->contains("messages") ? static_cast<int>((*opened)["messages"].size()) : -1;
  }
  // The conversation's row in the inbox list: its senders, date and count.
  std::string inbox_row() {
    auto page = ipc.call("mail_list_threads", {{"input", {{"view", {{"kind", "unified"}, {"role", "inbox"}}}, {"limit", 100}}}},
                         test::kSendCall);
    if (!page) return "error: " + page.error();
    for (const auto& row : (*page)["rows"])
      if (row["threadId"] == thread)
        return row["senders"].dump() + " " + row["lastDateMs"].dump() + " " + row["messageCount"].dump();
    return "none";
  }
  // Messages of the conversation that a Drafts mailbox holds.
  std::string drafts_copies() {
    return db_text(db, "SELECT count(*) FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id "
                       "JOIN mailboxes mb ON mb.id = mm.mailbox_id WHERE mb.role = 'drafts' AND m.thread_id = '" +
                           thread + "'");
  }
  // Saves a reply in the conversation and waits until its server copy shows in it.
  std::string reply_shown(const std::string& text) {
    auto saved = ipc.call("mail_save_draft",
                          {{"input", {{"accountId", account}, {"threadId", thread}, {"doc", reply_doc(text)}}}},
                          test::kSendCall);
    EXPECT_TRUE(saved) << saved.error();
    if (!saved) return {};
    const std::string id = (*saved)["draftId"];
    // The copy is on the server once the draft knows its UID; a sync pass then brings it in.
    EXPECT_TRUE(eventually(
        [&] {
          auto d = ipc.call("mail_get_draft", {{"draftId", id}}, test::kSendCall);
          return d && d->is_object() && (*d)["serverUid"].is_number();
        },
        test::kSendServer))
        << "the draft was not copied to the server";
    EXPECT_TRUE(ipc.call("mail_sync_now", {{"accountId", account}}, test::kSendCall));
    EXPECT_TRUE(eventually([&] { return drafts_copies() == "1"; }, test::kSendServer))
        << "the copy did not reach the conversation";
    return id;
  }
  // Asks for a sync of every folder and waits until it has run to its end.
  bool synced_again() {
    const std::size_t seen = ipc.events().size();
    if (!ipc.call("mail_sync_now", {{"accountId", account}}, test::kSendCall)) return false;
    bool syncing = false;
    return eventually(
        [&] {
          const auto events = ipc.events();
          for (std::size_t i = seen; i < events.size(); ++i) {
            const auto& p = events[i].value("payload", Json::object());
            if (p.value("kind", "") != "sync_status" || p.value("accountId", "") != account) continue;
            if (p.value("state", "") == "syncing") syncing = true;
            if (syncing && p.value("state", "") == "idle") return true;
          }
          return false;
        },
        test::kSendServer);
  }
};

TEST(DraftCopies, a_discarded_or_sent_reply_leaves_its_conversation_at_once) {
  test::SendPeers p = test::start_send_peers();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.dovecot->add_messages("INBOX", {test::raw_message(kParentId, "Lunch plans", "Shall we?")}));
  test::TempDir home;
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  Conversation c{*ipc, test::connect_send_account(*ipc, p), {}, test::mail_db(home.path())};
  ASSERT_FALSE(c.account.empty());
  ASSERT_TRUE(eventually(
      [&] { return !(c.thread = db_text(c.db, std::string("SELECT thread_id FROM messages WHERE message_id = '") +
                                                  kParentId + "'")).empty(); },
      test::kSendServer));
  const std::string before = c.inbox_row();
  ASSERT_EQ(c.messages(), 1);

  // Discarded: the conversation and its row are as they were, at once and after a full sync.
  const std::string discarded = c.reply_shown("Noon works");
  ASSERT_EQ(c.messages(), 2);
  ASSERT_NE(c.inbox_row(), before) << "the copy shows in the row, as a message from me";
  ASSERT_EQ(ipc->call("mail_discard_draft", {{"draftId", discarded}}, test::kSendCall), Result<Json>(Json(nullptr)));
  EXPECT_EQ(c.messages(), 1);
  EXPECT_EQ(c.inbox_row(), before);
  EXPECT_EQ(c.drafts_copies(), "0");
  EXPECT_TRUE(ipc->wait_event(
      [&](const Json& line) {
        const auto& payload = line.value("payload", Json::object());
        return payload.value("kind", "") == "threads_changed" && payload.contains("threadIds") &&
               payload["threadIds"].dump().find(c.thread) != std::string::npos;
      },
      test::kSendCall))
      << "the page was not told to redraw the conversation";
  ASSERT_TRUE(c.synced_again());
  EXPECT_EQ(c.messages(), 1);
  EXPECT_EQ(c.inbox_row(), before);
  EXPECT_TRUE(eventually([&] { return test::mailbox_subjects(*p.dovecot, "Drafts").empty(); }, 60s))
      << "the copy is still on the server";
  EXPECT_EQ(c.messages(), 1);

  // Sent: the copy goes with the draft and the sent message takes its place.
  const std::string sent = c.reply_shown("Make it one");
  ASSERT_EQ(c.messages(), 2);
  ASSERT_TRUE(test::queue_send(*ipc, sent));
  // The draft goes right after its outbox row, in a write of its own.
  EXPECT_TRUE(eventually([&] { return db_text(c.db, "SELECT count(*) FROM drafts") == "0"; }, test::kSendServer))
      << "the message was not sent";
  EXPECT_EQ(c.drafts_copies(), "0") << "the copy stayed beside the sent message";
  ASSERT_TRUE(c.synced_again());
  EXPECT_EQ(test::received_subjects(*p.smtp)["Re: Lunch plans"], 1);
  EXPECT_EQ(c.drafts_copies(), "0");
  EXPECT_EQ(c.messages(), 2) << "the conversation holds the first message and the sent reply";
  EXPECT_TRUE(eventually([&] { return test::mailbox_subjects(*p.dovecot, "Drafts").empty(); }, 60s))
      << "the copy is still on the server";
  EXPECT_EQ(ipc->finish(30s), 0);
}

}  // namespace
}  // namespace tevra
