// A folder's fault costs what it lost and ends when its cause does. Each case runs the real
// account task against a scripted server holding INBOX, Broken and Work (synced in that order):
// a folder whose work breaks the session in every session is set aside after the second and the
// account goes on past it, while a header fetch cut on one message is that message's and sets
// nothing aside; a folder's mark goes once the folder answers again (also while it is
// unchanged, and the watched folder) or leaves the server's folder list; a restart of the task
// keeps the folder's delay; and a task stopped inside a folder is no fault of it.
#include <gtest/gtest.h>

#include "mail/host/folder_server.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using namespace test_folders;
using test_host::AccountTaskHost;

Result<std::unique_ptr<peers::ScriptedImap>> serve(const Json& first_rules) {
  return serve_folders(first_rules, {{1, "broken1@x"}}, {1});
}

TEST(FolderFaultEnds, a_folder_that_breaks_every_session_is_set_aside_and_the_account_goes_on) {
  const Json in_broken = {{"in", "Broken"}};
  struct Case {
    std::string what;
    Json faults;
    std::string words;  // in the folder's entry
  };
  const std::vector<Case> cases = {
      {"SELECT answered BAD",
       Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} BAD [CLIENTBUG] Broken can't be opened"})}),
       "Broken can't be opened"},
      {"UID SEARCH answered BAD",
       Json::array({rule(R"(\S+ UID SEARCH .*)", {"{tag} BAD Search is broken"}, in_broken)}), "Search is broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = serve(c.faults);
    ASSERT_TRUE(server) << server.error();
    auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
    AccountTaskHost h((*server)->port());
    // A long delay: set aside, the folder is not tried again within the test.
    ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .read_timeout = 2s}));

    // Work comes after Broken: the first pass gets past the folder it used to fail at.
    ASSERT_TRUE(eventually([&] { return h.held("INBOX") == 1 && h.held("Work") == 1; }, 60s))
        << h.held("INBOX") << " " << h.held("Work") << ", " << h.ended_runs.load() << " runs ended";
    const auto fault = broken_fault(h);
    ASSERT_TRUE(fault) << "no fault recorded";
    EXPECT_TRUE(fault->broke);
    const auto shown = folder_last_error(*h.faults(), "acc|Broken");
    EXPECT_TRUE(shown && shown->find(c.words) != std::string::npos) << shown.value_or("none");
    EXPECT_EQ(h.ended_runs.load(), 2) << "the second session that ended in the folder set it aside";
    EXPECT_FALSE(h.history_held());

    // The account goes on: its phases run, no session ends, the account is idle.
    const int phases = h.operations.load();
    EXPECT_TRUE(eventually([&] { return h.operations.load() >= phases + 5 && h.outbox.load() >= phases + 5; }))
        << "the operations and outbox phases stopped at " << h.operations.load();
    EXPECT_EQ(h.ended_runs.load(), 2);
    EXPECT_EQ(h.scalar("SELECT sync_state = 'idle' FROM accounts WHERE id = 'acc'"), 1);
    EXPECT_EQ(h.held("Broken"), 0);
    EXPECT_GE(sent(R"(SELECT "Work")"), 1);
  }
}

// The header FETCH of Broken's only message is cut by the server, its literal half sent, every time:
// that message's doing, not the folder's. It is kept back after the session it ends; the folder is not
// set aside, its history is held, and the account goes on with the message asked for again only once
// its own wait has passed, not at once.
TEST(FolderFaultEnds, a_header_fetch_cut_on_a_folders_only_message_keeps_that_message_back) {
  // The literal says 400 bytes and brings a few before the server closes the connection.
  auto server = serve(Json::array({rule(R"(\S+ UID FETCH .*BODY\.PEEK.*)",
                                        {"* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {400}", "Subject: cut"},
                                        {{"in", "Broken"}, {"close", true}})}));
  ASSERT_TRUE(server) << server.error();
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .read_timeout = 2s}));
  ASSERT_TRUE(eventually([&] {
    return h.held("INBOX") == 1 && h.held("Work") == 1 &&
           h.scalar("SELECT COUNT(*) FROM withheld_ranges WHERE mailbox_id = 'acc|Broken'") == 1 && h.ended_runs >= 1;
  })) << h.held("INBOX") << " " << h.held("Work") << ", " << h.ended_runs.load() << " runs ended";
  const int header_fetches = count_lines((*server)->received(), "BODY.PEEK[HEADER]");
  EXPECT_EQ(h.held("Broken"), 0) << "stored without its header";
  EXPECT_FALSE(broken_fault(h)) << "one message set its folder aside";
  EXPECT_EQ(h.folder_ends.load(), 1) << "the fetch of the message alone ends one session";

  const int phases = h.operations.load();
  EXPECT_TRUE(eventually([&] { return h.operations.load() >= phases + 5 && h.outbox.load() >= phases + 5; }))
      << "the operations and outbox phases stopped at " << h.operations.load();
  EXPECT_EQ(h.ended_runs.load(), 1) << "the message was asked for again before its own wait had passed";
  EXPECT_EQ(count_lines((*server)->received(), "BODY.PEEK[HEADER]"), header_fetches);
  EXPECT_EQ(h.scalar("SELECT sync_state = 'idle' FROM accounts WHERE id = 'acc'"), 1);
}

