// The one door to a folder, against a scripted server: a folder its gate holds costs no command, the
// commands sent while a folder is open report to its gate by kind (a refusal goes on, a break ends
// the session and names the folder, a command never sent is nobody's), and a folder cannot be
// opened round the door.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "mail/session/folder_door.h"
#include "mail/sync/imap_select.h"
#include "net/imap/command.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"
#include "support/scripted_steps.h"

namespace tevra {
namespace {

using K = imap::ImapError::Kind;

// What a gate heard, and which folders it holds.
struct RecordingGate final : FolderGate {
  std::vector<std::string> holding;
  std::vector<std::pair<std::string, FolderBlame>> failures;
  std::vector<std::string> words;  // of each failure
  std::vector<std::string> worked_on;
  std::optional<std::string> held(const FolderRef& folder, FolderWork) override {
    if (std::find(holding.begin(), holding.end(), folder.path) == holding.end()) return std::nullopt;
    return "the folder can't be opened now: SELECT refused: Locked";
  }
  void worked(const FolderRef& folder, FolderWork) override { worked_on.push_back(folder.path); }
  void failed(const FolderRef& folder, FolderWork, const FolderFailure& failure) override {
    failures.emplace_back(folder.path + " " + failure.command, failure.blame);
    words.push_back(failure.words);
  }
};

const std::string kLogin = R"JSON({"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"}, {"send": "{tag} OK"},
    {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1"}, {"send": "{tag} OK"})JSON";
const std::string kSelectWork = R"JSON({"expect": "\\S+ SELECT \"Work\""}, {"send": "* 2 EXISTS"},
    {"send": "* OK [UIDVALIDITY 7] v"}, {"send": "* OK [UIDNEXT 3] n"}, {"send": "{tag} OK [READ-WRITE] selected"})JSON";

// A session on a scripted server answering the login, then `rest` (", " and the steps, closing
// the script's list), whose folders open through a recording gate.
struct Scripted {
  std::unique_ptr<peers::ScriptedImap> server;
  peers::AsyncRunner run;
  std::optional<ImapSession> session;
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();

