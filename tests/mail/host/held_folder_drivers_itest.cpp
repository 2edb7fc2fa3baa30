// Every driver of a folder's work, called for a folder its session's gate holds, against a scripted
// server that answers only what names no folder: each comes back at once with the gate's words (or
// passes the folder over), sends no line naming the folder, tells the gate of no failure, and leaves
// its session answering. A driver that went round the door would send the folder's name here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/accounts/imap_work.h"
#include "mail/bodies/attachment_fetch.h"
#include "mail/bodies/fetch.h"
#include "mail/host/account_task.h"
#include "mail/host/imap_adapters.h"
#include "mail/host/imap_blocking.h"
#include "mail/host/ondemand.h"
#include "mail/host/status_phase.h"
#include "mail/session/folder_door.h"
#include "mail/sync/flag_recheck.h"
#include "mail/sync/idle_task.h"
#include "mail/sync/sync_one.h"
#include "mail/sync/withheld.h"
#include "mail/sync/withheld_store.h"
#include "net/imap/command.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"
#include "support/scripted_steps.h"

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::scripted::rule;

const std::regex kFolderless(R"(\S+ (LOGIN .*|CAPABILITY|LIST "" \*|NOOP|LOGOUT))");

const std::string kHeldWords = "the folder can't be opened now: SELECT refused: Locked";

// Holds the folders named by path (the bodies and the drafts know a folder by its path alone) and
// keeps what the door asked it and told it.
struct HoldingGate final : FolderGate {
  std::vector<std::string> holding;
  std::vector<std::pair<std::string, FolderWork>> asked;
  std::vector<std::string> told;  // worked or failed
  std::optional<std::string> held(const FolderRef& folder, FolderWork work) override {
    asked.emplace_back(folder.path, work);
    if (std::find(holding.begin(), holding.end(), folder.path) == holding.end()) return std::nullopt;
    return kHeldWords;
  }
  void worked(const FolderRef& folder, FolderWork work) override {
    told.push_back("worked " + folder.path + " " + std::string(folder_work_name(work)));
  }
  void failed(const FolderRef& folder, FolderWork work, const FolderFailure& f) override {
    told.push_back("failed " + folder.path + " " + std::string(folder_work_name(work)) + " " + f.command);
  }
};

// A server that answers only the commands that name no folder; any other line is answered BAD.
Result<std::unique_ptr<peers::ScriptedImap>> serve_without_folders() {
  const Json rules = Json::array({
      rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}),
      rule(R"(\S+ CAPABILITY)", {"* CAPABILITY IMAP4rev1 IDLE UIDPLUS CONDSTORE", "{tag} OK"}),
      rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Work", "{tag} OK listed"}),
      rule(R"(\S+ NOOP)", {"{tag} OK"}),
      rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}),
  });
  return peers::ScriptedImap::start(Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}}).dump());
}

