// A server that refuses one folder costs that folder alone. Each case runs the real account task
// against a scripted server holding INBOX, Work and Broken, where Broken's SELECT, STATUS, UID
// SEARCH, header FETCH or withheld retry is refused (or its flag FETCH never answered): the session
// is never ended (two logins, the main session and the watcher), the other folders are synced, the
// folder's fault holds the server's words, the folder waits its delay before it is tried again (or
// is tried at once when the user opens it), and the operations and outbox phases keep running.
#include <gtest/gtest.h>

#include "mail/host/folder_gate.h"
#include "mail/host/folder_server.h"
#include "mail/sync/counts.h"
#include "peers/scripted_imap.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using namespace test_folders;
using test_host::AccountTaskHost;

struct Case {
  std::string what;
  bool condstore = true;
  std::vector<Held> broken = {{1, "broken1@x"}};
  std::vector<std::uint32_t> answered = {1};
  Json faults;                   // rules answered before the folder's own
  std::string words;             // what the folder's fault holds; empty: the folder never fails
  std::string attempt;           // a client line of each try of the folder (counted)
  FolderRetryDelays delays{1000ms, 2000ms};
  bool retried = true;           // tried again once its delay passed (within the test)
  int waiting_tries = 0;         // else: the tries seen while it waits out its delay
  bool opened = false;           // the user opens the folder while it waits
  bool recovers = false;         // the server answers it again after its refusals
  bool history_gap = true;       // the refusal kept the folder's history from being fetched
  StatusPace status_pace = {};   // between two STATUS polls of a folder
};

std::vector<Case> cases() {
  const Json in_broken = {{"in", "Broken"}};
  std::vector<Case> out;
  out.push_back({.what = "SELECT refused in the first pass",
                 .faults = Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"})}),
                 .words = "[UNAVAILABLE] Broken is locked",
                 .attempt = R"(SELECT "Broken")"});
  out.push_back({.what = "STATUS refused",
                 .faults = Json::array({rule(R"(\S+ STATUS "Broken" .*)", {"{tag} NO [NONEXISTENT] No such folder"})}),
                 .words = "[NONEXISTENT] No such folder",
                 .attempt = R"(STATUS "Broken")",
                 // Synced whole in the first pass: only its poll is refused, asked at every pass.
                 .history_gap = false,
                 .status_pace = {0ms, 0ms}});
  out.push_back({.what = "UID SEARCH refused",
                 .faults = Json::array({rule(R"(\S+ UID SEARCH .*)", {"{tag} NO [SERVERBUG] Search failed"}, in_broken)}),
                 .words = "[SERVERBUG] Search failed",
                 .attempt = R"(SELECT "Broken")"});
  // Of two messages: a refused fetch of one message alone is that message's (below).
  out.push_back({.what = "every header FETCH refused with no message, then answered whole",
                 .broken = {{1, "broken1@x"}, {2, "broken2@x"}},
                 .answered = {1, 2},
                 .faults = Json::array({rule(R"(\S+ UID FETCH .*BODY\.PEEK.*)", {"{tag} NO [SERVERBUG] Fetch failed"},
                                             {{"in", "Broken"}, {"times", 2}})}),
                 .words = "[SERVERBUG] Fetch failed",
                 .attempt = R"(SELECT "Broken")",
                 .recovers = true});
  out.push_back({.what = "the flag FETCH of a one-message folder never answered",
                 .condstore = false,
                 .broken = {{3, "broken3@x", true}},
                 .answered = {3},
                 .faults = Json::array({rule(R"(\S+ UID FETCH 3:3 \(UID FLAGS\))", {"{tag} OK nothing"}, in_broken)}),
                 .attempt = "UID FETCH 3:3 (UID FLAGS)",
                 .retried = false,
                 // Its stored flags are asked for by the folder's next sync, at its next poll.
                 .status_pace = {0ms, 0ms}});
  out.push_back({.what = "the withheld retry's SELECT refused",
                 .broken = {{1, "broken1@x"}, {2, "broken2@x"}},
                 .faults = Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"},
                                             {{"after", 1}})}),
                 .words = "[UNAVAILABLE] Broken is locked",
                 .attempt = R"(SELECT "Broken")",
                 .delays = {3600s, 7200s},
                 .retried = false,
                 .waiting_tries = 2,
                 // The folder was synced whole before: its history is held.
                 .history_gap = false});
  out.push_back({.what = "the withheld retry's UID SEARCH refused",
                 .broken = {{1, "broken1@x"}, {2, "broken2@x"}},
                 .faults = Json::array({rule(R"(\S+ UID SEARCH UID .*)", {"{tag} NO [SERVERBUG] Search refused"},
                                             in_broken)}),
                 .words = "[SERVERBUG] Search refused",
                 .attempt = "UID SEARCH UID",
                 .delays = {3600s, 7200s},
                 .retried = false,
                 .waiting_tries = 1,
                 // The folder was synced whole before: its history is held.
                 .history_gap = false});
  out.push_back({.what = "a refused folder the user opens",
                 .faults = Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"})}),
                 .words = "[UNAVAILABLE] Broken is locked",
                 .attempt = R"(SELECT "Broken")",
                 .delays = {3600s, 7200s},
                 .retried = false,
                 .waiting_tries = 1,
                 .opened = true});
  return out;
}


