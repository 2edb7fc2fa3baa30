// Sending through the real tevra-ipc program against Dovecot and the SMTP peer: a queued message
// goes out once and lands in Sent, undo keeps a message back, drafts get one server copy each, a
// program killed while the server holds the submission settles the row from the Sent copy after
// its restart instead of sending again, and the reader's invitation reply and one-click
// unsubscription run on real mail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "peers/dovecot.h"
#include "peers/keyring.h"
#include "peers/oauth_fake.h"
#include "peers/smtp.h"
#include "peers/test_ca.h"
#include "support/ipc_child.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// The same password goes to Dovecot, to the SMTP peer and into the connect call, so one edit here
// keeps all three sign-ins matching.
constexpr const char* kPassword = "send-pw-7";

// Generous bounds: the account loop waits seconds between passes and a busy machine is slower.
constexpr auto kCall = 60s;
// Bounds a whole wait on server state, while kCall bounds a single IPC call made within it.
constexpr auto kServer = 120s;

// Polls every 200 ms on the steady clock, so a change of wall time can't shorten or stretch the
// wait. The limit isn't a hard stop: a check that itself blocks in an IPC call can run past it.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts. It also means the condition is tried at least once, even with a zero limit.
  return done();
}

// The subjects of the messages in one Dovecot mailbox.
std::vector<std::string> subjects(peers::Dovecot& dv, const std::string& mailbox) {
  auto out = dv.doveadm({"fetch", "-u", dv.user, "hdr.subject", "mailbox", mailbox, "ALL"});
  std::vector<std::string> found;
  // A failed command comes back as one made-up subject. An empty list would let the checks that a
  // mailbox is empty pass, and this way the printed value carries the error.
  if (!out) return {"<doveadm failed: " + out.error() + ">"};
  std::size_t pos = 0;
  while ((pos = out->find("hdr.subject: ", pos)) != std::string::npos) {
    // Steps over the 13 characters of "hdr.subject: ". For "hdr.subject: Plan\n" found at 0, the
    // subject starts at 13, the newline is at 17, and 4 characters are taken. Repeated subjects
    // stay in the list, so a second copy of a message breaks an exact comparison.
    pos += 13;
    const auto end = out->find('\n', pos);
    found.push_back(out->substr(pos, end == std::string::npos ? std::string::npos : end - pos));
  }
  return found;
}

// Owns the servers around the program. A null member means that peer didn't start, so each test
// asserts all three before using them. Tests declare it ahead of the program, which is therefore
// destroyed first, while its servers are still there.
struct Peers {
  std::unique_ptr<test::KeyringPeer> keyring;
  std::unique_ptr<peers::Dovecot> dovecot;
  std::unique_ptr<peers::SmtpServer> smtp;
};

// Uses EXPECT because ASSERT can't return from a function with a result; a failure leaves that
// member null for the caller to catch. With a nonzero argument the SMTP peer holds back its reply
// for that many seconds after it has the message data.
Peers start_peers(int hold_after_data = 0) {
  Peers p;
  peers::TestCa::shared();
  auto keyring = test::KeyringPeer::start();
  EXPECT_TRUE(keyring) << keyring.error();
  if (keyring) p.keyring = std::move(*keyring);
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n", .password = kPassword});
  EXPECT_TRUE(dv) << dv.error();
  if (dv) p.dovecot = std::move(*dv);
  auto smtp = peers::SmtpServer::start(
      {.user = "alice@example.test", .password = kPassword, .hold_after_data_seconds = hold_after_data});
  EXPECT_TRUE(smtp) << smtp.error();
  if (smtp) p.smtp = std::move(*smtp);
  return p;
}

