// A server that refuses one folder costs that folder alone. Each case runs the real account task
// against a scripted server holding INBOX, Work and Broken, where Broken's SELECT, STATUS, UID
// SEARCH, header FETCH or withheld retry is refused (or its flag FETCH never answered): the session
// is never ended (two logins, the main session and the watcher), the other folders are synced, the
// folder's fault holds the server's words, the folder waits its delay before it is tried again (or
// is tried at once when the user opens it), and the operations and outbox phases keep running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mail/accounts/account_commands.h"
#include "mail/accounts/account_store.h"
#include "mail/actor/running_account.h"
#include "mail/auth/credential.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/account_task.h"
#include "mail/host/mail_host.h"
#include "peers/scripted_imap.h"
#include "platform/secret_backend.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// One message of a folder as the scripted server answers its header FETCH.
struct Held {
  std::uint32_t uid;
  std::string id;
  bool seen = false;
};

std::string fetch_answer(std::size_t seq, const Held& m, bool modseq) {
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Mail " + m.id + "\r\nMessage-ID: <" + m.id +
                             ">\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(m.uid) + " FLAGS (" +
         (m.seen ? "\\Seen" : "") + ")" + (modseq ? " MODSEQ (5)" : "") +
         " INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" RFC822.SIZE 200 BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")";
}

Json rule(const std::string& when, std::vector<std::string> send, Json extra = Json::object()) {
  Json r = {{"when", when}, {"send", std::move(send)}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The rules of a server holding INBOX and Work with one message each, and Broken with `broken`
// (its UIDs in `answered` are the ones a header FETCH answers; the others are kept back).
Json folder_rules(bool condstore, const std::vector<Held>& broken, const std::vector<std::uint32_t>& answered) {
  Json rules = Json::array();
  const std::string caps = std::string("* CAPABILITY IMAP4rev1 IDLE") + (condstore ? " CONDSTORE" : "");
  rules.push_back(rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}));
  rules.push_back(rule(R"(\S+ CAPABILITY)", {caps, "{tag} OK"}));
  // Broken before Work: the first pass leaves Work selected, so Broken's poll asks STATUS.
  rules.push_back(rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Broken", "* LIST () \"/\" Work",
                                             "{tag} OK listed"}));
  rules.push_back(rule(R"(\S+ IDLE)", {"+ idling"}));
  rules.push_back(rule("DONE", {"{tag} OK idle done"}, {{"keep_tag", true}}));
  rules.push_back(rule(R"(\S+ NOOP)", {"{tag} OK"}));
  rules.push_back(rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}));
  const std::vector<std::pair<std::string, std::vector<Held>>> folders = {
      {"INBOX", {{1, "inbox1@x"}}}, {"Work", {{1, "work1@x"}}}, {"Broken", broken}};
  for (const auto& [path, held] : folders) {
    const std::uint32_t next = held.empty() ? 1 : held.back().uid + 1;
    std::string uids;
    for (const Held& m : held) uids += " " + std::to_string(m.uid);
    std::vector<std::string> select = {"* " + std::to_string(held.size()) + " EXISTS", "* OK [UIDVALIDITY 7] v",
                                       "* OK [UIDNEXT " + std::to_string(next) + "] n"};
    if (condstore) select.push_back("* OK [HIGHESTMODSEQ 5] m");
    select.push_back("{tag} OK [READ-WRITE] selected");
    rules.push_back(rule("\\S+ SELECT \"" + path + "\".*", select));
    // Without a count STATUS shows no change against the stored cursor (with CONDSTORE), so only
    // the phases a case is about open the folder.
    rules.push_back(rule("\\S+ STATUS \"" + path + "\" .*",
                         {"* STATUS \"" + path + "\" (UIDNEXT " + std::to_string(next) + " UIDVALIDITY 7" +
                              (condstore ? " HIGHESTMODSEQ 5" : "") + ")",
                          "{tag} OK"}));
    const Json in = {{"in", path}};
    rules.push_back(rule(R"(\S+ UID SEARCH .*)", {"* SEARCH" + uids, "{tag} OK"}, in));
    std::vector<std::string> flags;
    for (std::size_t i = 0; i < held.size(); ++i)
      flags.push_back("* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(held[i].uid) + " FLAGS (" +
                      (held[i].seen ? "\\Seen" : "") + ")" + (condstore ? " MODSEQ (5)" : "") + ")");
    flags.push_back("{tag} OK");
    rules.push_back(rule(R"(\S+ UID FETCH \S+ \(UID FLAGS( MODSEQ)?\).*)", flags, in));
    // A header FETCH answers the messages asked for that the server gives out.
    for (std::size_t i = 0; i < held.size(); ++i) {
      const bool gives = path != "Broken" ||
                         std::find(answered.begin(), answered.end(), held[i].uid) != answered.end();
      if (!gives) {
        rules.push_back(rule("\\S+ UID FETCH " + std::to_string(held[i].uid) + " \\(UID FLAGS INTERNALDATE.*",
                             {"{tag} OK nothing"}, in));
        continue;
      }
      // The first ask names every message of the folder (consecutive UIDs here).
      const std::string set = held.size() == 1 ? std::to_string(held.front().uid)
                                               : std::to_string(held.front().uid) + ":" + std::to_string(held.back().uid);
      rules.push_back(rule("\\S+ UID FETCH (" + std::to_string(held[i].uid) + "|" + set + ") \\(UID FLAGS INTERNALDATE.*",
                           {fetch_answer(i + 1, held[i], condstore), "{tag} OK fetched"}, in));
    }
  }
  return rules;
}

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
                 .attempt = R"(STATUS "Broken")"});
  out.push_back({.what = "UID SEARCH refused",
                 .faults = Json::array({rule(R"(\S+ UID SEARCH .*)", {"{tag} NO [SERVERBUG] Search failed"}, in_broken)}),
                 .words = "[SERVERBUG] Search failed",
                 .attempt = R"(SELECT "Broken")"});
  out.push_back({.what = "every header FETCH refused with no message, then answered whole",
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
                 .retried = false});
  out.push_back({.what = "the withheld retry's SELECT refused",
                 .broken = {{1, "broken1@x"}, {2, "broken2@x"}},
                 .faults = Json::array({rule(R"(\S+ SELECT "Broken".*)", {"{tag} NO [UNAVAILABLE] Broken is locked"},
                                             {{"after", 1}})}),
                 .words = "[UNAVAILABLE] Broken is locked",
                 .attempt = R"(SELECT "Broken")",
                 .retried = false,
                 .waiting_tries = 2});
  out.push_back({.what = "the withheld retry's UID SEARCH refused",
                 .broken = {{1, "broken1@x"}, {2, "broken2@x"}},
                 .faults = Json::array({rule(R"(\S+ UID SEARCH UID .*)", {"{tag} NO [SERVERBUG] Search refused"},
                                             in_broken)}),
                 .words = "[SERVERBUG] Search refused",
                 .attempt = "UID SEARCH UID",
                 .retried = false,
                 .waiting_tries = 1});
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