TEST(FolderFaults, a_folder_the_server_refuses_costs_that_folder_alone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Json rules = c.faults;
    for (auto& r : folder_rules(c.condstore, c.broken, c.answered)) rules.push_back(r);
    const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}});
    auto server = peers::ScriptedImap::start(script.dump());
    ASSERT_TRUE(server) << server.error();
    auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
    AccountTaskHost h((*server)->port());
    ASSERT_TRUE(h.start({.folder_retry = c.delays, .status_pace = c.status_pace}));

    // The other folders are synced, the session goes on to its phases.
    ASSERT_TRUE(eventually([&] { return h.held("INBOX") == 1 && h.held("Work") == 1; }))
        << h.held("INBOX") << " " << h.held("Work");
    ASSERT_TRUE(eventually([&] { return sent(c.attempt) >= 1; })) << "the folder was never tried";
    if (!c.words.empty()) {
      ASSERT_TRUE(eventually([&] { return broken_fault(h).has_value(); })) << "no fault recorded";
      const auto fault = broken_fault(h);
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->words, c.words);
      EXPECT_EQ(fault->path, "Broken");
      const auto shown = folder_last_error(*h.faults(), "acc|Broken");
      EXPECT_TRUE(shown && shown->find(c.words) != std::string::npos) << shown.value_or("none");
      auto view = account_view_by_id(h.host, "acc");
      ASSERT_TRUE(view) << view.error();
      EXPECT_EQ(view->history_held, !c.history_gap) << "a refused folder's history was never fetched";
    }
    const int phases = h.operations.load();
    ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 5 && h.outbox.load() >= phases + 5; }))
        << "the operations and outbox phases stopped at " << h.operations.load();

    if (c.retried) {
      // Each try after a refusal comes no sooner than the folder's delay.
      std::vector<std::int64_t> failed;
      ASSERT_TRUE(eventually([&] {
        if (auto f = broken_fault(h); f && (failed.empty() || failed.back() != f->failed_ms))
          failed.push_back(f->failed_ms);
        return c.recovers ? !broken_fault(h).has_value() : failed.size() >= 2;
      })) << "tried " << failed.size() << " times";
      for (std::size_t i = 1; i < failed.size(); ++i)
        EXPECT_GE(failed[i] - failed[i - 1], c.delays.first.count()) << "try " << i;
    } else if (!c.words.empty()) {
      EXPECT_EQ(sent(c.attempt), c.waiting_tries) << "tried again while it waits out its delay";
    }
    if (c.recovers) {
      EXPECT_TRUE(eventually([&] { return h.held("Broken") == static_cast<std::int64_t>(c.broken.size()); }))
          << "answered whole again, the folder's messages are stored";
      EXPECT_FALSE(broken_fault(h)) << "the folder works again";
    }
    if (c.opened) {
      const auto before = broken_fault(h);
      ASSERT_TRUE(before);
      ASSERT_TRUE(h.open("acc|Broken"));
      EXPECT_TRUE(eventually([&] { return sent(c.attempt) == 2; })) << "the user's open tries it at once";
      EXPECT_TRUE(eventually([&] {
        auto f = broken_fault(h);
        return f && f->delay_ms == 2 * before->delay_ms;
      })) << "refused again, the folder waits longer";
    }
    if (c.words.empty()) {
      EXPECT_FALSE(broken_fault(h)) << "a message left unanswered never fails its folder";
      EXPECT_EQ(h.held("Broken"), 1);
      EXPECT_EQ(h.scalar("SELECT m.flags & 1 FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id "
                         "WHERE mm.mailbox_id = 'acc|Broken'"),
                1)
          << "the unanswered message keeps its stored flags";
    }
    // Never a new connection: the main session and the watcher, logged in once each.
    EXPECT_EQ(sent(" LOGIN "), 2);
    EXPECT_EQ(h.ended_runs.load(), 0) << "a run ended";
    EXPECT_EQ(h.scalar("SELECT sync_state = 'idle' FROM accounts WHERE id = 'acc'"), 1);
  }
}

// The header FETCH of a folder's one message is refused: that message's, not the folder's. It is kept
// back, the folder carries no words, the account's work goes on on the same session, and the message
// is not asked for again before its own wait has passed.
TEST(FolderFaults, a_refused_fetch_of_one_message_is_that_messages) {
  Json rules = Json::array({rule(R"(\S+ UID FETCH 1 .*BODY\.PEEK.*)", {"{tag} NO [SERVERBUG] Fetch failed"},
                                 {{"in", "Broken"}})});
  for (auto& r : folder_rules(true, {{1, "broken1@x"}}, {1})) rules.push_back(r);
  const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.folder_retry = {1000ms, 2000ms}}));
  ASSERT_TRUE(eventually([&] {
    return h.held("INBOX") == 1 && h.held("Work") == 1 &&
           h.scalar("SELECT COUNT(*) FROM withheld_ranges WHERE mailbox_id = 'acc|Broken'") == 1;
  })) << h.held("INBOX") << " " << h.held("Work");
  const int phases = h.operations.load();
  ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 5; })) << "the phases stopped";
  EXPECT_FALSE(broken_fault(h)) << "one message's refusal failed its folder";
  EXPECT_EQ(h.held("Broken"), 0);
  EXPECT_EQ(sent(R"(UID FETCH 1 (UID FLAGS)"), 3) << "asked for again before its wait had passed";
  EXPECT_EQ(sent(" LOGIN "), 2);
  EXPECT_EQ(h.ended_runs.load(), 0) << "a run ended";
}