// Needs a keyring peer that started, since its bus address is read unchecked. Calling it again
// with the same folder starts a second program on the first one's data, which is how the crash
// test restarts. Null means the program didn't start.
std::unique_ptr<test::IpcChild> start_program(const Peers& p, const std::filesystem::path& data_home) {
  auto ipc = test::IpcChild::start({{"XDG_DATA_HOME", data_home.string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", p.keyring->bus_address()},
                                    {"TEVRA_IPC_DRAIN_SECONDS", "5"}});
  EXPECT_TRUE(ipc) << ipc.error();
  if (!ipc) return nullptr;
  auto& child = **ipc;
  // Subscribing here is what lets saw_draft_event wait for events later on.
  EXPECT_EQ(child.call("mail_subscribe", {{"onEvent", "__CHANNEL__:1"}}, kCall), Result<Json>(Json(nullptr)));
  // The user id "u1" is also a folder name in the path of the mail database that the reader test
  // opens.
  EXPECT_EQ(child.call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}},
                       kCall),
            Result<Json>(Json(nullptr)));
  return std::move(*ipc);
}

// Answers the account id, or an empty string when the connect call is refused. If the folders
// don't turn up in time, the failure is recorded but the id is still returned.
std::string connect_account(test::IpcChild& ipc, const Peers& p) {
  Json input = {{"provider", "imap"},      {"email", "alice@example.test"}, {"password", kPassword},
                {"imapHost", "localhost"}, {"imapPort", p.dovecot->port()},  {"smtpHost", "localhost"},
                {"smtpPort", p.smtp->port()}, {"historyDepth", "everything"}};
  auto view = ipc.call("mail_connect_password", {{"input", input}}, kCall);
  EXPECT_TRUE(view) << view.error();
  if (!view) return {};
  const std::string account = (*view)["id"];
  // The first pass has found the folders (Sent and Drafts among them).
  EXPECT_TRUE(eventually(
      [&] {
        // Looks for lower-case "drafts" anywhere in the answer's text, so a folder merely named
        // "Drafts" doesn't satisfy it. Without this wait a test could save a draft before the
        // program knows where to file it.
        auto boxes = ipc.call("mail_list_mailboxes", {{"accountId", account}}, kCall);
        return boxes && boxes->dump().find("drafts") != std::string::npos;
      },
      kServer));
  return account;
}

// Both addresses carry display names, so the envelope checks can tell a bare address from a copied
// header value.
Json doc(const std::string& subject) {
  return {{"fromAddr", "Alice Example <alice@example.test>"},
          {"to", {"Bob <bob@example.org>"}},
          {"subject", subject},
          {"text", "Hello from the send test"}};
}

// Creates a draft, or edits the one whose id is given. Answers the draft's id, or an empty string
// after recording a failure.
std::string save(test::IpcChild& ipc, const std::string& account, const std::string& subject,
                 const std::string& draft_id = "") {
  Json input = {{"accountId", account}, {"doc", doc(subject)}};
  // For a new draft the key is left out altogether rather than sent empty.
  if (!draft_id.empty()) input["draftId"] = draft_id;
  auto saved = ipc.call("mail_save_draft", {{"input", input}}, kCall);
  EXPECT_TRUE(saved) << saved.error();
  return saved ? (*saved)["draftId"].get<std::string>() : std::string();
}

// The five seconds are the time in which the message can still be undone, so the undo test has to
// list the outbox and undo within them. The result is returned unchecked for the caller to assert.
Result<Json> queue(test::IpcChild& ipc, const std::string& draft_id) {
  return ipc.call("mail_queue_send", {{"input", {{"draftId", draft_id}, {"undoSeconds", 5}}}}, kCall);
}

// A failed call counts as not empty, so a polling test tries again instead of taking an error for
// a finished send.
bool outbox_empty(test::IpcChild& ipc) {
  auto items = ipc.call("mail_list_outbox", {{"accountId", nullptr}}, kCall);
  return items && items->empty();
}

bool saw_draft_event(test::IpcChild& ipc, const std::string& draft_id) {
  return ipc.wait_event(
      [&](const Json& line) {
        // An event without a payload yields an empty object and simply doesn't match. The const
        // reference keeps that temporary alive to the end of the lambda.
        const auto& payload = line.value("payload", Json::object());
        return payload.value("kind", "") == "draft_changed" && payload.value("draftId", "") == draft_id;
      },
      kCall);
}

