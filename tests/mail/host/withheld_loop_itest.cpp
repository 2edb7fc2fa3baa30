// A server keeping back a hundred thousand messages never holds up the account's other work. The
// real account task runs against a scripted server whose INBOX lists 100,000 UIDs, every one of
// them withheld (its header FETCH answers nothing): the first pass leaves them to the retry, each
// pass of the loop runs its operations and outbox before it asks for one piece of them, and the
// pieces walk on from where the last one stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mail/accounts/account_commands.h"
#include "mail/accounts/account_store.h"
#include "mail/actor/running_account.h"
#include "mail/auth/credential.h"
#include "mail/host/account_task.h"
#include "mail/host/mail_host.h"
#include "mail/sync/withheld.h"
#include "peers/scripted_imap.h"
#include "platform/secret_backend.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWithheld = 100'000;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

Json rule(const std::string& when, std::vector<std::string> send) { return Json{{"when", when}, {"send", std::move(send)}}; }

// INBOX lists UIDs 1 to 100,000, unchanged, and answers no header FETCH.
Json server_rules() {
  std::string all = "* SEARCH";
  for (std::uint32_t uid = 1; uid <= kWithheld; ++uid) all += " " + std::to_string(uid);
  const std::string next = std::to_string(kWithheld + 1);
  return Json::array({
      rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}),
      rule(R"(\S+ CAPABILITY)", {"* CAPABILITY IMAP4rev1 IDLE CONDSTORE", "{tag} OK"}),
      rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "{tag} OK listed"}),
      rule(R"(\S+ IDLE)", {"+ idling"}),
      Json{{"when", "DONE"}, {"send", {"{tag} OK idle done"}}, {"keep_tag", true}},
      rule(R"(\S+ NOOP)", {"{tag} OK"}),
      rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}),
      rule(R"(\S+ SELECT "INBOX".*)", {"* " + std::to_string(kWithheld) + " EXISTS", "* OK [UIDVALIDITY 7] v",
                                       "* OK [UIDNEXT " + next + "] n", "* OK [HIGHESTMODSEQ 5] m",
                                       "{tag} OK [READ-WRITE] selected"}),
      rule(R"(\S+ STATUS "INBOX" .*)",
           {"* STATUS \"INBOX\" (UIDNEXT " + next + " UIDVALIDITY 7 HIGHESTMODSEQ 5)", "{tag} OK"}),
      rule(R"(\S+ UID SEARCH .*)", {all, "{tag} OK"}),
      rule(R"(\S+ UID FETCH .*)", {"{tag} OK nothing"}),
  });
}

// What the server had heard from the account when one outbox phase ran.
struct Seen {
  int searches = 0;  // withheld pieces asked for ("UID SEARCH UID")
  int fetches = 0;   // header fetches
};

int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// The account task of one account on the scripted server, on a two-thread pool; INBOX was synced
// before and holds no message, all 100,000 of its UIDs withheld.
class LoopHost {
  boost::asio::io_context io_;  // first: it outlives the tasks' strands