// The page shows a held folder's words until the user's try of it (opening it, Try now) has its
// answer: the folder list says a try waits only until it has run, and once it has the page is told
// to read the folders again, also when the server refuses with the same words as before.
TEST(FolderFaults, the_users_try_of_a_folder_is_answered_once_it_has_run) {
  struct Case {
    std::string what;
    Json faults;
    bool held_when_opened;  // else it works when the user opens it, and that try is refused
    // What the folder says once the try has run: the try's refusal, or nothing when it worked.
    std::optional<std::string> after = "SELECT refused: [UNAVAILABLE] Broken is locked";
    StatusPace status_pace = {};
  };
  const Case cases[] = {
      {"held, refused again with the same words",
       Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"})}), true},
      {"working when opened, refused by that try",
       Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"}, {{"after", 1}})}),
       false},
      // Its poll was refused once; the folder opens, and the try that shows it ends the fault.
      {"held for a refused STATUS, synced by the try",
       Json::array({rule(R"(\S+ STATUS "Broken" .*)", {"{tag} NO [SERVERBUG] Status failed"}, {{"times", 1}})}), true,
       std::nullopt, {0ms, 0ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = serve_folders(c.faults, {{1, "broken1@x"}}, {1});
    ASSERT_TRUE(server) << server.error();
    auto selects = [&] { return count_lines((*server)->received(), R"(SELECT "Broken")"); };
    AccountTaskHost h((*server)->port());
    ASSERT_TRUE(h.start({.folder_retry = {3600s, 7200s}, .status_pace = c.status_pace}));
    ASSERT_TRUE(eventually([&] { return h.held("INBOX") == 1 && h.held("Work") == 1; }));
    if (c.held_when_opened) ASSERT_TRUE(eventually([&] { return broken_fault(h).has_value(); }));
    else ASSERT_TRUE(eventually([&] { return h.held("Broken") == 1; }));
    const int before = selects();
    auto rx = h.host.events->subscribe();
    ASSERT_TRUE(h.open("acc|Broken"));

    EXPECT_TRUE(eventually([&] { return selects() == before + 1; })) << "the user's try was not made";
    const auto told = [&] {
      for (;;) {
        auto v = rx.try_recv();
        if (std::holds_alternative<BroadcastEmpty>(v)) return false;
        auto* e = std::get_if<MailEvent>(&v);
        auto* s = e ? std::get_if<SyncStatusEvent>(e) : nullptr;
        if (s && s->state == "idle") return true;
      }
    };
    EXPECT_TRUE(eventually(told)) << "the page was not told that the try has run";
    auto store = running_mail_store(h.host);
    ASSERT_TRUE(store) << store.error();
    auto views = list_mailboxes(**store, "acc");
    ASSERT_TRUE(views) << views.error().text();
    show_folder_faults(h.host, "acc", *views);
    const auto broken =
        std::find_if(views->begin(), views->end(), [](const MailboxView& v) { return v.id == "acc|Broken"; });
    ASSERT_NE(broken, views->end());
    EXPECT_EQ(broken->last_error, c.after);
    EXPECT_FALSE(broken->try_pending) << "the folder list still says a try waits";
    EXPECT_EQ(selects(), before + 1) << "tried more than once";
  }
}

TEST(FolderFaults, a_new_session_asks_for_withheld_messages_again_only_once_their_delay_has_passed) {
  // Broken's second message is kept back: the first run asks for it again, then the run ends.
  const Json script =
      Json::array({{{"send", "* OK ready"}}, {{"serve", folder_rules(true, {{1, "broken1@x"}, {2, "broken2@x"}}, {1})}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  AccountTaskHost h((*server)->port());
  h.end_run_when = [&] { return sent("UID SEARCH UID") >= 1; };
  ASSERT_TRUE(h.start({.folder_retry = {1000ms, 2000ms}}));

  ASSERT_TRUE(eventually([&] { return h.ended_runs.load() == 1; })) << "the run never ended";
  ASSERT_EQ(sent("UID SEARCH UID"), 1);
  // The next run's loop asks for due withheld messages before its phases: five rounds of them
  // would have followed an ask at its start.
  const int phases = h.operations.load();
  ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 5; })) << "the new run's phases never ran";
  EXPECT_GE(sent(" LOGIN "), 3) << "the new run logged in";
  EXPECT_EQ(sent("UID SEARCH UID"), 1) << "asked again at once, before the retry delay of the first ask passed";
  EXPECT_EQ(h.held("Broken"), 1);
}

}  // namespace
}  // namespace tevra