// The stages run in order on one account, and the peers' contents add up: the SMTP peer holds one
// message after the first send and two at the end. A send added in between changes the later
// counts.
TEST(SendFlow, queued_mail_goes_out_once_drafts_keep_one_server_copy_and_undo_holds_back) {
  Peers p = start_peers();
  ASSERT_TRUE(p.keyring && p.dovecot && p.smtp);
  test::TempDir home;
  auto ipc = start_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = connect_account(*ipc, p);
  ASSERT_FALSE(account.empty());
  auto& dv = *p.dovecot;

  // A saved draft gets a copy in Drafts; an edit replaces it; a discard removes it.
  const std::string kept = save(*ipc, account, "Plan");
  EXPECT_TRUE(eventually([&] { return subjects(dv, "Drafts") == std::vector<std::string>{"Plan"}; }, kServer))
      << testing::PrintToString(subjects(dv, "Drafts"));
  // Passing the first draft's id makes this an edit. The exact comparison below also proves the
  // old copy is gone, since a leftover would give two subjects.
  save(*ipc, account, "Plan v2", kept);
  EXPECT_TRUE(eventually([&] { return subjects(dv, "Drafts") == std::vector<std::string>{"Plan v2"}; }, kServer))
      << testing::PrintToString(subjects(dv, "Drafts"));
  ASSERT_EQ(ipc->call("mail_discard_draft", {{"draftId", kept}}, kCall), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(eventually([&] { return subjects(dv, "Drafts").empty(); }, kServer))
      << testing::PrintToString(subjects(dv, "Drafts"));

  // A draft with its copy on the server is sent: one submission, one Sent copy, no draft left.
  const std::string sent = save(*ipc, account, "Quarterly numbers");
  // The draft must have its server copy before it is queued; otherwise the later check that Drafts
  // is empty could pass with nothing ever having been removed.
  EXPECT_TRUE(eventually([&] { return subjects(dv, "Drafts").size() == 1; }, kServer));
  ASSERT_TRUE(queue(*ipc, sent));
  EXPECT_TRUE(eventually([&] { return outbox_empty(*ipc); }, kServer));
  auto received = p.smtp->messages();
  ASSERT_EQ(received.size(), 1u);
  // The envelope sender is the bare address, though the From has a display name.
  EXPECT_EQ(received[0].mail_from, "alice@example.test");
  EXPECT_EQ(received[0].rcpt_tos, std::vector<std::string>{"bob@example.org"});
  EXPECT_NE(received[0].data.find("Subject: Quarterly numbers"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return subjects(dv, "Sent") == std::vector<std::string>{"Quarterly numbers"}; },
                         kServer))
      << testing::PrintToString(subjects(dv, "Sent"));
  EXPECT_TRUE(eventually([&] { return subjects(dv, "Drafts").empty(); }, kServer))
      << testing::PrintToString(subjects(dv, "Drafts"));
  EXPECT_TRUE(saw_draft_event(*ipc, sent));
  // A draft that no longer exists is answered with null, not with an error.
  EXPECT_EQ(ipc->call("mail_get_draft", {{"draftId", sent}}, kCall), Result<Json>(Json(nullptr)));

  // Undo inside the delay: that message never goes; the one queued after it does.
  const std::string undone = save(*ipc, account, "Never mind");
  ASSERT_TRUE(queue(*ipc, undone));
  auto outbox = ipc->call("mail_list_outbox", {{"accountId", nullptr}}, kCall);
  // Exactly one row is required because the undo below takes the id of the first one.
  ASSERT_TRUE(outbox && outbox->size() == 1) << (outbox ? outbox->dump() : outbox.error());
  ASSERT_TRUE(ipc->call("mail_undo_send", {{"outboxId", (*outbox)[0]["id"]}}, kCall));
  const std::string later = save(*ipc, account, "Second thoughts");
  ASSERT_TRUE(queue(*ipc, later));
  // The later message has the same delay and was queued after the undone one, so its arrival shows
  // that the undone one's time has passed too. Waiting for "at least 2" lets a wrongly sent third
  // message end the wait and fail the exact count below.
  EXPECT_TRUE(eventually([&] { return p.smtp->messages().size() >= 2 && outbox_empty(*ipc); }, kServer));
  received = p.smtp->messages();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].data.find("Subject: Second thoughts"), std::string::npos);
  // The Sent copy follows the delivery on the IMAP side, so it may land just after the outbox empties.
  EXPECT_TRUE(eventually(
      [&] { return subjects(dv, "Sent") == std::vector<std::string>{"Quarterly numbers", "Second thoughts"}; },
      kServer))
      << testing::PrintToString(subjects(dv, "Sent"));
  EXPECT_EQ(ipc->finish(30s), 0);
}