 public:
  LoopHost(std::uint16_t port, std::function<std::vector<std::string>()> heard) : heard_(std::move(heard)) {
    set_secret_backend(make_memory_secret_backend());
    auto store = open_mail_store(*user_mail_dir(root.path(), "u1"));
    if (!store) throw std::runtime_error(store.error().text());
    if (!upsert_account(**store, "acc", "alice@example.test", "", "imap", 0)) throw std::runtime_error("account");
    const MailAccount account{.id = "acc", .email = "alice@example.test", .imap = {"localhost", port},
                              .smtp = {"localhost", 1}, .provider = Provider::Imap};
    if (!save_account_endpoints(**store, account)) throw std::runtime_error("endpoints");
    if (!save_account_credential(user_credential_store("u1", "svc"), "acc", PasswordCredential{"pw"}))
      throw std::runtime_error("credential");
    auto seeded = (*store)->write()->exec(
        "INSERT INTO mailboxes (id, account_id, path, name, role, delimiter, uidvalidity, uidnext, highestmodseq,"
        " floor_uid, backfill_state) VALUES ('acc|INBOX', 'acc', 'INBOX', 'INBOX', 'inbox', '/', 7, " +
        std::to_string(kWithheld + 1) + ", 5, 1, 'done');"
        "INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid, new_mail) VALUES ('acc|INBOX', 1, " +
        std::to_string(kWithheld) + ", 0)");
    if (!seeded) throw std::runtime_error(seeded.error().message);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopHost() {
    stop_mail_host_and_wait(host);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    set_secret_backend(make_memory_secret_backend());
  }

  Status start() {
    auto services = std::make_shared<AccountTaskServices>();
    services->hooks.run_operations = [](ImapSession&, AccountWork) -> boost::asio::awaitable<Result<void>> {
      co_return Result<void>{};
    };
    services->hooks.send_outbox = [this](ImapSession&, AccountWork) -> boost::asio::awaitable<Result<void>> {
      const auto lines = heard_();
      std::lock_guard lock(mutex_);
      seen_.push_back({count_lines(lines, "UID SEARCH UID"), count_lines(lines, "BODY.PEEK[HEADER]")});
      co_return Result<void>{};
    };
    auto& o = services->options;
    o.session.connect_timeout = 5s;
    o.session.read_timeout = 20s;
    o.session.write_timeout = 20s;
    o.tick = 20ms;
    o.wait = 50ms;
    o.foreground_wait = 50ms;
    o.backoff = [this](std::uint32_t) {
      ++ended_runs;
      return std::chrono::nanoseconds(200ms);
    };
    return start_mail_host(host, root.path(), "u1", nullptr, MailAuthConfig{.keychain_service = "svc"},
                           MailHostServices{.account_tasks = make_account_task_factory(io_, services),
                                            .join_limit = 5000ms});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::int64_t scalar(const std::string& sql) {
    auto store = running_mail_store(host);
    if (!store) return -1;
    auto v = (*store)->write()->query_int64(sql);
    return v ? *v : -1;
  }

  test::TempDir root;
  std::shared_ptr<MailHostState> shared_host = std::make_shared<MailHostState>();
  MailHostState& host = *shared_host;
  std::atomic<int> ended_runs{0};

 private:
  std::function<std::vector<std::string>()> heard_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

TEST(WithheldLoop, a_hundred_thousand_withheld_never_come_before_the_outbox_and_cost_one_piece_a_pass) {
  const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", server_rules()}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  LoopHost h((*server)->port(), [&] { return (*server)->received(); });
  ASSERT_TRUE(h.start());

  auto asked = [&] {
    std::vector<std::string> out;
    for (const std::string& line : (*server)->received())
      if (auto at = line.find("UID SEARCH UID "); at != std::string::npos) out.push_back(line.substr(at + 15));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return asked().size() >= 4 && h.seen().size() >= 5; }))
      << asked().size() << " pieces, " << h.seen().size() << " outbox phases";
  const std::vector<Seen> seen = h.seen();
  // The first outbox phase came before any of them was asked for, by the first pass or the retry.
  EXPECT_EQ(seen.front().searches, 0);
  EXPECT_EQ(seen.front().fetches, 0) << "the first pass asked for the withheld messages";
  // Between two outbox phases, one piece at most.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LE(seen[i].searches - seen[i - 1].searches, 1) << "outbox phase " << i;
  // Each piece a bounded run of UIDs, on from where the last stopped.
  const std::vector<std::string> pieces = asked();
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t first = i * kWithheldRetryPiece + 1;
    EXPECT_TRUE(pieces[i].starts_with(std::to_string(first) + ":" + std::to_string(first + kWithheldRetryPiece - 1)))
        << "piece " << i << ": " << pieces[i];
  }
  EXPECT_EQ(h.scalar("SELECT SUM(last_uid - first_uid + 1) FROM withheld_ranges"), kWithheld)
      << "a message still kept back stays withheld";
  EXPECT_EQ(h.ended_runs.load(), 0) << "a run ended";
}

}  // namespace
}  // namespace tevra