// The account task of one account on the scripted server, on a two-thread pool, with phases
// that count their runs.
class LoopHost {
  boost::asio::io_context io_;  // first: it outlives the tasks' strands

 public:
  explicit LoopHost(std::uint16_t port) {
    set_secret_backend(make_memory_secret_backend());
    auto store = open_mail_store(*user_mail_dir(root.path(), "u1"));
    if (!store) throw std::runtime_error(store.error().text());
    if (!upsert_account(**store, "acc", "alice@example.test", "", "imap", 0)) throw std::runtime_error("account");
    const MailAccount account{.id = "acc", .email = "alice@example.test", .imap = {"localhost", port},
                              .smtp = {"localhost", 1}, .provider = Provider::Imap};
    if (!save_account_endpoints(**store, account)) throw std::runtime_error("endpoints");
    if (!save_account_credential(user_credential_store("u1", "svc"), "acc", PasswordCredential{"pw"}))
      throw std::runtime_error("credential");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopHost() {
    stop_mail_host_and_wait(host);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    set_secret_backend(make_memory_secret_backend());
  }

  Status start(const FolderRetryDelays& delays) {
    auto services = std::make_shared<AccountTaskServices>();
    services->hooks.run_operations = [this](ImapSession&, AccountWork) -> boost::asio::awaitable<Result<void>> {
      ++operations;
      if (end_run_when && end_run_when() && !run_ended.exchange(true)) co_return fail("imap:connection lost");
      co_return Result<void>{};
    };
    services->hooks.send_outbox = [this](ImapSession&, AccountWork) -> boost::asio::awaitable<Result<void>> {
      ++outbox;
      co_return Result<void>{};
    };
    auto& o = services->options;
    o.session.connect_timeout = 5s;
    o.session.read_timeout = 10s;
    o.session.write_timeout = 10s;
    o.tick = 20ms;
    o.wait = 100ms;
    o.foreground_wait = 100ms;
    o.folder_retry = delays;
    o.backoff = [this](std::uint32_t) {
      ++ended_runs;
      return std::chrono::nanoseconds(200ms);
    };
    return start_mail_host(host, root.path(), "u1", nullptr, MailAuthConfig{.keychain_service = "svc"},
                           MailHostServices{.account_tasks = make_account_task_factory(io_, services),
                                            .join_limit = 5000ms});
  }

  std::int64_t scalar(const std::string& sql) {
    auto store = running_mail_store(host);
    if (!store) return -1;
    auto v = (*store)->write()->query_int64(sql);
    return v ? *v : -1;
  }
  std::int64_t held(const std::string& mailbox) {
    return scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|" + mailbox + "' AND uid > 0");
  }
  std::shared_ptr<FolderFaults> faults() {
    auto entry = running_account(*as_mail_host(*host.engine.lock_ignoring_poison())->registry, "acc");
    return entry && (*entry)->context ? (*entry)->context->folder_faults : nullptr;
  }
  std::optional<FolderFault> broken_fault() {
    auto book = faults();
    if (!book) return std::nullopt;
    auto locked = book->lock_ignoring_poison();
    auto it = locked->faults.find("acc|Broken");
    if (it == locked->faults.end()) return std::nullopt;
    return it->second;
  }
  // What the page's open of a folder does.
  bool open(const std::string& mailbox_id) {
    return make_host_account_requests(shared_host)->queue_ondemand_sync("acc", mailbox_id);
  }

  test::TempDir root;
  std::shared_ptr<MailHostState> shared_host = std::make_shared<MailHostState>();
  MailHostState& host = *shared_host;
  std::atomic<int> operations{0}, outbox{0}, ended_runs{0};
  // When it first holds, the operations phase fails once, as a lost connection would: the run ends.
  std::function<bool()> end_run_when;
  std::atomic<bool> run_ended{false};

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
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
    LoopHost h((*server)->port());
    ASSERT_TRUE(h.start(c.delays));

    // The other folders are synced, the session goes on to its phases.
    ASSERT_TRUE(eventually([&] { return h.held("INBOX") == 1 && h.held("Work") == 1; }))
        << h.held("INBOX") << " " << h.held("Work");
    ASSERT_TRUE(eventually([&] { return sent(c.attempt) >= 1; })) << "the folder was never tried";
    if (!c.words.empty()) {
      ASSERT_TRUE(eventually([&] { return h.broken_fault().has_value(); })) << "no fault recorded";
      const auto fault = h.broken_fault();
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->words, c.words);
      EXPECT_EQ(fault->path, "Broken");
      const auto shown = folder_last_error(*h.faults(), "acc|Broken");
      EXPECT_TRUE(shown && shown->find(c.words) != std::string::npos) << shown.value_or("none");
      auto view = account_view_by_id(h.host, "acc");
      ASSERT_TRUE(view) << view.error();
      EXPECT_FALSE(view->history_held) << "a refused folder's history was never fetched";
    }
    const int phases = h.operations.load();
    ASSERT_TRUE(eventually([&] { return h.operations.load() >= phases + 5 && h.outbox.load() >= phases + 5; }))
        << "the operations and outbox phases stopped at " << h.operations.load();