// The account's strand on a thread of its own, as the blocking adapters need it: coroutines run on
// it and are waited for with a bound.
class AccountStrand {
 public:
  AccountStrand() : runner_([this] { io_.run(); }) {}
  ~AccountStrand() {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  template <class T>
  T run(asio::awaitable<T> job) {
    auto done = asio::co_spawn(strand_, std::move(job), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the driver did not come back");
    return done.get();
  }
  void run(asio::awaitable<void> job) {
    auto done = asio::co_spawn(strand_, std::move(job), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the driver did not come back");
    done.get();
  }
  [[nodiscard]] asio::any_io_executor executor() { return strand_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  std::thread runner_;
};

constexpr std::int64_t kLongAfter = 36'000'000;  // ms: ten hours after the epoch of the records

const std::string kDraft = "From: Ann <ann@example.org>\r\nMessage-ID: <d1@x>\r\nSubject: Draft\r\n\r\nText\r\n";

// Account "acc" with INBOX and Work, message UID 1 of Work with an attachment, a withheld UID and a
// flag check due in Work; a session on the account's strand whose gate holds `held`.
struct Env {
  test::MailFixture fx;
  std::int64_t message = 0, attachment = 0;
  SyncFolder work{"acc|Work", "Work", false, true, MailboxRole::Custom};
  const FolderRef work_ref{"acc|Work", "Work"};
  SyncContext ctx;
  AccountContext account;
  std::shared_ptr<HoldingGate> gate = std::make_shared<HoldingGate>();
  std::unique_ptr<peers::ScriptedImap> server;
  AccountStrand strand;  // before the session, which lives on it
  std::optional<ImapSession> session;
  std::optional<std::string> selected;  // the bodies' record of the mailbox open

  explicit Env(const std::string& held) {
    gate->holding = {held};
    fx.account("acc");
    fx.mailbox("acc", "INBOX", "inbox");
    fx.mailbox("acc", "Work", "custom");
    message = fx.message({.account = "acc", .thread = "t1", .mailboxes = {"acc|Work"}, .subject = "Invoice"});
    fx.exec("UPDATE message_mailboxes SET uid = 1 WHERE message_id = " + std::to_string(message));
    fx.exec("UPDATE mailboxes SET uidvalidity = 7, uidnext = 5, highestmodseq = 9, floor_uid = 1 WHERE id = 'acc|Work'");
    attachment = fx.attachment(message, "invoice.pdf");
    // UID 3 kept back, not as new mail (no UID from which on it would be).
    if (!note_withheld(fx.store(), "acc|Work", {3}, 4294967295u)) throw std::runtime_error("withheld not noted");
    fx.kv("flagcheck:acc|Work", "1 1 0");  // UID 1, asked at 0: due long before kLongAfter
    ctx.store = fx.handle();
    ctx.account_id = "acc";
    account.account_id = "acc";
    account.store = fx.handle();
    account.events = std::make_shared<MailEventBus>(64);
  }
  ~Env() {
    try {
      if (session) strand.run(drop(session));
    } catch (...) {
      ADD_FAILURE() << "the session could not be dropped on its strand";
    }
  }
  static asio::awaitable<void> drop(std::optional<ImapSession>& s) {
    s.reset();
    co_return;
  }

  ::testing::AssertionResult connect() {
    auto started = serve_without_folders();
    if (!started) return ::testing::AssertionFailure() << started.error();
    server = std::move(*started);
    auto s = strand.run(open_imap_session({"localhost", server->port()}, {LoginKind::Password, "u@x", "pw"},
                                          test::scripted::quick_session()));
    if (!s) return ::testing::AssertionFailure() << s.error();
    session.emplace(std::move(*s));
    session->owner = "acc";
    session->gate = gate;
    return ::testing::AssertionSuccess();
  }
  [[nodiscard]] BlockingSession blocking() {
    BlockingSession b = blocking_session(*session, strand.executor());
    b.limit = 60s;
    return b;
  }
  [[nodiscard]] BodySession bodies() { return BodySession{*session, selected}; }
  // What the account keeps of Work: a held driver changes none of it.
  std::string kept() {
    return fx.scalar_text(
        "SELECT (SELECT uidvalidity || ' ' || uidnext || ' ' || highestmodseq || ' ' || floor_uid || ' ' || "
        "COALESCE(backfill_state, '-') FROM mailboxes WHERE id = 'acc|Work') || ' | ' || "
        "(SELECT group_concat(first_uid || '-' || last_uid, ',') FROM withheld_ranges WHERE mailbox_id = 'acc|Work') || "
        "' | ' || (SELECT group_concat(key || '=' || value, ',') FROM kv WHERE key LIKE '%acc|Work%') || ' | ' || "
        "(SELECT body_state FROM messages WHERE id = " + std::to_string(message) + ") || ' ' || "
        "(SELECT COUNT(*) FROM attachments WHERE blob_hash IS NOT NULL) || ' | ' || "
        "(SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|Work')");
  }
  // Whether the session still answers a command.
  bool answers() {
    if (!session || !session_usable(*session)) return false;
    return strand.run(run_command(*session, imap::Command("NOOP"))).has_value();
  }
};

std::string text_of(const std::expected<void, FetchError>& r) { return r ? "" : fetch_error_text(r.error()); }

template <class T>
std::string text_of(const std::expected<T, ImapCommandError>& r) {
  if (r) return "";
  EXPECT_TRUE(r.error().held) << "a hold reads as one: " << r.error().text;
  return r.error().text;
}

// The IDLE watcher of Work (its pass meets the hold first; its own SELECT follows only a pass that
// went well): the outcome each cycle tells, and whether its connection still answered then. It
// goes on after the first (as the account's watcher does with a held folder) and is stopped at the
// second.
std::string watch(Env& env) {
  auto control = std::make_shared<IdleControl>();
  control->session = std::move(env.session);
  env.session.reset();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> told;
  control->settle = [&](const SyncFolder&, const std::optional<SyncError>& error) {
    told.push_back(error ? fmt_sync_error(*error) : "went well");
    EXPECT_TRUE(control->session && session_usable(*control->session));
    if (told.size() == 2) stop->store(true);
    return true;
  };
  SyncFolder watched = env.work;
  watched.role = MailboxRole::Inbox;
  env.strand.run(run_idle_task(control, {watched}, env.ctx, stop, {}));
  EXPECT_EQ(told.size(), 2u);
  EXPECT_TRUE(control->ended);
  return told.empty() ? "nothing told" : told.front();
}

TEST(HeldFolderDrivers, no_driver_sends_a_line_naming_a_folder_its_gate_holds) {
  enum class Ends { held, passed_over };
  struct Row {
    std::string driver;
    FolderWork work;  // what the door is asked for
    std::function<std::string(Env&)> drive;  // the driver's error text; "" when it went on
    Ends ends = Ends::held;
    std::string folder = "Work";
  };
  using A = ImapStepJob::Action;
  const std::vector<Row> rows = {
      {"sync", FolderWork::sync,
       [](Env& e) {
         auto r = e.strand.run(sync_one_mailbox(e.ctx, *e.session, {e.work}, e.work));
         return r ? "" : fmt_sync_error(r.error());
       }},
      {"status poll", FolderWork::status,
       [](Env& e) {
         auto r = e.strand.run(folder_status(*e.session, e.work_ref));
         return r ? "" : folder_shut_text(r.error());
       }},
      // The account's round of polls passes a held folder over.
      {"status round", FolderWork::status,
       [](Env& e) {
         std::vector<SyncFolder> folders = {e.work};
         std::map<std::string, std::int64_t> polled;
         FolderShown shown = FolderShown::same;
         auto r = e.strand.run(
             status_phase(*e.session, folders, std::nullopt, false, polled, e.account, AccountTaskServices{}, shown));
         return r ? "" : r.error();
       },
       Ends::passed_over},
      {"IDLE watcher", FolderWork::sync, watch},
      // The backfill passes a held folder over and goes on with the next.
      {"backfill", FolderWork::backfill,
       [](Env& e) {
         auto r = e.strand.run(run_backfill(*e.session, {e.work}, e.account, AccountTaskHooks{}));
         return r ? "" : fmt_sync_error(r.error());
       },
       Ends::passed_over},
      {"withheld retry", FolderWork::withheld,
       [](Env& e) {
         auto r = e.strand.run(retry_withheld(*e.session, e.ctx, {e.work}, e.work));
         return r ? "" : fmt_sync_error(r.error());
       }},
      // It asks first whether the folder's flag fetch may run, the step it is part of.
      {"flag recheck", FolderWork::flags,
       [](Env& e) {
         auto r = e.strand.run(probe_flag_recheck(*e.session, e.fx.store(), e.work, kLongAfter));
         return r ? "" : fmt_sync_error(r.error());
       }},
      {"body prefetch", FolderWork::body,
       [](Env& e) {
         auto r = e.strand.run(fetch_bodies(e.fx.handle(), {{e.message, kPrefetchRecent}}, e.bodies()));
         return r.size() == 1 ? text_of(r[0]) : "no answer per message";
       }},
      {"thread open", FolderWork::body,
       [](Env& e) { return text_of(e.strand.run(fetch_body(e.fx.handle(), e.message, e.bodies(), 0))); }},
      {"attachment", FolderWork::body,
       [](Env& e) {
         auto r = e.strand.run(fetch_attachment_with_session(e.fx.handle(), e.attachment, e.bodies()));
         return r ? "" : fetch_error_text(r.error());
       }},
      // On a session of its own, opened on the same server.
      {"server search", FolderWork::search,
       [](Env& e) {
         auto r = e.strand.run(imap_search_envelopes(e.fx.handle(), "acc", {"localhost", e.server->port()},
                                                     {false, "u@x", "pw"}, "invoice", 20, {5s, 20s}, e.gate));
         return r ? "" : r.error();
       },
       Ends::held, "INBOX"},
      {"action", FolderWork::action,
       [](Env& e) {
         auto r = e.strand.run(imap_apply_step(
             *e.session, {.path = "Work", .uids = {1}, .action = A::add_flags, .bits = 1, .mailbox_id = "acc|Work"}));
         // Kept for a later try: a held folder must not cost the user's action.
         EXPECT_EQ(r.kind, ImapStepOutcome::Kind::retry);
         return r.text;
       }},
      // A move by COPY whose COPY into Work went unanswered looks for the copy there first.
      {"action: a lost copy looked for", FolderWork::action,
       [](Env& e) {
         ImapStepJob job{.path = "INBOX", .uids = {1}, .action = A::move_to, .dest_mailbox_id = "acc|Work",
                         .dest_path = "Work", .mailbox_id = "acc|INBOX"};
         job.message_ids[1] = "d1@x";
         job.copies[1] = StepCopy{StepCopy::State::sent, 0, std::nullopt, std::nullopt};
         auto r = e.strand.run(imap_apply_step(*e.session, std::move(job)));
         EXPECT_EQ(r.kind, ImapStepOutcome::Kind::retry);
         return r.text;
       }},
      {"Sent copy: look-up", FolderWork::sent_copy,
       [](Env& e) {
         return text_of(imap_find_by_message_id_blocking(e.blocking(), e.work_ref, FolderWork::sent_copy, "d1@x"));
       }},
      {"Sent copy: append", FolderWork::sent_copy,
       [](Env& e) {
         return text_of(imap_append_blocking(e.blocking(), e.work_ref, FolderWork::sent_copy, {"\\Seen"}, kDraft));
       }},
      {"draft copy: append", FolderWork::draft_copy,
       [](Env& e) {
         return text_of(
             imap_append_blocking(e.blocking(), e.work_ref, FolderWork::draft_copy, {"\\Draft", "\\Seen"}, kDraft));
       }},
      {"draft copy: look-up", FolderWork::draft_copy,
       [](Env& e) {
         return text_of(imap_find_uid_blocking(e.blocking(), e.work_ref, FolderWork::draft_copy, "d1@x", 4));
       }},
      {"draft copy: delete", FolderWork::draft_copy,
       [](Env& e) { return text_of(imap_delete_uid_blocking(e.blocking(), e.work_ref, FolderWork::draft_copy, 4, 7)); }},
      {"draft copy: delete, no generation to check", FolderWork::draft_copy,
       [](Env& e) {
         return text_of(e.strand.run(imap_delete_uid(*e.session, e.work_ref, FolderWork::draft_copy, 4)));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.driver);
    Env env(row.folder);
    ASSERT_TRUE(env.connect());
    const std::string kept_before = env.kept();
    const auto started = std::chrono::steady_clock::now();
    const std::string text = row.drive(env);
    const auto took = std::chrono::steady_clock::now() - started;

    if (row.ends == Ends::held) {
      EXPECT_NE(text.find(kHeldWords), std::string::npos) << "told with the gate's words: " << text;
    } else {
      EXPECT_EQ(text, "") << "passed over, the driver goes on";
    }
    EXPECT_EQ(text.find("offline"), std::string::npos) << text;
    // A hold is answered without a word to the server: milliseconds, unloaded.
    EXPECT_LT(took, 10s);
    EXPECT_NE(std::find(env.gate->asked.begin(), env.gate->asked.end(), std::pair{row.folder, row.work}),
              env.gate->asked.end())
        << "the driver asks the door for its own work";
    EXPECT_EQ(env.gate->told, std::vector<std::string>{}) << "a hold is no failure and no success";

    // The watcher's connection ends with it; the others' must still answer.
    if (env.session) EXPECT_TRUE(env.answers());
    EXPECT_EQ(env.kept(), kept_before) << "the hold loses and records nothing";
    // Only what names no folder reached the server.
    const auto lines = env.server->received();
    std::vector<std::string> beyond;
    for (const std::string& line : lines)
      if (line.find(row.folder) != std::string::npos || !std::regex_match(line, kFolderless)) beyond.push_back(line);
    EXPECT_EQ(beyond, std::vector<std::string>{});
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" LOGIN ") != std::string::npos; }),
              1)
        << "the server heard the session: its silence about the folder means something";
  }
}

}  // namespace
}  // namespace tevra