  ::testing::AssertionResult start(const std::string& rest) {
    auto started = peers::ScriptedImap::start("[" + kLogin + rest);
    if (!started) return ::testing::AssertionFailure() << started.error();
    server = std::move(*started);
    auto s = run(open_imap_session({"localhost", server->port()}, {LoginKind::Password, "u@x", "pw"},
                                   test::scripted::quick_session()));
    if (!s) return ::testing::AssertionFailure() << s.error();
    session.emplace(std::move(*s));
    session->gate = gate;
    return ::testing::AssertionSuccess();
  }
};

std::size_t count(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

TEST(FolderDoor, a_failure_is_weighed_by_its_kind_never_its_words) {
  struct Case {
    imap::ImapError error;
    bool answered_before;
    FolderBlame blame;
    bool goodbye_before = false;  // the server had said BYE before the command went
  };
  const std::vector<Case> cases = {
      {{K::no, "Locked"}, true, FolderBlame::refused},
      {{K::unreadable, "no SEARCH answer"}, true, FolderBlame::refused},
      {{K::validate, "line break"}, true, FolderBlame::refused},
      {{K::bad, "timed out"}, true, FolderBlame::broke},
      {{K::parse, "out of step"}, true, FolderBlame::broke},
      {{K::connection_lost, ""}, true, FolderBlame::broke},
      // A BYE that came in answer to the command closes on it as a cut does; one said before the
      // command went was the server going away, whatever the command.
      {{K::connection_lost, ""}, true, FolderBlame::network, true},
      {{K::connection_lost, ""}, false, FolderBlame::network},
      // Silence where the connection answered before is the folder's command's; on a connection
      // that answered nothing yet it is the network's.
      {{K::io, "timed out"}, true, FolderBlame::broke},
      {{K::io, "timed out"}, false, FolderBlame::network},
      {{K::io, "Connection reset by peer"}, true, FolderBlame::network},
      // A command that never left did nothing.
      {{K::not_sent, ""}, true, FolderBlame::network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.description());
    EXPECT_EQ(weigh_folder_failure("SELECT", c.error, c.answered_before, c.goodbye_before).blame, c.blame);
  }
  EXPECT_EQ(weigh_folder_failure("SELECT", {K::io, "timed out"}, true).words, "the server did not answer in time");
}

TEST(FolderDoor, a_held_folder_costs_no_command_and_a_folder_opens_only_through_the_door) {
  Scripted w;
  ASSERT_TRUE(w.start(R"(, {"expect": "\\S+ NOOP"}, {"send": "{tag} OK"}])"));
  auto& run = w.run;
  auto& s = w.session;
  auto& gate = w.gate;
  const auto& server = w.server;
  gate->holding = {"Work"};

  for (const FolderOpen open : {FolderOpen::select, FolderOpen::examine, FolderOpen::none}) {
    auto visit = run(enter_folder(*s, {"acc|Work", "Work"}, FolderWork::body, open));
    ASSERT_FALSE(visit);
    EXPECT_TRUE(visit.error().held);
    EXPECT_EQ(folder_shut_text(visit.error()), "the folder can't be opened now: SELECT refused: Locked");
  }
  auto status = run(folder_status(*s, {"acc|Work", "Work"}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().held);
  // Round the door, the command is refused before it is sent, however it is spelled.
  for (const char* verb : {"SELECT", "EXAMINE", "STATUS", "select", "Examine", "status"}) {
    imap::Command c(verb);
    c.astring("Work");
    auto r = run(run_command(*s, c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::validate) << verb;
  }
  ASSERT_TRUE(run(run_command(*s, imap::Command("NOOP"))));
  const auto lines = server->received();
  EXPECT_EQ(count(lines, "SELECT") + count(lines, "EXAMINE") + count(lines, "STATUS") + count(lines, "APPEND"), 0u);
  EXPECT_TRUE(gate->failures.empty());
}

TEST(FolderDoor, the_commands_of_an_open_folder_report_to_its_gate_by_kind) {
  // Work opens; its search is refused (the session goes on, the next fetch is asked), then its
  // fetch is answered BAD: the session ends on it, naming the folder, and the command after it is
  // never sent and blamed on nobody.
  Scripted w;
  ASSERT_TRUE(w.start(", " + kSelectWork +
                                           R"(, {"expect": "\\S+ UID SEARCH ALL"}, {"send": "{tag} NO Search locked"},
      {"expect": "\\S+ UID FETCH 1 .*"}, {"send": "{tag} BAD Fetch is broken"}])"));
  auto& run = w.run;
  auto& s = w.session;
  auto& gate = w.gate;
  const auto& server = w.server;

  auto visit = run(enter_folder(*s, {"acc|Work", "Work"}, FolderWork::sync));
  ASSERT_TRUE(visit) << folder_shut_text(visit.error());
  EXPECT_EQ(visit->opened().uid_validity, 7u);
  imap::Command search("UID SEARCH");
  search.atom("ALL");
  EXPECT_FALSE(run(uid_search(*s, search)));
  ASSERT_TRUE(session_usable(*s)) << "a refusal leaves the session working";
  imap::Command fetch("UID FETCH");
  fetch.atom("1").atom("(FLAGS)");
  EXPECT_FALSE(run(run_command(*s, fetch)));
  EXPECT_FALSE(session_usable(*s)) << "a BAD ends the session";
  EXPECT_EQ(s->broken_by_folder, std::optional<std::string>("acc|Work"));
  auto after = run(run_command(*s, fetch));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, K::not_sent);
  // One failure a visit reaches the gate: the first, so one pass costs the folder one delay.
  ASSERT_EQ(gate->failures.size(), 1u);
  EXPECT_EQ(gate->failures[0].first, "Work UID SEARCH");
  EXPECT_EQ(gate->failures[0].second, FolderBlame::refused);
  EXPECT_TRUE(gate->worked_on.empty()) << "the door said a sync went well: only its driver knows";
  EXPECT_EQ(count(server->received(), "UID FETCH"), 1u) << "nothing is sent on a lost connection";
}

// Past the open, a command on one of the user's messages is that message's: refused, the session
// goes on; cut, the session ends as the folder's, yet the gate hears nothing and holds nothing of the
// folder back. The same cut in the folder's own upkeep is the folder's break.
TEST(FolderDoor, an_action_or_fetch_failing_inside_its_folder_costs_its_message_not_the_folder) {
  struct Case {
    std::string what;
    FolderWork work;
    std::string answer;  // to the message's command
    bool session_goes_on;
    std::vector<std::pair<std::string, FolderBlame>> failures;
  };
  const std::vector<Case> cases = {
      {"an action refused", FolderWork::action, R"({"send": "{tag} NO No such message"})", true, {}},
      {"an action answered BAD", FolderWork::action, R"({"send": "{tag} BAD Store is broken"})", true, {}},
      {"a body fetch cut", FolderWork::body, R"({"close": true})", false, {}},
      {"the folder's sync cut", FolderWork::sync, R"({"close": true})", false, {{"Work UID STORE", FolderBlame::broke}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted w;
    ASSERT_TRUE(w.start(", " + kSelectWork + R"(, {"expect": "\\S+ UID STORE 1 .*"}, )" + c.answer +
                        R"(, {"expect": "\\S+ NOOP"}, {"send": "{tag} OK"}])"));
    auto visit = w.run(enter_folder(*w.session, {"acc|Work", "Work"}, c.work));
    ASSERT_TRUE(visit);
    imap::Command store("UID STORE");
    store.atom("1").atom("+FLAGS.SILENT").atom("(\\Seen)");
    EXPECT_FALSE(w.run(run_command(*w.session, store)));
    EXPECT_EQ(w.gate->failures, c.failures);
    // The open is all the user's work shows of the folder: once it opened, the fault that work met
    // there is over, whatever its message met. A sync goes well only once its driver says so.
    EXPECT_EQ(w.gate->worked_on, c.work == FolderWork::sync ? std::vector<std::string>{} : std::vector<std::string>{"Work"});
    EXPECT_EQ(static_cast<bool>(w.run(run_command(*w.session, imap::Command("NOOP")))), c.session_goes_on);
    EXPECT_EQ(w.session->broken_by_folder,
              c.session_goes_on ? std::nullopt : std::optional<std::string>("acc|Work"));
    EXPECT_EQ(session_ended_past_open(*w.session), !c.session_goes_on);
  }
}

// The open of the folder an action or a body fetch works in, cut: the folder's break, which the gate
// weighs, and never its message's, whose work had not begun.
TEST(FolderDoor, a_cut_open_for_a_messages_work_is_the_folders) {
  for (const FolderWork work : {FolderWork::action, FolderWork::body}) {
    SCOPED_TRACE(folder_work_name(work));
    Scripted w;
    ASSERT_TRUE(w.start(R"(, {"expect": "\\S+ SELECT \"Work\""}, {"close": true}])"));
    EXPECT_FALSE(w.run(enter_folder(*w.session, {"acc|Work", "Work"}, work)));
    EXPECT_EQ(w.gate->failures, (std::vector<std::pair<std::string, FolderBlame>>{{"Work SELECT", FolderBlame::broke}}));
    EXPECT_EQ(w.session->broken_by_folder, std::optional<std::string>("acc|Work"));
    EXPECT_FALSE(session_ended_past_open(*w.session));
  }
}

// The folder's own upkeep fetching messages asked for apart (a header fetch narrowed down to the
// message that breaks it, or one message alone): a break or a refusal of that fetch is its messages',
// and the gate hears nothing of it; a break once the scope is over is the folder's.
TEST(FolderDoor, a_fetch_of_messages_that_broke_a_session_before_costs_those_messages) {
  struct Case {
    std::string what;
    bool scoped;
    std::string answer;  // to the fetch
    bool session_goes_on;
    std::vector<std::pair<std::string, FolderBlame>> failures;
  };
  const std::vector<Case> cases = {
      {"cut in the scope", true, R"({"close": true})", false, {}},
      {"refused in the scope", true, R"({"send": "{tag} NO Fetch refused"})", true, {}},
      {"cut once the scope is over", false, R"({"close": true})", false, {{"Work UID FETCH", FolderBlame::broke}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted w;
    ASSERT_TRUE(w.start(", " + kSelectWork + R"(, {"expect": "\\S+ UID FETCH 4 .*"}, )" + c.answer +
                        R"(, {"expect": "\\S+ NOOP"}, {"send": "{tag} OK"}])"));
    auto visit = w.run(enter_folder(*w.session, {"acc|Work", "Work"}, FolderWork::withheld));
    ASSERT_TRUE(visit);
    imap::Command fetch("UID FETCH");
    fetch.atom("4").atom("(UID BODY.PEEK[HEADER])");
    {
      std::optional<MessageScope> scope;
      if (c.scoped) scope.emplace(*w.session);
      EXPECT_FALSE(w.run(run_command(*w.session, fetch)));
    }
    EXPECT_EQ(w.gate->failures, c.failures);
    EXPECT_EQ(static_cast<bool>(w.run(run_command(*w.session, imap::Command("NOOP")))), c.session_goes_on);
    EXPECT_EQ(w.session->broken_by_folder,
              c.session_goes_on ? std::nullopt : std::optional<std::string>("acc|Work"));
  }
}

// A connection quiet for longer than kAnsweredJustBefore may have been dropped meanwhile: the door
// asks it first (NOOP), so a cut on the folder's own command is still the folder's break. A NOOP that
// meets the cut is the connection's, and nothing is sent after it; a connection that has just
// answered is not asked.
TEST(FolderDoor, a_folder_opened_on_a_quiet_connection_is_weighed_after_the_connection_answers) {
  struct Case {
    std::string what;
    std::string script;  // after the login
    bool status;         // STATUS, else SELECT
    bool quiet;
    std::vector<std::pair<std::string, FolderBlame>> failures;
    std::size_t noops;
  };
  const std::vector<Case> cases = {
      {"a quiet connection, cut on SELECT",
       R"({"expect": "\\S+ NOOP"}, {"send": "{tag} OK"}, {"expect": "\\S+ SELECT \"Work\".*"}, {"close": true})", false,
       true, {{"Work SELECT", FolderBlame::broke}}, 1},
      {"a quiet connection, cut on STATUS",
       R"({"expect": "\\S+ NOOP"}, {"send": "{tag} OK"}, {"expect": "\\S+ STATUS \"Work\".*"}, {"close": true})", true,
       true, {{"Work STATUS", FolderBlame::broke}}, 1},
      {"a quiet connection that was dropped meanwhile", R"({"expect": "\\S+ NOOP"}, {"close": true})", false, true, {},
       1},
      {"a connection that has just answered, cut on SELECT", R"({"expect": "\\S+ SELECT \"Work\".*"}, {"close": true})",
       false, false, {{"Work SELECT", FolderBlame::broke}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted w;
    ASSERT_TRUE(w.start(", " + c.script + "]"));
    auto& run = w.run;
    auto& s = w.session;
    const auto& gate = w.gate;
    if (c.quiet) s->last_answer = std::chrono::steady_clock::now() - kAnsweredJustBefore - std::chrono::seconds(5);

    const FolderRef work{"acc|Work", "Work"};
    const bool opened = c.status ? run(folder_status(*s, work)).has_value()
                                 : run(enter_folder(*s, work, FolderWork::sync)).has_value();
    EXPECT_FALSE(opened);
    EXPECT_EQ(gate->failures, c.failures);
    EXPECT_EQ(s->broken_by_folder.has_value(), !c.failures.empty()) << "only the folder's break names it";
    const auto lines = w.server->received();
    EXPECT_EQ(count(lines, " NOOP"), c.noops);
    EXPECT_EQ(count(lines, " SELECT ") + count(lines, " STATUS "), c.failures.size()) << "nothing after a lost NOOP";
  }
}

// A server that answers a folder's command with BYE and closes (an internal error on that folder)
// has broken on that folder, as a cut would; one that said BYE before the command went (in answer
// to something else, or on its own between commands) was going away, and no folder is blamed.
TEST(FolderDoor, a_bye_in_answer_to_a_folders_command_is_its_break_and_one_before_it_the_servers) {
  struct Case {
    std::string what;
    std::string script;  // after the login
    bool noop_first;     // the test sends a NOOP of its own before opening the folder
    bool status;         // STATUS, else SELECT
    std::vector<std::pair<std::string, FolderBlame>> failures;
  };
  const std::string kInternal = R"({"send": "* BYE Internal error occurred. Refer to server log for more information."})";
  const std::vector<Case> cases = {
      {"BYE in answer to SELECT", R"({"expect": "\\S+ SELECT \"Work\".*"}, )" + kInternal + R"(, {"close": true})",
       false, false, {{"Work SELECT", FolderBlame::broke}}},
      {"BYE in answer to STATUS", R"({"expect": "\\S+ STATUS \"Work\".*"}, )" + kInternal + R"(, {"close": true})",
       false, true, {{"Work STATUS", FolderBlame::broke}}},
      {"BYE in answer to a NOOP before",
       R"({"expect": "\\S+ NOOP"}, {"send": "* BYE Autologout"}, {"send": "{tag} OK"}, {"close": true})", true, false,
       {}},
      // Sent with the NOOP's answer, so it is already there when the SELECT would go.
      {"BYE between commands",
       R"({"expect": "\\S+ NOOP"}, {"send": "{tag} OK done\r\n* BYE Server shutting down"}, {"close": true})", true,
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted w;
    ASSERT_TRUE(w.start(", " + c.script + "]"));
    if (c.noop_first) ASSERT_TRUE(w.run(run_command(*w.session, imap::Command("NOOP"))));
    const FolderRef work{"acc|Work", "Work"};
    const bool opened = c.status ? w.run(folder_status(*w.session, work)).has_value()
                                 : w.run(enter_folder(*w.session, work, FolderWork::sync)).has_value();
    EXPECT_FALSE(opened);
    EXPECT_EQ(w.gate->failures, c.failures);
    EXPECT_EQ(w.session->broken_by_folder,
              c.failures.empty() ? std::nullopt : std::optional<std::string>("acc|Work"));
    // The server's own words say why, rather than a bare cut.
    for (const std::string& said : w.gate->words)
      EXPECT_EQ(said, "the server said: Internal error occurred. Refer to server log for more information.");
  }
}