    if (c.retried) {
      // Each try after a refusal comes no sooner than the folder's delay.
      std::vector<std::int64_t> failed;
      ASSERT_TRUE(eventually([&] {
        if (auto f = h.broken_fault(); f && (failed.empty() || failed.back() != f->failed_ms)) failed.push_back(f->failed_ms);
        return c.recovers ? !h.broken_fault().has_value() : failed.size() >= 2;
      })) << "tried " << failed.size() << " times";
      for (std::size_t i = 1; i < failed.size(); ++i)
        EXPECT_GE(failed[i] - failed[i - 1], c.delays.first.count()) << "try " << i;
    } else if (!c.words.empty()) {
      EXPECT_EQ(sent(c.attempt), c.waiting_tries) << "tried again while it waits out its delay";
    }
    if (c.recovers) {
      EXPECT_TRUE(eventually([&] { return h.held("Broken") == static_cast<std::int64_t>(c.broken.size()); }))
          << "answered whole again, the folder's messages are stored";
      EXPECT_FALSE(h.broken_fault()) << "the folder works again";
    }
    if (c.opened) {
      const auto before = h.broken_fault();
      ASSERT_TRUE(before);
      ASSERT_TRUE(h.open("acc|Broken"));
      EXPECT_TRUE(eventually([&] { return sent(c.attempt) == 2; })) << "the user's open tries it at once";
      EXPECT_TRUE(eventually([&] {
        auto f = h.broken_fault();
        return f && f->delay_ms == 2 * before->delay_ms;
      })) << "refused again, the folder waits longer";
    }
    if (c.words.empty()) {
      EXPECT_FALSE(h.broken_fault()) << "a message left unanswered never fails its folder";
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

TEST(FolderFaults, a_new_session_asks_for_withheld_messages_again_only_once_their_delay_has_passed) {
  // Broken's second message is kept back: the first run asks for it again, then the run ends.
  const Json script =
      Json::array({{{"send", "* OK ready"}}, {{"serve", folder_rules(true, {{1, "broken1@x"}, {2, "broken2@x"}}, {1})}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  auto sent = [&](const std::string& needle) { return count_lines((*server)->received(), needle); };
  LoopHost h((*server)->port());
  h.end_run_when = [&] { return sent("UID SEARCH UID") >= 1; };
  ASSERT_TRUE(h.start({1000ms, 2000ms}));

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
