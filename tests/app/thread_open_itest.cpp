// Opening threads through the real tevra-ipc program against Dovecot, the way a user reads new mail:
// the session that fetched an older thread's bodies keeps the inbox open in the account's pool,
// and mail delivered since is still fetched by it on the first opening, and named to the page. A
// body that can't be had is said why in the reader's answer: kept back by the server, or gone. A
// body answer whose flags can't be read still shows its body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Dated long ago, so the account's own prefetch stores only the beginning of the text: each opening
// fetches the whole message itself, on the pooled session, whichever comes first.
std::string old_mail(const std::string& id) {
  std::string m = test::raw_message(id, "Mail " + id, "The body of " + id);
  m.replace(m.find("Date: "), std::string("Date: Mon, 14 Dec 2026").size(), "Date: Mon, 14 Dec 2020");
  return m;
}

class Reader : public test::MailProgram {
 public:
  std::string thread_of(const std::string& message_id) {
    return test::db_text(db(), "SELECT thread_id FROM messages WHERE message_id = '" + message_id + "'");
  }
  std::string body_state(const std::string& message_id) {
    return test::db_text(db(), "SELECT body_state FROM messages WHERE message_id = '" + message_id + "'");
  }
  // The threads_changed events naming `thread` alone, as the opening's are, so far.
  int named(const std::string& thread) {
    (void)ipc().wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
    int n = 0;
    for (const Json& line : ipc().events()) {
      if (!line.contains("payload") || !line["payload"].is_object()) continue;
      const Json& e = line["payload"];
      if (e.value("kind", "") == "threads_changed" && e.contains("viewKeys") && e["viewKeys"].empty() &&
          e.contains("threadIds") && e["threadIds"] == Json::array({thread}))
        ++n;
    }
    return n;
  }
  // Opens the thread as the page does; whether a threads_changed naming it came (bounded).
  ::testing::AssertionResult open_and_hear(const std::string& thread) {
    auto opened = call("mail_get_thread", {{"threadId", thread}});
    if (!opened) return ::testing::AssertionFailure() << "mail_get_thread: " << opened.error();
    const bool heard = ipc().wait_event(
        [&](const Json& line) {
          if (!line.contains("payload") || !line["payload"].is_object()) return false;
          const Json& e = line["payload"];
          return e.value("kind", "") == "threads_changed" && e.contains("viewKeys") && e["viewKeys"].empty() &&
                 e.contains("threadIds") && e["threadIds"] == Json::array({thread});
        },
        60s);
    if (!heard) return ::testing::AssertionFailure() << "no threads_changed naming " << thread;
    return ::testing::AssertionSuccess();
  }
};

// Done three times in a row: mail delivered after an opening is stored whole by the first opening
// of its thread, which the page hears of, and no opening logs a failure.
TEST(ThreadOpen, mail_delivered_after_an_opening_is_stored_on_the_first_opening_of_its_thread) {
  Reader p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", {old_mail("older@x")}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.stored("older@x") == 1; }, 120s));
  const std::string older = p.thread_of("older@x");
  ASSERT_TRUE(p.open_and_hear(older));
  EXPECT_EQ(p.body_state("older@x"), "full");

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "new" + std::to_string(round) + "@x";
    ASSERT_TRUE(p.dv().save("INBOX", old_mail(id)));
    ASSERT_TRUE(eventually([&] { return p.stored(id) == 1; }, 120s)) << "the new mail never came";
    const std::string thread = p.thread_of(id);
    ASSERT_FALSE(thread.empty());
    EXPECT_TRUE(p.open_and_hear(thread));
    EXPECT_EQ(p.body_state(id), "full");
    EXPECT_EQ(p.logged("[mail] open " + thread), std::vector<std::string>{});
  }
  EXPECT_EQ(p.logged("[mail] open "), std::vector<std::string>{});
}

