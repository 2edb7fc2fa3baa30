// One message whose flag answer can't be read starts no loop. The real account task, with its IDLE
// watcher, runs against a scripted server whose INBOX went from HIGHESTMODSEQ 5 to 6 after the
// first pass: UID 3 was flagged, and UID 2's flags answer FLAGS NIL every time they are asked. The
// watcher's pass takes in UID 3's flag and remembers UID 2; the stored mod-sequence is the
// server's, so the watcher goes to IDLE instead of selecting and syncing the folder again at once.
#include <gtest/gtest.h>

#include <thread>

#include "mail/host/task_host.h"
#include "mail/store/kv.h"
#include "peers/scripted_imap.h"
#include "support/scripted_steps.h"
#include "util/json.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::scripted::rule;
using test_host::count_lines;

constexpr test_host::Eventually eventually{60s};

std::string header_answer(std::uint32_t uid) {
  const std::string id = std::to_string(uid);
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Mail " + id + "\r\nMessage-ID: <m" + id +
                             "@x>\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n";
  return "* " + id + " FETCH (UID " + id + " FLAGS () MODSEQ (5) INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" " +
         "RFC822.SIZE 200 BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")";
}

// `recovers_after`: how many asks for UID 2 alone are still answered FLAGS NIL (-1: all of them);
// after those, its flag reads.
Json server_rules(int recovers_after = -1) {
  auto selected = [](int modseq) {
    return std::vector<std::string>{"* 3 EXISTS", "* OK [UIDVALIDITY 7] v", "* OK [UIDNEXT 4] n",
                                    "* OK [HIGHESTMODSEQ " + std::to_string(modseq) + "] m",
                                    "{tag} OK [READ-WRITE] selected"};
  };
  const std::string nil2 = "* 2 FETCH (UID 2 FLAGS NIL MODSEQ (6))";
  Json rules = Json::array({
      rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}),
      rule(R"(\S+ CAPABILITY)", {"* CAPABILITY IMAP4rev1 IDLE CONDSTORE", "{tag} OK"}),
      rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "{tag} OK listed"}),
      rule(R"(\S+ IDLE)", {"+ idling"}),
      rule("DONE", {"{tag} OK idle done"}, {{"keep_tag", true}}),
      rule(R"(\S+ NOOP)", {"{tag} OK"}),
      rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}),
      // The first pass finds the folder at 5; another client's change has it at 6 from then on.
      rule(R"(\S+ SELECT "INBOX".*)", selected(5), {{"times", 1}}),
      rule(R"(\S+ SELECT "INBOX".*)", selected(6)),
      rule(R"(\S+ STATUS "INBOX" .*)", {"* STATUS \"INBOX\" (UIDNEXT 4 UIDVALIDITY 7 HIGHESTMODSEQ 6)", "{tag} OK"}),
      rule(R"(\S+ UID SEARCH .*)", {"* SEARCH 1 2 3", "{tag} OK"}),
      rule(R"(\S+ UID FETCH 1:3 \(UID FLAGS INTERNALDATE.*)",
           {header_answer(1), header_answer(2), header_answer(3), "{tag} OK fetched"}),
      rule(R"(\S+ UID FETCH 1:\* \(UID FLAGS MODSEQ\) \(CHANGEDSINCE \d+\))",
           {nil2, "* 3 FETCH (UID 3 FLAGS (\\Flagged) MODSEQ (6))", "{tag} OK"}),
  });
  Json ask2 = rule(R"(\S+ UID FETCH 2 \(UID FLAGS MODSEQ\))", {nil2, "{tag} OK"});
  if (recovers_after >= 0) ask2["times"] = recovers_after;
  rules.push_back(ask2);
  rules.push_back(
      rule(R"(\S+ UID FETCH 2 \(UID FLAGS MODSEQ\))", {"* 2 FETCH (UID 2 FLAGS (\\Flagged) MODSEQ (6))", "{tag} OK"}));
  return rules;
}

TEST(FlagRecheckLoop, an_unreadable_flag_answer_sends_the_watcher_to_idle_not_round_again) {
  const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", server_rules()}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  test_host::AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.wait = 50ms}));
  auto flags = [&](std::uint32_t uid) {
    return h.scalar("SELECT m.flags FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                    "WHERE mm.mailbox_id = 'acc|INBOX' AND mm.uid = " + std::to_string(uid));
  };
  auto selects = [&] { return count_lines((*server)->received(), "SELECT \"INBOX\""); };
  ASSERT_TRUE(eventually([&] { return flags(3) == 2; })) << "UID 3's flag was never taken in";
  EXPECT_TRUE(eventually([&] { return count_lines((*server)->received(), " IDLE") >= 1 || selects() > 100; }));
  // Time for a loop to show: one would select the folder hundreds of times a second.
  std::this_thread::sleep_for(3s);
  const auto heard = (*server)->received();
  EXPECT_LE(count_lines(heard, "SELECT \"INBOX\""), 4) << "the folder was selected again and again";
  EXPECT_EQ(count_lines(heard, "CHANGEDSINCE"), 1);
  EXPECT_GE(count_lines(heard, " IDLE"), 1) << "the watcher never idled";
  EXPECT_EQ(flags(2), 0) << "UID 2 lost its stored flags";
  EXPECT_EQ(h.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'"), 6);
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM kv WHERE key = 'flagcheck:acc|INBOX' AND value LIKE '2 %'"), 1)
      << "UID 2 is not remembered";
  EXPECT_EQ(h.ended_runs.load(), 0) << "a run ended";
}

// The watched folder's passes come only on a change; while none comes, the session loop asks for
// UID 2 alone now and then (here every 300 ms), and once an answer reads, a pass takes its flag in.
TEST(FlagRecheckLoop, a_message_still_unreadable_is_asked_again_between_passes_until_it_reads) {
  const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", server_rules(2)}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  test_host::AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.wait = 50ms, .flag_recheck = 300ms}));
  auto asked = [&] { return count_lines((*server)->received(), "UID FETCH 2 (UID FLAGS MODSEQ)"); };
  ASSERT_TRUE(eventually([&] {
    return h.scalar("SELECT m.flags FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                    "WHERE mm.mailbox_id = 'acc|INBOX' AND mm.uid = 2") == 2;
  })) << "UID 2's flag never came; asked " << asked() << " times";
  // Two asks answered FLAGS NIL, the third read (it calls for a pass), and the pass's own.
  EXPECT_EQ(asked(), 4);
  EXPECT_EQ(count_lines((*server)->received(), "CHANGEDSINCE"), 1) << "a pass asked for the folder's changes again";
  // The pass stores the flag, then lets the UID go.
  EXPECT_TRUE(eventually([&] { return h.scalar("SELECT COUNT(*) FROM kv WHERE key = 'flagcheck:acc|INBOX'") == 0; }))
      << "UID 2 is still remembered";
  EXPECT_EQ(h.ended_runs.load(), 0) << "a run ended";
}

}  // namespace
}  // namespace tevra
