// A folder's fault costs the same whichever of the account's works meets it. Each case runs the
// real account task against a scripted server holding INBOX, Broken and Work: a break in the
// status poll or in the withheld retry sets the folder aside as one in its sync does, even though
// its sync goes well in every session; the watcher leaves a watched folder that is set aside
// alone; a time-out is the network's, not the folder's; and a round that finds many folders
// refused again asks for the folder list once. Each case counts what the account sent.
#include <gtest/gtest.h>

#include "mail/host/folder_server.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using namespace test_folders;
using test_host::AccountTaskHost;

// Broken holds UIDs 1 and 2, and its header FETCH answers 1 only, so 2 is kept back for the
// withheld retry.
Result<std::unique_ptr<peers::ScriptedImap>> serve(const Json& first_rules) {
  return serve_folders(first_rules, {{1, "broken1@x"}, {2, "broken2@x"}}, {1});
}

TEST(FolderPhases, a_break_in_any_phase_sets_the_folder_aside_and_the_actions_go_on) {
  const Json in_broken = {{"in", "Broken"}};
  struct Case {
    std::string what;
    Json faults;
    FolderWork work;
    std::string command;  // the line the account stops sending once the folder is set aside
    std::string words;
  };
  const std::vector<Case> cases = {
      {"STATUS answered BAD", Json::array({rule(R"(\S+ STATUS "Broken" .*)", {"{tag} BAD Status is broken"})}),
       FolderWork::status, R"(STATUS "Broken")", "STATUS broke the connection: bad response: Status is broken"},
      {"the connection cut at STATUS", Json::array({rule(R"(\S+ STATUS "Broken" .*)", {}, {{"close", true}})}),
       FolderWork::status, R"(STATUS "Broken")", "STATUS broke the connection: connection lost"},
      // Asked a piece at a time, at most every 30 s: the second try comes half a minute later.
      {"the withheld retry's search answered BAD",
       Json::array({rule(R"(\S+ UID SEARCH UID .*)", {"{tag} BAD Search is broken"}, in_broken)}),
       FolderWork::withheld, "UID SEARCH UID", "UID SEARCH broke the connection: bad response: Search is broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = serve(c.faults);
    ASSERT_TRUE(server) << server.error();
    auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
    AccountTaskHost h((*server)->port());
    // A long delay: set aside, the folder is not tried again within the test. Its poll is asked
    // at every pass, so each session reaches it at once.
    ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .status_pace = {0ms, 0ms}}));

    ASSERT_TRUE(eventually([&] { return broken_fault(h).has_value(); }, 120s))
        << h.ended_runs.load() << " runs ended, " << sent(c.command) << " tries";
    const auto fault = broken_fault(h);
    EXPECT_TRUE(fault->broke);
    EXPECT_EQ(fault->work, c.work);
    EXPECT_EQ(folder_last_error(*h.faults(), "acc|Broken"), c.words);
    // The session that set it aside is counted as it ends, a moment after.
    EXPECT_TRUE(eventually([&] { return h.ended_runs.load() >= 2; })) << h.ended_runs.load() << " runs ended";
    EXPECT_EQ(h.ended_runs.load(), 2) << "the second session that ended there set it aside";
    EXPECT_EQ(sent(c.command), 2);

    // The account goes on: its phases run, no session ends, nothing more is asked of the folder.
    const int phases = h.operations.load();
    EXPECT_TRUE(eventually([&] { return h.operations.load() >= phases + 20 && h.outbox.load() >= phases + 20; }))
        << "the operations and outbox phases stopped at " << h.operations.load();
    EXPECT_EQ(h.ended_runs.load(), 2);
    EXPECT_EQ(sent(c.command), 2) << "the folder was tried again before its delay";
    // Three sessions, each with its watcher.
    EXPECT_LE(sent(" LOGIN "), 6);
    EXPECT_EQ(h.scalar("SELECT sync_state = 'idle' FROM accounts WHERE id = 'acc'"), 1);
    EXPECT_EQ(h.held("Work"), 1);
  }
}

