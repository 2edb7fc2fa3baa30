// One message whose flag answer can't be read costs only that message, through the real tevra-ipc
// program against Dovecot behind a proxy that, once the inbox is stored, spoils one item of every
// FETCH answer for UID 2: its FLAGS, or its MODSEQ. The account stays online, another client's
// flag change on a neighbour is still taken in, a mark-read reaches Dovecot and a queued message
// the SMTP peer, and UID 2 keeps the flags stored for it. Over a minute of the fault the program
// opens the inbox and asks for its changes a handful of times, not over and over; once UID 2's
// answers read again, its flag change is taken in.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mail/flags.h"
#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;

// The start of a FETCH answer that names UID 2, up to the item spoiled.
constexpr const char* kUid2Answer = R"((\* \d+ FETCH \((?=[^\r\n]*?\bUID 2[ )])[^\r\n]*?))";

struct Case {
  std::string what;
  std::string item;  // the item of UID 2's answers the proxy spoils
  std::string to;    // what it becomes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

enum class Smtp { No, Yes };

// The program on an INBOX of three (one@x, two@x, three@x), all stored, through a proxy that spoils
// UID 2's answers once it is armed, with the SMTP peer when asked for.
::testing::AssertionResult start_inbox_of_three(test::MailProgram& p, const Case& c, Smtp smtp) {
  if (auto started = p.start(); !started) return started;
  if (auto added = p.dv().add_messages("INBOX", {test::raw_message("one@x", "One", "body"),
                                                 test::raw_message("two@x", "Two", "body"),
                                                 test::raw_message("three@x", "Three", "body")});
      !added)
    return ::testing::AssertionFailure() << added.error();
  if (auto proxied = p.start_proxy({.rewrite = kUid2Answer + c.item, .rewrite_to = "\\1" + c.to, .armed = false});
      !proxied)
    return proxied;
  if (smtp == Smtp::Yes)
    if (auto started = p.start_smtp(); !started) return started;
  if (auto ran = p.run(); !ran) return ran;
  if (auto fg = p.call("mail_set_foreground", {{"foreground", true}}); !fg)
    return ::testing::AssertionFailure() << fg.error();
  if (!eventually([&] { return p.messages() == 3; }, kReached))
    return ::testing::AssertionFailure() << p.messages() << " stored";
  return ::testing::AssertionSuccess();
}

std::string flags_of(test::MailProgram& p, const std::string& message_id) {
  return test::db_text(p.db(), "SELECT flags FROM messages WHERE message_id = '" + message_id + "'");
}

int rewritten(test::MailProgram& p) {
  int n = 0;
  for (const auto& [conn, line] : p.proxy().received())
    if (line == "!! rewritten") ++n;
  return n;
}

std::vector<Case> cases() {
  return {
      {"FLAGS NIL", R"(FLAGS \([^)]*\))", "FLAGS NIL"},
      {"MODSEQ (x1)", R"(MODSEQ \(\d+\))", "MODSEQ (x1)"},
  };
}

// The program's commands from the proxy's `from`th received line on that open the inbox or ask
// for its changes since a mod-sequence.
int inbox_opens_and_change_asks(test::MailProgram& p, std::size_t from) {
  static const std::regex opens(R"(\S+ (SELECT|EXAMINE) "?INBOX"?( .*)?)", std::regex::icase);
  const auto lines = p.proxy().received();
  int n = 0;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (std::regex_match(lines[i].second, opens) || lines[i].second.find("CHANGEDSINCE") != std::string::npos) ++n;
  return n;
}

bool idling(test::MailProgram& p) {
  for (const auto& [conn, line] : p.proxy().received())
    if (line.ends_with(" IDLE")) return true;
  return false;
}

bool has_flag(test::MailProgram& p, const std::string& message_id, std::uint32_t flag) {
  const std::string flags = flags_of(p, message_id);
  return !flags.empty() && (std::stoul(flags) & flag) != 0;
}

TEST(FlagFaults, one_unreadable_flag_answer_costs_only_its_message) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    test::MailProgram p;
    ASSERT_TRUE(start_inbox_of_three(p, c, Smtp::Yes));
    const std::string two_before = flags_of(p, "two@x");
    ASSERT_FALSE(two_before.empty());