TEST(FolderFaultEnds, a_folders_mark_ends_when_the_folder_answers_again_or_leaves_the_list) {
  const std::string inbox_listed = R"(\S+ LIST "" \*)";
  struct Case {
    std::string what;
    std::string mailbox;  // the folder whose mark comes and goes
    Json faults;
    FolderRetryDelays delays{2000ms, 4000ms};
    bool end_first_run = false;  // the first session ends once its first pass is done
    bool leaves_list = false;    // the folder's row goes too
    // Marked only for a moment: once this line was sent twice, the mark came and may have gone.
    std::string brief;
  };
  const std::vector<Case> cases = {
      // Synced in the first session, refused in the next one's first pass, then answered again
      // while nothing changed in it: STATUS shows no change, only its SELECT can end the mark.
      {"a synced folder's SELECT refused once, then answered while unchanged", "acc|Broken",
       Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"},
                         {{"after", 1}, {"times", 1}})}),
       {2000ms, 4000ms}, true},
      // Refused in the main session's first pass: neither its watcher nor the status phase opens
      // it before its delay, and then one of them syncs it.
      {"the inbox refused once, then synced once its delay has passed", "acc|INBOX",
       Json::array({rule(R"(\S+ SELECT "?INBOX"?.*)", {"{tag} NO [UNAVAILABLE] INBOX is locked"}, {{"times", 1}})}),
       {2000ms, 4000ms}, false, false, R"(SELECT "INBOX")"},
      {"a refused folder deleted on the server", "acc|Broken",
       Json::array({rule(inbox_listed, {R"(* LIST () "/" INBOX)", R"(* LIST () "/" Broken)", R"(* LIST () "/" Work)",
                                        "{tag} OK listed"},
                         {{"times", 1}}),
                    rule(inbox_listed, {R"(* LIST () "/" INBOX)", R"(* LIST () "/" Work)", "{tag} OK listed"}),
                    rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [NONEXISTENT] No such folder"})}),
       {2000ms, 4000ms}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = serve(c.faults);
    ASSERT_TRUE(server) << server.error();
    AccountTaskHost h((*server)->port());
    // The user's work comes first in a session: the run ends at the first round after Broken was
    // synced, so the next session's first pass meets the refusal.
    if (c.end_first_run) h.end_run_when = [&h] { return h.held("Broken") == 1; };
    ASSERT_TRUE(h.start({.folder_retry = c.delays}));

    if (c.brief.empty()) {
      ASSERT_TRUE(eventually([&] { return h.fault(c.mailbox).has_value(); })) << "the folder was never refused";
      EXPECT_FALSE(h.history_held());
    } else {
      ASSERT_TRUE(eventually([&] { return count_lines((*server)->received(), c.brief) >= 2; }))
          << "the folder was never tried again";
    }
    // Never opened by the user: its own retry ends the mark.
    EXPECT_TRUE(eventually([&] { return !h.fault(c.mailbox).has_value(); }))
        << "still marked: " << folder_last_error(*h.faults(), c.mailbox).value_or("none");
    EXPECT_TRUE(eventually([&] { return h.history_held(); })) << "the history is not held";
    if (c.leaves_list)
      EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM mailboxes WHERE id = '" + c.mailbox + "'"), 0);
    else
      EXPECT_EQ(h.held(c.mailbox.substr(4)), 1);
    EXPECT_EQ(h.ended_runs.load(), c.end_first_run ? 1 : 0);
  }
}

TEST(FolderFaultEnds, a_folders_delay_outlasts_a_restart_of_the_task) {
  auto server = serve(Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"})}));
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}}));
  ASSERT_TRUE(eventually([&] { return broken_fault(h).has_value() && h.operations.load() >= 1; }));
  const auto before = broken_fault(h);
  const int logins = sent(" LOGIN ");

  // Sync now, Retry and a new history depth all start a new task of the account.
  ASSERT_TRUE(restart_account_actor(h.host, "acc"));
  ASSERT_TRUE(eventually([&] { return sent(" LOGIN ") > logins; })) << "the new task never logged in";
  const int phases = h.operations.load();
  ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 5; })) << "the new task's phases never ran";
  EXPECT_EQ(sent(R"(SELECT "Broken")"), 1) << "the new task tried the folder before its delay passed";
  const auto after = broken_fault(h);
  ASSERT_TRUE(after) << "the new task forgot the folder's fault";
  EXPECT_EQ(after->next_try_ms, before->next_try_ms);
  EXPECT_EQ(folder_last_error(*h.faults(), "acc|Broken"), "SELECT refused: [UNAVAILABLE] Broken is locked");
  EXPECT_FALSE(h.history_held());
}

// Sync now, Retry and a new depth stop the task wherever it is, also inside a folder's work: that
// is not the folder breaking the session, however often it happens.
TEST(FolderFaultEnds, a_task_stopped_inside_a_folders_work_does_not_count_against_the_folder) {
  // Broken's SELECT is never answered: each task waits there until it is stopped.
  auto server = serve(Json::array({rule(R"(\S+ SELECT "Broken".*)", {})}));
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .read_timeout = 60s}));
  for (int stops = 1; stops <= 3; ++stops) {
    ASSERT_TRUE(eventually([&] { return sent(R"(SELECT "Broken")") == stops; }))
        << "task " << stops << " never reached Broken";
    ASSERT_TRUE(restart_account_actor(h.host, "acc"));
  }
  ASSERT_TRUE(eventually([&] { return sent(R"(SELECT "Broken")") == 4; }))
      << "after three stops the folder was passed over";
  EXPECT_FALSE(broken_fault(h).has_value()) << folder_last_error(*h.faults(), "acc|Broken").value_or("");
  EXPECT_NE(h.scalar("SELECT sync_state = 'offline' FROM accounts WHERE id = 'acc'"), 1) << "a stop was taken for a failure";
}

}  // namespace
}  // namespace tevra
