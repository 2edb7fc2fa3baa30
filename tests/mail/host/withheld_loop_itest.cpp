// A server keeping back a hundred thousand messages never holds up the account's other work. The
// real account task runs against a scripted server whose INBOX and Archive each list 100,000
// UIDs, every one of them withheld (its header FETCH answers nothing): the first pass leaves them
// to the retry, each pass of the loop runs its operations and outbox before it asks for one piece
// of them, whichever folder it is from, and each folder's pieces walk on from where its last one
// stopped.
#include <gtest/gtest.h>

#include <map>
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

const std::vector<std::string> kFolders = {"INBOX", "Archive"};

// INBOX and Archive each list UIDs 1 to 100,000, unchanged, and answer no header FETCH.
Json server_rules() {
  std::string all = "* SEARCH";
  for (std::uint32_t uid = 1; uid <= kWithheld; ++uid) all += " " + std::to_string(uid);
  const std::string next = std::to_string(kWithheld + 1);
  Json rules = Json::array({
      rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}),
      rule(R"(\S+ CAPABILITY)", {"* CAPABILITY IMAP4rev1 IDLE CONDSTORE", "{tag} OK"}),
      rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Archive", "{tag} OK listed"}),
      rule(R"(\S+ IDLE)", {"+ idling"}),
      rule("DONE", {"{tag} OK idle done"}, {{"keep_tag", true}}),
      rule(R"(\S+ NOOP)", {"{tag} OK"}),
      rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}),
      rule(R"(\S+ UID SEARCH .*)", {all, "{tag} OK"}),
      rule(R"(\S+ UID FETCH .*)", {"{tag} OK nothing"}),
  });
  for (const std::string& f : kFolders) {
    rules.push_back(rule("\\S+ SELECT \"?" + f + "\"?.*",
                         {"* " + std::to_string(kWithheld) + " EXISTS", "* OK [UIDVALIDITY 7] v",
                          "* OK [UIDNEXT " + next + "] n", "* OK [HIGHESTMODSEQ 5] m",
                          "{tag} OK [READ-WRITE] selected"}));
    rules.push_back(rule("\\S+ STATUS \"?" + f + "\"? .*",
                         {"* STATUS \"" + f + "\" (UIDNEXT " + next + " UIDVALIDITY 7 HIGHESTMODSEQ 5)", "{tag} OK"}));
  }
  return rules;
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

// Both folders were synced before and hold no message, all 100,000 of their UIDs withheld.
std::string seed() {
  std::string sql;
  for (const std::string& f : kFolders) {
    const std::string role = f == "INBOX" ? "inbox" : "archive";
    sql += "INSERT INTO mailboxes (id, account_id, path, name, role, delimiter, uidvalidity, uidnext, highestmodseq,"
           " floor_uid, backfill_state) VALUES ('acc|" + f + "', 'acc', '" + f + "', '" + f + "', '" + role +
           "', '/', 7, " + std::to_string(kWithheld + 1) + ", 5, 1, 'done');"
           "INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid, new_mail) VALUES ('acc|" + f + "', 1, " +
           std::to_string(kWithheld) + ", 0);";
  }
  return sql;
}

TEST(WithheldLoop, a_hundred_thousand_withheld_never_come_before_the_outbox_and_cost_one_piece_a_pass) {
  const Json script = Json::array({{{"send", "* OK ready"}}, {{"serve", server_rules()}}});
  auto server = peers::ScriptedImap::start(script.dump());
  ASSERT_TRUE(server) << server.error();
  OutboxRecorder recorder([&] { return (*server)->received(); });
  test_host::AccountTaskHost h((*server)->port(), seed());
  ASSERT_TRUE(h.start({.read_timeout = 20s, .write_timeout = 20s, .wait = 50ms, .on_outbox = [&] { recorder(); }}));

  // Each piece asked for, with the folder last opened before it.
  auto asked = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    std::string opened;
    for (const std::string& line : (*server)->received()) {
      for (const std::string& f : kFolders)
        if (line.find("SELECT " + f) != std::string::npos || line.find("SELECT \"" + f + "\"") != std::string::npos)
          opened = f;
      if (auto at = line.find("UID SEARCH UID "); at != std::string::npos) out.emplace_back(opened, line.substr(at + 15));
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return asked().size() >= 8 && recorder.seen().size() >= 9; }))
      << asked().size() << " pieces, " << recorder.seen().size() << " outbox phases";
  const std::vector<Seen> seen = recorder.seen();
  // The first outbox phase came before any of them was asked for, by the first pass or the retry.
  EXPECT_EQ(seen.front().searches, 0);
  EXPECT_EQ(seen.front().fetches, 0) << "the first pass asked for the withheld messages";
  // Between two outbox phases, one piece at most.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LE(seen[i].searches - seen[i - 1].searches, 1) << "outbox phase " << i;
  // Each folder's pieces bounded runs of UIDs, each on from where the folder's last one stopped;
  // the folders take their turns.
  std::map<std::string, std::vector<std::string>> pieces;
  for (const auto& [folder, piece] : asked()) pieces[folder].push_back(piece);
  for (const std::string& f : kFolders) {
    SCOPED_TRACE(f);
    ASSERT_GE(pieces[f].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t first = i * kWithheldRetryPiece + 1;
      EXPECT_TRUE(
          pieces[f][i].starts_with(std::to_string(first) + ":" + std::to_string(first + kWithheldRetryPiece - 1)))
          << "piece " << i << ": " << pieces[f][i];
    }
  }
  EXPECT_EQ(h.scalar("SELECT SUM(last_uid - first_uid + 1) FROM withheld_ranges"), 2 * kWithheld)
      << "a message still kept back stays withheld";
  EXPECT_EQ(h.ended_runs.load(), 0) << "a run ended";
}

}  // namespace
}  // namespace tevra