// STATUS of another folder asked in the middle of a folder's work leaves that work reporting to the
// gate, whether the STATUS was asked or the look before it failed.
TEST(FolderDoor, a_status_asked_inside_a_folders_work_leaves_that_work_reporting) {
  struct Case {
    std::string what;
    std::string status_steps;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"the STATUS answered",
       R"x({"expect": "\\S+ STATUS \"Other\".*"}, {"send": "* STATUS \"Other\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 3)"},
          {"send": "{tag} OK"})x",
       false},
      {"the look before it refused", R"({"expect": "\\S+ NOOP"}, {"send": "{tag} NO Not now"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted w;
    ASSERT_TRUE(w.start(", " + kSelectWork + ", " + c.status_steps +
                        R"(, {"expect": "\\S+ UID SEARCH ALL"}, {"send": "{tag} NO Search locked"}])"));
    auto visit = w.run(enter_folder(*w.session, {"acc|Work", "Work"}, FolderWork::sync));
    ASSERT_TRUE(visit);
    if (c.quiet) w.session->last_answer = std::chrono::steady_clock::now() - kAnsweredJustBefore - std::chrono::seconds(5);
    (void)w.run(folder_status(*w.session, {"acc|Other", "Other"}));
    imap::Command search("UID SEARCH");
    search.atom("ALL");
    EXPECT_FALSE(w.run(uid_search(*w.session, search)));
    const std::vector<std::pair<std::string, FolderBlame>> heard = {{"Work UID SEARCH", FolderBlame::refused}};
    EXPECT_EQ(w.gate->failures, heard);
  }
}