// One set of peers and one data folder serve both runs of the program, so the single SMTP message
// counted at the end covers the time before and after the kill. The 300-second hold outlasts the
// 120-second wait for the submission, so the program can't have had its reply when it is killed.
TEST(SendFlow, a_submission_cut_off_by_a_crash_is_settled_from_the_sent_copy_not_sent_again) {
  // The peer keeps each message, then holds its reply: the program is killed while it waits.
  Peers p = start_peers(/*hold_after_data=*/300);
  ASSERT_TRUE(p.keyring && p.dovecot && p.smtp);
  test::TempDir home;
  auto ipc = start_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = connect_account(*ipc, p);
  ASSERT_FALSE(account.empty());
  const std::string draft = save(*ipc, account, "Cut off");
  ASSERT_TRUE(queue(*ipc, draft));
  ASSERT_TRUE(eventually([&] { return p.smtp->messages().size() == 1; }, kServer)) << "nothing was submitted";
  ipc->kill_now();

  // The provider filed its own copy of what it accepted.
  ASSERT_TRUE(p.dovecot->save("Sent", p.smtp->messages()[0].data));

  auto again = start_program(p, home.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(eventually([&] { return outbox_empty(*again); }, kServer)) << "the row was not settled";
  EXPECT_EQ(again->call("mail_get_draft", {{"draftId", draft}}, kCall), Result<Json>(Json(nullptr)));
  EXPECT_EQ(p.smtp->messages().size(), 1u) << "the message was submitted twice";
  // A single entry shows that the restarted program settled the row without filing a second copy
  // of its own.
  EXPECT_EQ(subjects(*p.dovecot, "Sent"), std::vector<std::string>{"Cut off"});
  EXPECT_EQ(again->finish(30s), 0);
}

// The attendee is the test account and the organizer is Bob, so the answer has to go to Bob's
// address. The calendar part is an attachment beside a plain text part.
std::string invitation() {
  return "From: Bob <bob@example.org>\r\nTo: alice@example.test\r\nSubject: Team sync\r\n"
         "Date: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <invite-1@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nJoin us.\r\n"
         "--b1\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
         "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n"
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
         "UID:sync-1@example.org\r\nDTSTAMP:20261214T050000Z\r\nDTSTART:20261220T150000Z\r\n"
         "DTEND:20261220T160000Z\r\nSUMMARY:Team sync\r\nORGANIZER;CN=Bob:mailto:bob@example.org\r\n"
         "ATTENDEE;CN=Alice;RSVP=TRUE:mailto:alice@example.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
         "--b1--\r\n";
}

// (thread id, message id as the page names them) of the message with that Message-ID.
std::pair<std::string, std::string> message_ids(const std::filesystem::path& db, const std::string& rfc_id) {
  // Reads the running program's database through a separate read-only connection. A missing file,
  // table or row gives a pair of empty strings, so callers can poll until the message is stored.
  sqlite3* conn = nullptr;
  std::pair<std::string, std::string> out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The program may be writing at the same moment; this waits up to two seconds for a lock
    // instead of failing at once.
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT thread_id, ext_id FROM messages WHERE message_id = ?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, rfc_id.c_str(), -1, SQLITE_TRANSIENT);
      // A null column has to be ruled out first, because a std::string can't be built from a null
      // pointer.
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) && sqlite3_column_text(st, 1)) {
        out = {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               reinterpret_cast<const char*>(sqlite3_column_text(st, 1))};
      }
    }
    // The statement must be finalized before the close, which would otherwise refuse. Finalizing a
    // null statement, left by a failed prepare, does nothing.
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// The two List-Unsubscribe headers together offer one-click unsubscription by POST. Only a web
// address is given, with no mailto alternative.
std::string list_mail(const std::string& unsubscribe_url) {
  return "From: News <news@lists.example.org>\r\nTo: alice@example.test\r\nSubject: Weekly\r\n"
         "Date: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <weekly-1@lists.example.org>\r\n"
         "List-Unsubscribe: <" + unsubscribe_url + ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nNews.\r\n";
}

