// Opening threads through the real tevra-ipc program against Dovecot, the way a user reads new mail:
// the session that fetched an older thread's bodies keeps the inbox open in the account's pool,
// and mail delivered since is still fetched by it on the first opening, and named to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace tevra
