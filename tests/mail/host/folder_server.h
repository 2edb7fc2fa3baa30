#pragma once
// A scripted server holding INBOX, Work and Broken, and the real account task of one account on
// it, for the tests of how a folder's fault comes and goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
#include "platform/secret_backend.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tevra::test_folders {

using namespace std::chrono_literals;

template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds bound = 30s) {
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

inline std::string fetch_answer(std::size_t seq, const Held& m, bool modseq) {
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Mail " + m.id + "\r\nMessage-ID: <" + m.id +
                             ">\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(m.uid) + " FLAGS (" +
         (m.seen ? "\\Seen" : "") + ")" + (modseq ? " MODSEQ (5)" : "") +
         " INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" RFC822.SIZE 200 BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")";
}

inline Json rule(const std::string& when, std::vector<std::string> send, Json extra = Json::object()) {
  Json r = {{"when", when}, {"send", std::move(send)}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The rules of a server holding INBOX and Work with one message each, and Broken with `broken`
// (its UIDs in `answered` are the ones a header FETCH answers; the others are kept back).
inline Json folder_rules(bool condstore, const std::vector<Held>& broken, const std::vector<std::uint32_t>& answered) {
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

  Status start(const FolderRetryDelays& delays, std::chrono::milliseconds read_timeout = 10s) {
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
    o.session.read_timeout = read_timeout;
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
  std::optional<FolderFault> fault(const std::string& mailbox_id) {
    auto book = faults();
    if (!book) return std::nullopt;
    auto locked = book->lock_ignoring_poison();
    auto it = locked->faults.find(mailbox_id);
    if (it == locked->faults.end()) return std::nullopt;
    return it->second;
  }
  std::optional<FolderFault> broken_fault() { return fault("acc|Broken"); }
  // What the page's account list says of the history: false while a folder's was never fetched.
  bool history_held() {
    auto view = account_view_by_id(host, "acc");
    return view && view->history_held;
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

inline int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace tevra::test_folders