TEST(SendFlow, reader_actions_on_real_mail_answer_invitations_and_guard_one_click_unsubscribe) {
  Peers p = start_peers();
  ASSERT_TRUE(p.keyring && p.dovecot && p.smtp);
  // Answers 200 to any request, so a POST that got through would be recorded and would succeed.
  auto list_server = test::HttpsFake::start([](const test::FakeRequest&) -> test::FakeResponse { return {200, ""}; });
  ASSERT_TRUE(list_server) << list_server.error();
  const std::string unsubscribe_url = "https://localhost:" + std::to_string((*list_server)->port()) + "/u";
  // Both messages are in the inbox before the account is connected, so its sync finds them there.
  ASSERT_TRUE(p.dovecot->add_messages("INBOX", {invitation(), list_mail(unsubscribe_url)}));
  test::TempDir home;
  auto ipc = start_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = connect_account(*ipc, p);
  ASSERT_FALSE(account.empty());

  const auto db = home.path() / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
  std::pair<std::string, std::string> ids;
  // The lambda stores the ids as it polls and stops once the thread id is filled in. The
  // Message-ID is looked up without its angle brackets.
  ASSERT_TRUE(eventually([&] { return !(ids = message_ids(db, "invite-1@example.org")).first.empty(); }, kServer));
  const Json which = {{"threadId", ids.first}, {"messageId", ids.second}};

  auto view = ipc->call("mail_get_invite", which, kCall);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->is_object()) << view->dump();
  EXPECT_NE(view->dump().find("Team sync"), std::string::npos) << view->dump();

  Json answer = which;
  answer["answer"] = "accept";
  auto replied = ipc->call("mail_rsvp", answer, kCall);
  ASSERT_TRUE(replied) << replied.error();
  // This test sends nothing else, so the one message at the SMTP peer has to be the invitation
  // reply.
  ASSERT_TRUE(eventually([&] { return p.smtp->messages().size() == 1; }, kServer)) << "no reply reached the server";
  const auto reply = p.smtp->messages()[0];
  EXPECT_EQ(reply.rcpt_tos, std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ(reply.mail_from, "alice@example.test");
  EXPECT_NE(reply.data.find("METHOD:REPLY"), std::string::npos) << reply.data;
  EXPECT_NE(reply.data.find("PARTSTAT=ACCEPTED"), std::string::npos) << reply.data;
  EXPECT_TRUE(eventually([&] { return outbox_empty(*ipc); }, kServer));

  // The program's one-click POST goes through the guarded client, which refuses a loopback list
  // server: nothing is posted and the web address is handed back instead.
  std::pair<std::string, std::string> list_ids;
  ASSERT_TRUE(
      eventually([&] { return !(list_ids = message_ids(db, "weekly-1@lists.example.org")).first.empty(); }, kServer));
  auto unsubscribed = ipc->call(
      "mail_unsubscribe", {{"threadId", list_ids.first}, {"messageId", list_ids.second}, {"allowMailto", false}},
      kCall);
  ASSERT_TRUE(unsubscribed) << unsubscribed.error();
  EXPECT_EQ(*unsubscribed, (Json{{"method", "web"}, {"done", false}, {"url", unsubscribe_url}, {"fellBack", true},
                                 {"error", "blocked_host"}}));
  // An empty request list shows the refusal came before anything was sent, which the returned
  // error alone wouldn't prove.
  EXPECT_TRUE((*list_server)->requests().empty());
  EXPECT_EQ(ipc->finish(30s), 0);
}

}  // namespace
}  // namespace tevra