TEST(FolderPhases, a_watched_folder_set_aside_is_left_alone_by_its_watcher) {
  struct Case {
    std::string what;
    std::string answer;
    bool broke;
  };
  const std::vector<Case> cases = {
      {"SELECT answered BAD", "{tag} BAD [CLIENTBUG] INBOX can't be opened", true},
      {"SELECT refused", "{tag} NO [UNAVAILABLE] INBOX is locked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = serve(Json::array({rule(R"(\S+ SELECT "?INBOX"?.*)", {c.answer})}));
    ASSERT_TRUE(server) << server.error();
    auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
    AccountTaskHost h((*server)->port());
    ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}}));

    ASSERT_TRUE(eventually([&] { return h.fault("acc|INBOX").has_value() && h.held("Work") == 1; }, 60s))
        << h.ended_runs.load() << " runs ended";
    EXPECT_EQ(h.fault("acc|INBOX")->broke, c.broke);
    // Settled: whatever the watcher was doing when the folder was set aside has ended.
    const int phases = h.operations.load();
    ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 10; }));
    const int selects = sent(R"(SELECT "INBOX")") + sent("SELECT INBOX");
    const int logins = sent(" LOGIN ");
    const int ended = h.ended_runs.load();

    // Ten seconds and more of a working account: its phases go on, and no one opens the folder or
    // logs in.
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(eventually([&] { return h.operations.load() >= phases + 20; }))
        << "the phases stopped at " << h.operations.load();
    EXPECT_EQ(sent(R"(SELECT "INBOX")") + sent("SELECT INBOX"), selects) << "the folder was opened while set aside";
    EXPECT_EQ(sent(" LOGIN "), logins) << "a watcher logged in to a folder set aside";
    EXPECT_EQ(h.ended_runs.load(), ended);
    EXPECT_EQ(h.held("Broken"), 1);
  }
}

// A folder whose SELECT goes unanswered at every session, while the server answers everything else
// at once, is that folder's trouble: the second such session sets it aside with words that say the
// server did not answer in time. Neither end shows the account offline or grows its back-off, and
// after them no session ends and the folder is sent nothing more.
TEST(FolderPhases, a_folder_that_never_answers_in_time_is_set_aside_and_the_account_goes_on) {
  auto server = serve(Json::array({rule(R"(\S+ SELECT "Broken".*)", {})}));
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .read_timeout = 1s}));
  ASSERT_TRUE(eventually([&] { return broken_fault(h).has_value(); }, 60s)) << h.ended_runs.load() << " runs ended";
  EXPECT_TRUE(broken_fault(h)->broke);
  EXPECT_EQ(folder_last_error(*h.faults(), "acc|Broken"), "SELECT: the server did not answer in time");
  EXPECT_TRUE(eventually([&] { return h.ended_runs.load() >= 2; }));
  const int phases = h.operations.load();
  ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 10; }));
  EXPECT_EQ(h.ended_runs.load(), 2) << "the folder ended a session after it was set aside";
  EXPECT_EQ(h.folder_ends.load(), 2) << "a folder's end went through the account's back-off";
  EXPECT_EQ(sent(R"(SELECT "Broken")"), 2);
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM accounts WHERE id = 'acc' AND sync_state = 'offline'"), 0);
  EXPECT_EQ(h.held("Work"), 1) << "the other folders were synced";
}