// A watch in an open folder ends on the server's news, at its limit, or as soon as it is no longer
// wanted (its folder set aside meanwhile), leaving IDLE in step each time; a limit of ten minutes
// shows the watch did not wait it out.
TEST(FolderDoor, a_watch_ends_on_news_at_its_limit_or_once_its_folder_is_no_longer_wanted) {
  using namespace std::chrono_literals;
  struct Case {
    std::string what;
    std::string during;  // what the server sends while idling
    std::chrono::milliseconds limit;
    bool wanted;
    FolderWatch ended;
  };
  const std::vector<Case> cases = {
      {"news", R"({"send": "* 3 EXISTS"}, )", 600s, true, FolderWatch::news},
      {"its limit", "", 1s, true, FolderWatch::quiet},
      {"set aside meanwhile", "", 600s, false, FolderWatch::quiet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted w;
    ASSERT_TRUE(w.start(", " + kSelectWork + R"(, {"expect": "\\S+ IDLE"}, {"send": "+ idling"}, )" + c.during +
                        R"({"expect_exact": "DONE"}, {"send": "{tag} OK idle done"}, {"expect": "\\S+ NOOP"},
                           {"send": "{tag} OK"}])"));
    auto visit = w.run(enter_folder(*w.session, {"acc|Work", "Work"}, FolderWork::sync));
    ASSERT_TRUE(visit);
    const bool wanted = c.wanted;
    auto watched = w.run(watch_folder(*w.session, c.limit, [wanted] { return wanted; }));
    ASSERT_TRUE(watched) << watched.error().description();
    EXPECT_EQ(*watched, c.ended);
    EXPECT_TRUE(w.run(run_command(*w.session, imap::Command("NOOP")))) << "IDLE was left in step";
    EXPECT_TRUE(w.gate->failures.empty());
  }
}

}  // namespace
}  // namespace tevra