// A message whose body the server never sends (its answers to the body fetch never come), with the
// account online: the reader's answer says the server hasn't sent it, not that the account is
// offline, and the page hears of it once. Deleted on the server then, it is said to be gone.
TEST(ThreadOpen, a_body_the_server_does_not_send_is_said_so_and_a_deleted_message_gone) {
  Reader p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("Archive", {test::raw_message("kept@x", "Kept back", "Never sent")}));
  ASSERT_TRUE(p.start_proxy({.withhold_fetch = "1", .withhold_bodies_only = true}));
  ASSERT_TRUE(p.run());
  // In the background a folder is looked at every 30 s: the deleted message stays listed while it is opened.
  ASSERT_TRUE(p.call("mail_set_foreground", {{"foreground", false}}));
  ASSERT_TRUE(eventually([&] { return p.stored("kept@x") == 1; }, 120s));
  const std::string thread = p.thread_of("kept@x");
  ASSERT_FALSE(thread.empty());

  std::string body;
  EXPECT_TRUE(eventually([&] { return (body = p.first_body(thread)) == "none/not_sent"; }, 60s)) << body;
  EXPECT_GE(p.named(thread), 1) << "the page never heard why";
  EXPECT_EQ(p.heard("offline"), 0);
  EXPECT_FALSE(p.logged("[mail] open " + thread + ": not sent by the server: uid 1 not on server").empty());
  // Opened again and again, the same reason is no news: the page's re-reads end.
  const int told = p.named(thread);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.first_body(thread), "none/not_sent");
    std::this_thread::sleep_for(2s);
  }
  EXPECT_EQ(p.named(thread), told);

  ASSERT_TRUE(p.dv().doveadm({"expunge", "-u", p.dv().user, "mailbox", "Archive", "uid", "1"}));
  EXPECT_TRUE(eventually([&] { return (body = p.first_body(thread)) == "none/gone"; }, 60s)) << body;
  EXPECT_GT(p.named(thread), told);
  EXPECT_EQ(p.heard("offline"), 0);
}

// Once the message is stored, every FETCH answer naming its UID carries `FLAGS NIL` first (put in, as
// an answer to BODY.PEEK carries no flags of its own): the body fetched on opening its thread is
// stored and shown all the same, with the account online, on one fetch, and the message keeps its
// stored flags.
TEST(ThreadOpen, a_body_answer_whose_flags_cant_be_read_shows_its_body) {
  Reader p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", {old_mail("flagless@x")}));
  ASSERT_TRUE(p.start_proxy({.rewrite = R"((\* \d+ FETCH \()(?=[^\r\n]*?\bUID 1[ )]))",
                             .rewrite_to = "\\1FLAGS NIL ",
                             .armed = false}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.stored("flagless@x") == 1; }, 120s));
  const std::string thread = p.thread_of("flagless@x");
  ASSERT_FALSE(thread.empty());
  const auto flags = [&] {
    return test::db_text(p.db(), "SELECT flags FROM messages WHERE message_id = 'flagless@x'");
  };
  const std::string flags_before = flags();
  ASSERT_FALSE(flags_before.empty());
  ASSERT_TRUE(p.proxy().arm(true));

  std::string body;
  EXPECT_TRUE(eventually([&] { return (body = p.first_body(thread)) == "full/-"; }, 60s)) << body;
  EXPECT_EQ(p.body_state("flagless@x"), "full");
  int rewritten = 0, whole_fetches = 0;
  for (const auto& [conn, line] : p.proxy().received()) {
    rewritten += line == "!! rewritten";
    whole_fetches += line.find("UID FETCH 1 BODY.PEEK[]") != std::string::npos;
  }
  EXPECT_GE(rewritten, 1) << "no answer of UID 1 carried FLAGS NIL";
  EXPECT_EQ(whole_fetches, 1) << "the body was asked for again";
  EXPECT_EQ(flags(), flags_before);
  EXPECT_EQ(p.logged("[mail] open " + thread), std::vector<std::string>{});
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

}  // namespace
}  // namespace tevra
