// Moves on a server without MOVE, through the real tevra-ipc program against Dovecot (announcing
// no MOVE) behind the fault proxy. A delete whose UID EXPUNGE is cut, and an archive whose COPY's
// answer never reaches the program before its read time-out: each message ends in its folder once,
// nothing of it left in INBOX, and the retries copied nothing a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "mail/host/move_by_copy.h"
#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;
// Longer than the program's IMAP read time-out (30 s, not set from outside).
constexpr double kPastReadTimeout = 35;
// The program's own wait before it looks for a copy whose COPY went unanswered, paced by the clock.
constexpr auto kUnansweredCopyWait =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(kCopySettleMs));
// Dovecot's own list, but for MOVE: the program moves by COPY, STORE \Deleted and UID EXPUNGE.
constexpr const char* kWithoutMove =
    "protocol imap {\n  imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ "
    "UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH SEARCHRES "
    "WITHIN LIST-STATUS BINARY SPECIAL-USE\n}\n";

class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start_with(const peers::ProxyOptions& proxy, const std::vector<std::string>& inbox) {
    if (auto started = MailProgram::start(kWithoutMove); !started) return started;
    std::vector<std::string> raws;
    for (const std::string& id : inbox) raws.push_back(test::raw_message(id, "About " + id, "body"));
    if (auto added = dv().add_messages("INBOX", raws); !added) return ::testing::AssertionFailure() << added.error();
    if (auto proxied = start_proxy(proxy); !proxied) return proxied;
    if (auto ran = run(); !ran) return ran;
    if (auto fg = call("mail_set_foreground", {{"foreground", true}}); !fg)
      return ::testing::AssertionFailure() << fg.error();
    if (!eventually([&] { return messages() == static_cast<std::int64_t>(inbox.size()); }, kReached))
      return ::testing::AssertionFailure() << messages() << " stored";
    return ::testing::AssertionSuccess();
  }
  // "<state>:<attempts>" of the action's rows.
  std::string rows(const std::string& kind) {
    return test::db_text(db(), "SELECT group_concat(state || ':' || attempts) FROM ops WHERE kind = '" + kind + "'");
  }
  // The message is where it should be once, its action is done, and it stays so past a later pass.
  ::testing::AssertionResult settled_in(const std::string& message_id, const std::string& where,
                                        const std::string& kind) {
    const auto settled = [&] { return on_server(message_id) == where && rows(kind).starts_with("done:"); };
    if (!eventually(settled, kUnansweredCopyWait + 3 * kReached))
      return ::testing::AssertionFailure() << on_server(message_id) << ", the action " << rows(kind);
    if (auto now = call("mail_sync_now", {{"accountId", account_id()}}); !now)
      return ::testing::AssertionFailure() << now.error();
    std::this_thread::sleep_for(10s);
    if (on_server(message_id) != where) return ::testing::AssertionFailure() << "later: " << on_server(message_id);
    return ::testing::AssertionSuccess();
  }
};

// The connection is cut as the UID EXPUNGE goes, twice: the copy in Trash was made and marked, so
// the tries after it only mark and expunge again. One COPY in all, no search for the copy.
TEST(ServerWithoutMove, a_delete_whose_expunge_is_cut_leaves_one_copy_in_trash) {
  Program p;
  ASSERT_TRUE(p.start_with({.drop = R"(\S+ UID EXPUNGE .*)", .drop_armed = false}, {"gone@x", "stays@x"}));
  ASSERT_TRUE(p.proxy().arm_drop(true));
  ASSERT_EQ(p.apply("delete", "gone@x"), "");
  ASSERT_TRUE(eventually([&] { return p.proxy_sent("!! dropped") >= 2; }, 2 * kReached))
      << p.proxy_sent("!! dropped") << " cut, " << p.on_server("gone@x");
  ASSERT_TRUE(p.proxy().arm_drop(false));

  EXPECT_TRUE(p.settled_in("gone@x", "Trash()", "delete"));
  EXPECT_EQ(p.on_server("stays@x"), "INBOX()");
  EXPECT_EQ(p.proxy_sent(" UID COPY "), 1);
  EXPECT_EQ(p.proxy_sent(" UID EXPUNGE "), p.proxy_sent("!! dropped") + 1);
  EXPECT_EQ(p.proxy_sent("HEADER Message-ID"), 0);
}

// The server carries out the archive's COPY at once, but its answer never reaches the program, which
// gives up at its read time-out with the copy made (an answer 35 s late is one it no longer reads). The
// retry waits until the server has had time to finish the COPY, finds the copy in Archive by its
// Message-ID and copies nothing: one search, one COPY.
TEST(ServerWithoutMove, an_archive_whose_copy_answer_is_lost_leaves_one_copy_in_archive) {
  Program p;
  ASSERT_TRUE(p.start_with({.withhold = R"(\S+ OK \[COPYUID )", .armed = false}, {"late@x", "stays@x"}));
  ASSERT_TRUE(p.proxy().arm(true));
  ASSERT_EQ(p.apply("done", "late@x"), "");
  ASSERT_TRUE(eventually([&] { return p.proxy_sent(" UID COPY ") == 1; }, kReached)) << "the COPY never went";
  std::this_thread::sleep_for(std::chrono::duration<double>(kPastReadTimeout));
  ASSERT_TRUE(p.proxy().arm(false));

  EXPECT_TRUE(p.settled_in("late@x", "Archive()", "done"));
  EXPECT_EQ(p.on_server("stays@x"), "INBOX()");
  EXPECT_EQ(p.proxy_sent(" UID COPY "), 1);
  EXPECT_EQ(p.proxy_sent("HEADER Message-ID"), 1);
  auto copies = p.dv().search("Archive");
  ASSERT_TRUE(copies) << copies.error();
  EXPECT_EQ(copies->size(), 1u);
}

}  // namespace
}  // namespace tevra