// A folder that breaks the connection on SELECT ends every first pass it is due in, until it is set
// aside: the user's actions and sends have run in each of those sessions before it, and neither
// end counts as the account's.
TEST(FolderPhases, the_users_work_runs_before_a_folder_that_breaks_every_first_pass) {
  auto server = serve(Json::array({rule(R"(\S+ SELECT "Broken".*)", {}, {{"close", true}})}));
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  std::atomic<int> selects_at_first_outbox{-1};
  ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .on_outbox = [&] {
                         int none = -1;
                         selects_at_first_outbox.compare_exchange_strong(none, sent(R"(SELECT "Broken")"));
                       }}));
  ASSERT_TRUE(eventually([&] { return broken_fault(h).has_value(); }, 60s)) << h.ended_runs.load() << " runs ended";
  EXPECT_EQ(selects_at_first_outbox.load(), 0) << "a folder was opened before the user's work";
  EXPECT_GE(h.outbox.load(), 2) << "the outbox ran in each session that ended on the folder";
  EXPECT_TRUE(eventually([&] { return h.folder_ends.load() >= 2; }));
  const int phases = h.outbox.load();
  ASSERT_TRUE(eventually([&] { return h.outbox.load() >= phases + 10; }));
  EXPECT_EQ(h.folder_ends.load(), 2);
  EXPECT_EQ(h.ended_runs.load(), 2) << "a folder's end went through the account's back-off";
  EXPECT_EQ(sent(R"(SELECT "Broken")"), 2);
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM accounts WHERE id = 'acc' AND sync_state = 'offline'"), 0);
}

// A server whose watched folder has moved on each time it is opened again (a mod-sequence that
// climbs with every look) gets one more pass, then the watcher goes into IDLE: it never runs the
// folder again and again to catch up with a value it can't hold still.
TEST(FolderPhases, a_watched_folder_that_never_holds_still_is_synced_once_more_then_watched) {
  Json rules = Json::array();
  for (int modseq = 6; modseq <= 40; ++modseq)
    rules.push_back(rule(R"(\S+ SELECT "?INBOX"?.*)",
                         {"* 1 EXISTS", "* OK [UIDVALIDITY 7] v", "* OK [UIDNEXT 2] n",
                          "* OK [HIGHESTMODSEQ " + std::to_string(modseq) + "] m", "{tag} OK [READ-WRITE] selected"},
                         {{"after", 1}, {"times", 1}}));
  auto server = serve(rules);
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  auto selects = [&] { return sent(R"(SELECT "INBOX")") + sent("SELECT INBOX"); };
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return sent(" IDLE") >= 1; }, 60s)) << selects() << " SELECTs, never in IDLE";
  const int phases = h.operations.load();
  ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 20; }));
  // The first pass and the watcher's, each followed by its look, and one more.
  EXPECT_LE(selects(), 6);
  EXPECT_EQ(h.ended_runs.load(), 0);
}

// Thirty folders refused together are refused again together, once their delay has passed: the
// folder list is asked for once for the round, not once for each.
TEST(FolderPhases, a_round_of_folders_refused_again_asks_for_the_folder_list_once) {
  constexpr int kFolders = 30;
  Json rules = Json::array();
  std::vector<std::string> listed = {R"(* LIST () "/" INBOX)"};
  for (int i = 1; i <= kFolders; ++i) listed.push_back("* LIST () \"/\" F" + std::to_string(i));
  listed.push_back("{tag} OK listed");
  rules.push_back(rule(R"(\S+ LIST "" \*)", listed));
  rules.push_back(rule(R"(\S+ SELECT "F\d+".*)", {"{tag} NO [UNAVAILABLE] Locked"}));
  rules.push_back(rule(R"(\S+ STATUS "F\d+" .*)", {"{tag} NO [UNAVAILABLE] Locked"}));
  auto server = serve(rules);
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.folder_retry = {1000ms, 1000ms}}));

  // Refused in the first pass, then in three rounds of retries.
  ASSERT_TRUE(eventually([&] { return sent(R"(SELECT "F)") >= 4 * kFolders; }, 60s)) << sent(R"(SELECT "F)");
  const int rounds = sent(R"(SELECT "F)") / kFolders;
  // A round may find some of them still inside their delay (refused a moment later): two at most.
  EXPECT_LE(sent(R"(LIST "" *)"), 2 * rounds + 1) << "a folder list for each folder refused again";
  EXPECT_EQ(h.ended_runs.load(), 0);
}

}  // namespace
}  // namespace tevra
