// A folder's flag fetch or window search that fails holds only that step, through the real tevra-ipc
// program against Dovecot behind a proxy that, once every folder is stored, refuses INBOX's flag
// fetch (the changes since a mod-sequence) or the window's search in the server's stead, answers it
// BAD, cuts the connection on it, or holds it for four minutes. The folder's first wait is ten
// minutes here, so a step waiting it out is told apart from a folder held by it by minutes: the step
// is set aside with its words in INBOX's entry, and meanwhile the user's mark-read reaches Dovecot,
// new mail is stored, the account stays online, and the step is not asked again nor a session ended.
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

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;
// Two sessions ended on a stall take a minute: ten times that.
constexpr auto kSetAside = 600s;
// How long the test watches the step wait out its delay.
constexpr auto kWatched = 120s;

const std::string kFlagFetch = R"(\S+ UID FETCH \S+ \(UID FLAGS MODSEQ\) \(CHANGEDSINCE \d+\))";
const std::string kWindowSearch = R"(\S+ UID SEARCH ALL)";

enum class Step { flags, listing };
enum class Arm { none, refusal, slow };

struct Case {
  std::string name;
  Step step;
  peers::ProxyOptions proxy;  // the fault; it acts once armed (a cut only ever meets the step)
  Arm arm;
  std::string shown;  // INBOX's entry while the step waits
  bool breaks;        // the step's fault ends the session it meets
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StepFaults : public ::testing::TestWithParam<Case> {};

std::string inbox_error(test::MailProgram& p) { return p.folder_error("INBOX"); }

TEST_P(StepFaults, a_failing_step_holds_only_that_step) {
  const Case& c = GetParam();
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", {test::raw_message("one@x", "One", "body"),
                                            test::raw_message("two@x", "Two", "body")}));
  ASSERT_TRUE(p.start_proxy(c.proxy));
  ASSERT_TRUE(p.run({{"TEVRA_FOLDER_RETRY_FIRST_MS", "600000"}}));
  ASSERT_TRUE(p.call("mail_set_foreground", {{"foreground", true}}));
  // Every folder synced once (from here on a pass's search is a step of it), and INBOX watched.
  ASSERT_TRUE(eventually(
      [&] {
        return p.messages() == 2 &&
               test::db_count(p.db(), "SELECT count(*) FROM mailboxes WHERE uidnext IS NULL") == 0 &&
               p.proxy_sent(" IDLE") >= 1;
      },
      kReached))
      << p.messages() << " stored";

  if (c.arm == Arm::refusal) ASSERT_TRUE(p.proxy().arm_refusal(true));
  if (c.arm == Arm::slow) ASSERT_TRUE(p.proxy().arm_slow(true));
  const std::string step_line = c.step == Step::flags ? "CHANGEDSINCE" : " UID SEARCH ALL";
  const int tries_before = p.proxy_sent(step_line);
  const int logins_before = p.proxy_sent(" LOGIN ");
  // Another client's flag change brings a flag fetch; new mail a pass, and with it the search.
  if (c.step == Step::flags)
    ASSERT_TRUE(p.dv().doveadm({"flags", "add", "-u", p.dv().user, "\\Flagged", "mailbox", "INBOX", "uid", "2"}));
  else
    ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("first@x", "First", "new mail")));
  ASSERT_TRUE(eventually([&] { return inbox_error(p).find(c.shown) != std::string::npos; }, kSetAside))
      << "INBOX's entry: " << inbox_error(p) << "; " << p.proxy_sent(step_line) - tries_before << " tries";
  if (c.step == Step::listing)
    EXPECT_TRUE(eventually([&] { return p.stored("first@x") == 1; }, kReached)) << "the new mail that met it";

  // The step waits out its delay: the user's work and the folder's new mail go on beside it.
  const auto aside = std::chrono::steady_clock::now();
  const int tries = p.proxy_sent(step_line) - tries_before;
  EXPECT_LE(tries, c.breaks ? 3 : 1) << "tried again before it was set aside";
  const std::string thread = test::db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'one@x'");
  ASSERT_FALSE(thread.empty());
  auto read = p.call("mail_apply_op", {{"input", {{"kind", "mark_read"}, {"threadIds", {thread}}}}});
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("later@x", "Later", "new mail")));
  EXPECT_TRUE(eventually([&] { return test::on_server(p.dv(), "one@x") == "INBOX(\\Seen)"; }, kReached))
      << test::on_server(p.dv(), "one@x");
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, kReached)) << "new mail never came";
  EXPECT_GE(p.online_samples(10, 1s), 9) << p.sync_state();
  // A refusal ends no session; each of the two ends is one new session, the watcher's or the main
  // one with its watcher.
  const int logins = p.proxy_sent(" LOGIN ");
  EXPECT_LE(logins - logins_before, c.breaks ? 4 : 0) << "logins since the fault began";

  std::this_thread::sleep_until(aside + kWatched);
  EXPECT_EQ(p.proxy_sent(step_line) - tries_before, tries) << "asked again while it waits out its delay";
  EXPECT_EQ(p.proxy_sent(" LOGIN "), logins) << "a session ended while the step waits";
  EXPECT_NE(inbox_error(p).find(c.shown), std::string::npos) << inbox_error(p);
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
  EXPECT_EQ(test::db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StepFaults,
    ::testing::Values(
        Case{"flag_fetch_refused", Step::flags,
             {.refuse = kFlagFetch, .refuse_words = "[SERVERBUG] Flags can't be read now", .refuse_armed = false},
             Arm::refusal, R"(flag fetch: UID FETCH refused: [SERVERBUG] Flags can't be read now)", false},
        Case{"flag_fetch_answered_bad", Step::flags,
             {.refuse = kFlagFetch, .refuse_words = "Error in IMAP command UID FETCH: Invalid arguments",
              .refuse_bad = true, .refuse_armed = false},
             Arm::refusal, "flag fetch: UID FETCH broke the connection: bad response: Error in IMAP command UID FETCH",
             true},
        Case{"flag_fetch_cut", Step::flags, {.drop = kFlagFetch}, Arm::none,
             "flag fetch: UID FETCH broke the connection: connection lost", true},
        Case{"flag_fetch_stalled_four_minutes", Step::flags,
             {.slow = kFlagFetch, .slow_seconds = 240, .slow_armed = false}, Arm::slow,
             "flag fetch: UID FETCH: the server did not answer in time", true},
        Case{"window_search_refused", Step::listing,
             {.refuse = kWindowSearch, .refuse_words = "[SERVERBUG] Search failed", .refuse_armed = false},
             Arm::refusal, "message listing: UID SEARCH refused: [SERVERBUG] Search failed", false},
        Case{"window_search_answered_bad", Step::listing,
             {.refuse = kWindowSearch, .refuse_words = "Error in IMAP command UID SEARCH: Invalid arguments",
              .refuse_bad = true, .refuse_armed = false},
             Arm::refusal, "message listing: UID SEARCH broke the connection: bad response: Error in IMAP command",
             true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace tevra
