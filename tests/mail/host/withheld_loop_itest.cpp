// A server keeping back a hundred thousand messages never holds up the account's other work. The
// real account task runs against a scripted server whose INBOX lists 100,000 UIDs, every one of
// them withheld (its header FETCH answers nothing): the first pass leaves them to the retry, each
// pass of the loop runs its operations and outbox before it asks for one piece of them, and the
// pieces walk on from where the last one stopped.
#include <gtest/gtest.h>

#include <mutex>

#include "mail/host/task_host.h"
#include "mail/sync/withheld.h"
#include "peers/scripted_imap.h"
#include "support/scripted_steps.h"
#include "util/json.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::scripted::rule;
using test_host::count_lines;

constexpr std::uint32_t kWithheld = 100'000;
constexpr test_host::Eventually eventually{60s};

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
      rule("DONE", {"{tag} OK idle done"}, {{"keep_tag", true}}),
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

// The outbox phases as they run, each with what the server had heard by then.
class OutboxRecorder {
 public:
  explicit OutboxRecorder(std::function<std::vector<std::string>()> heard) : heard_(std::move(heard)) {}
  void operator()() {
    const auto lines = heard_();
    std::lock_guard lock(mutex_);
    seen_.push_back({count_lines(lines, "UID SEARCH UID"), count_lines(lines, "BODY.PEEK[HEADER]")});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::function<std::vector<std::string>()> heard_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// INBOX was synced before and holds no message, all 100,000 of its UIDs withheld.
const std::string kSeed =
    "INSERT INTO mailboxes (id, account_id, path, name, role, delimiter, uidvalidity, uidnext, highestmodseq,"
    " floor_uid, backfill_state) VALUES ('acc|INBOX', 'acc', 'INBOX', 'INBOX', 'inbox', '/', 7, " +
    std::to_string(kWithheld + 1) + ", 5, 1, 'done');"
    "INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid, new_mail) VALUES ('acc|INBOX', 1, " +
    std::to_string(kWithheld) + ", 0)";

TEST(WithheldLoop, a_hundred_thousand_withheld_never_come_before_the_outbox_and_cost_one_piece_a_pass) {
  const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", server_rules()}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  OutboxRecorder recorder([&] { return (*server)->received(); });
  test_host::AccountTaskHost h((*server)->port(), kSeed);
  ASSERT_TRUE(h.start({.read_timeout = 20s, .write_timeout = 20s, .wait = 50ms, .on_outbox = [&] { recorder(); }}));

  auto asked = [&] {
    std::vector<std::string> out;
    for (const std::string& line : (*server)->received())
      if (auto at = line.find("UID SEARCH UID "); at != std::string::npos) out.push_back(line.substr(at + 15));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return asked().size() >= 4 && recorder.seen().size() >= 5; }))
      << asked().size() << " pieces, " << recorder.seen().size() << " outbox phases";
  const std::vector<Seen> seen = recorder.seen();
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