    // From here on UID 2's answers can't be read. Another client flags 2 and 3, so the next
    // sweeps are asked about both.
    ASSERT_TRUE(p.proxy().arm(true));
    ASSERT_TRUE(p.dv().doveadm({"flags", "add", "-u", p.dv().user, "\\Flagged", "mailbox", "INBOX", "uid", "2:3"}));
    ASSERT_TRUE(eventually([&] { return rewritten(p) >= 1; }, kReached)) << "UID 2 was never answered";

    EXPECT_GE(p.online_samples(10, 1s), 9) << p.sync_state();
    EXPECT_TRUE(eventually(
        [&] {
          const std::string three = flags_of(p, "three@x");
          return !three.empty() && (std::stoul(three) & kFlagFlagged) != 0;
        },
        kReached))
        << "the neighbour's flag: " << flags_of(p, "three@x");

    // The account's actions and outbox go on beside the unreadable answer.
    const std::string thread = test::db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'one@x'");
    ASSERT_FALSE(thread.empty());
    auto read = p.call("mail_apply_op", {{"input", {{"kind", "mark_read"}, {"threadIds", {thread}}}}});
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(p.queue_to_bob("Beside an unreadable flag"), "");
    EXPECT_TRUE(eventually([&] { return test::on_server(p.dv(), "one@x") == "INBOX(\\Seen)"; }, kReached))
        << test::on_server(p.dv(), "one@x");
    EXPECT_TRUE(eventually([&] { return p.smtp_got("Beside an unreadable flag"); }, kReached)) << "never sent";
    EXPECT_GE(p.online_samples(10, 500ms), 9) << p.sync_state();

    EXPECT_EQ(flags_of(p, "two@x"), two_before) << "UID 2's stored flags changed from an answer that can't be read";
    EXPECT_EQ(p.messages(), 3);
    EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
  }
}

// A minute of the fault costs a handful of commands, and the message it kept from being read takes
// its flag once the server answers it again: the next pass of the folder (woken here by another
// client's change of UID 1) asks for it. One case per test: each takes over a minute.
class FlagFaultsOverAMinute : public ::testing::TestWithParam<Case> {};

TEST_P(FlagFaultsOverAMinute, an_unreadable_flag_answer_starts_no_loop_and_its_change_comes_once_it_reads) {
  const Case& c = GetParam();
  test::MailProgram p;
  ASSERT_TRUE(start_inbox_of_three(p, c, Smtp::No));
  const std::string two_before = flags_of(p, "two@x");
  ASSERT_FALSE(two_before.empty());
  ASSERT_FALSE(has_flag(p, "two@x", kFlagFlagged));
  // The change below reaches the account through its watcher, as another client's would.
  ASSERT_TRUE(eventually([&] { return idling(p); }, kReached)) << "the account never watched its inbox";

  ASSERT_TRUE(p.proxy().arm(true));
  const std::size_t armed_at = p.proxy().received().size();
  const auto minute_ends = std::chrono::steady_clock::now() + 60s;
  ASSERT_TRUE(p.dv().doveadm({"flags", "add", "-u", p.dv().user, "\\Flagged", "mailbox", "INBOX", "uid", "2:3"}));
  ASSERT_TRUE(eventually([&] { return rewritten(p) >= 1; }, kReached)) << "UID 2 was never answered";
  EXPECT_TRUE(eventually([&] { return has_flag(p, "three@x", kFlagFlagged); }, kReached))
      << "the neighbour's flag: " << flags_of(p, "three@x");
  std::this_thread::sleep_until(minute_ends);
  // A few passes (the change, and now and then UID 2 asked again); a loop sent hundreds a second.
  EXPECT_LE(inbox_opens_and_change_asks(p, armed_at), 12) << "the inbox was opened and asked again and again";
  EXPECT_EQ(flags_of(p, "two@x"), two_before) << "UID 2's stored flags changed from an answer that can't be read";
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";

  // The server's answers for UID 2 read again; another client's change wakes the folder.
  ASSERT_TRUE(p.proxy().arm(false));
  ASSERT_TRUE(p.dv().doveadm({"flags", "add", "-u", p.dv().user, "\\Answered", "mailbox", "INBOX", "uid", "1"}));
  EXPECT_TRUE(eventually([&] { return has_flag(p, "two@x", kFlagFlagged); }, kReached))
      << "UID 2's flag never came: " << flags_of(p, "two@x");
  EXPECT_EQ(p.messages(), 3);
}

INSTANTIATE_TEST_SUITE_P(Faults, FlagFaultsOverAMinute, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.what == "FLAGS NIL" ? std::string("flags_nil") : std::string("modseq_x1");
                         });

}  // namespace
}  // namespace tevra
