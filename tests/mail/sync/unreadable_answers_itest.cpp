// Every command that reads untagged answers, against a scripted server that sends
// one answer the client must pass over (over a bound, or unparsable): the command
// fails with the reason instead of reading the missing answer as an empty one,
// someone else's unreadable answer changes nothing, and the session stays in step.
// And a search answer of a million UIDs, one line of 6.9 MB, is read whole.
#include <gtest/gtest.h>

#include <functional>

#include "mail/host/imap_adapters.h"
#include "mail/sync/flags.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t kLine = 4096;  // the line bound of these sessions

SessionOptions bounded() {
  SessionOptions o;
  o.connect_timeout = 5s;
  o.read_timeout = 20s;
  o.write_timeout = 20s;
  o.frame.max_line = kLine;
  return o;
}

const std::string kLogin = R"JSON({"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"}, {"send": "{tag} OK"},
    {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1 CONDSTORE"}, {"send": "{tag} OK"})JSON";
const std::string kNoop = R"JSON({"expect": "\\S+ NOOP"}, {"send": "{tag} OK still in step"})JSON";

// A line of the head, filler past the line bound, and the tail.
std::string too_long(const std::string& head, const std::string& tail) {
  return R"({"filler": {"head": ")" + head + R"(", "size": )" + std::to_string(kLine + 500) + R"(, "tail": ")" + tail +
         R"("}})";
}

using Call = std::function<asio::awaitable<std::string>(ImapSession&)>;  // "" on success, else the error

Call select_inbox() {
  return [](ImapSession& s) -> asio::awaitable<std::string> {
    auto r = co_await select_mailbox(s, "INBOX");
    co_return r ? std::string() : r.error();
  };
}

const std::string kSelectOk = R"JSON({"expect": "\\S+ SELECT \"INBOX\" \\(CONDSTORE\\)"},
    {"send": "* OK [UIDVALIDITY 5] ok"}, {"send": "* 3 EXISTS"}, {"send": "{tag} OK [READ-WRITE] done"})JSON";

struct Row {
  std::string what;
  std::string steps;  // after the login, before the closing NOOP
  Call call;
  std::string error;  // what the error contains; empty: the call succeeds
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"SELECT with its UIDVALIDITY answer over the line bound",
                 R"({"expect": "\\S+ SELECT .*"}, )" + too_long("* OK [UIDVALIDITY 5] ", "") +
                     R"(, {"send": "* 3 EXISTS"}, {"send": "{tag} OK [READ-WRITE] done"})",
                 select_inbox(), "imap:parse: OK answer could not be read: line longer than 4096 bytes"});
  out.push_back({"SELECT with a FLAGS answer over the line bound (not one it reads)",
                 R"({"expect": "\\S+ SELECT .*"}, )" + too_long("* FLAGS (", ")") +
                     R"(, {"send": "* OK [UIDVALIDITY 5] ok"}, {"send": "{tag} OK [READ-WRITE] done"})",
                 select_inbox(), ""});
  out.push_back({"STATUS with its answer over the line bound",
                 R"({"expect": "\\S+ STATUS .*"}, )" + too_long("* STATUS INBOX (MESSAGES 3 X-", " 1)") +
                     R"(, {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await status_mailbox(s, "INBOX");
                   co_return r ? std::string() : r.error();
                 },
                 "imap:parse: STATUS answer could not be read: line longer than"});
  const Call search = [](ImapSession& s) -> asio::awaitable<std::string> {
    auto r = co_await search_since(s, std::nullopt);
    if (!r) co_return r.error();
    co_return r->size() == 2 ? std::string() : "wrong UIDs: " + std::to_string(r->size());
  };
  out.push_back({"UID SEARCH whose answer does not read",
                 R"({"expect": "\\S+ UID SEARCH ALL"}, {"send": "* SEARCH 1 2 three"}, {"send": "{tag} OK done"})",
                 search, "imap:parse: SEARCH answer could not be read: a result is not a number"});
  out.push_back({"UID SEARCH with a second answer that does not read",
                 R"({"expect": "\\S+ UID SEARCH ALL"}, {"send": "* SEARCH 4 5"}, {"send": "* SEARCH 6 (MODSEQ"},
                    {"send": "{tag} OK done"})",
                 search, "imap:parse: SEARCH answer could not be read: unterminated list"});
  out.push_back({"UID SEARCH beside an unreadable flag update of another message",
                 R"({"expect": "\\S+ UID SEARCH ALL"}, {"send": "* 3 FETCH (FLAGS (\\Seen"}, {"send": "* SEARCH 4 5"},
                    {"send": "{tag} OK done"})",
                 search, ""});
  out.push_back({"LIST with one folder's answer over the line bound",
                 R"({"expect": "\\S+ LIST \"\" \\*"}, {"send": "* LIST () \"/\" INBOX"}, )" +
                     too_long("* LIST () \\\"/\\\" \\\"", "\\\"") + R"(, {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await list_folders(s);
                   co_return r ? std::string() : r.error();
                 },
                 "imap:parse: LIST answer could not be read: line longer than"});
  out.push_back({"FETCH of flags with one answer over the line bound",
                 R"J({"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 1 FLAGS ())"},
                    )J" + too_long("* 2 FETCH (UID 2 FLAGS (", ")") + R"(, {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await fetch_flags(s, 1, std::nullopt, std::nullopt);
                   co_return r ? std::string() : r.error();
                 },
                 "imap:parse: FETCH answer could not be read: line longer than"});
  out.push_back({"the Message-ID search of a stored draft, whose answer does not read",
                 kSelectOk + R"(, {"expect": "\\S+ UID SEARCH HEADER Message-ID .*"}, {"send": "* SEARCH 9 x"},
                    {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await imap_find_by_message_id(s, "INBOX", "<d@x>");
                   if (!r) co_return r.error().text + (r.error().kind == 0 ? " (to retry)" : " (final)");
                   co_return *r ? std::string() : "read as not found";
                 },
                 "imap:parse: SEARCH answer could not be read: a result is not a number (to retry)"});
  return out;
}

TEST(UnreadableAnswers, each_command_fails_visibly_and_the_session_stays_in_step) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    auto server = peers::ScriptedImap::start("[" + kLogin + ", " + row.steps + ", " + kNoop + "]");
    ASSERT_TRUE(server) << server.error();
    peers::AsyncRunner run;
    auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, bounded()));
    ASSERT_TRUE(s) << s.error();
    const std::string got = run(row.call(*s));
    if (row.error.empty()) EXPECT_EQ(got, "");
    else EXPECT_NE(got.find(row.error), std::string::npos) << got;
    auto noop = run(s->client->run(imap::Command("NOOP")));
    EXPECT_TRUE(noop) << "the session is out of step: " << noop.error().description();
  }
}

TEST(UnreadableAnswers, a_capability_answer_that_does_not_read_fails_the_login_stage) {
  auto server = peers::ScriptedImap::start(R"JSON([{"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"},
      {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY (IMAP4rev1"}, {"send": "{tag} OK"}])JSON");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, bounded()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("imap_capability_failed:parse: CAPABILITY answer could not be read: ")) << s.error();
}

TEST(UnreadableAnswers, a_search_answer_of_a_million_uids_is_read_whole) {
  auto server = peers::ScriptedImap::start("[" + kLogin + R"JSON(, {"expect": "\\S+ UID SEARCH ALL"},
      {"numbers": {"head": "* SEARCH", "first": 1, "last": 1000000}}, {"send": "{tag} OK Search completed"}])JSON");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run(2min);
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, bounded()));
  ASSERT_TRUE(s) << s.error();
  auto uids = run(search_since(*s, std::nullopt));
  ASSERT_TRUE(uids) << uids.error();
  ASSERT_EQ(uids->size(), 1'000'000u);
  EXPECT_EQ(uids->front(), 1u);
  EXPECT_EQ(uids->back(), 1'000'000u);
  EXPECT_TRUE(std::is_sorted(uids->begin(), uids->end()));
}

}  // namespace
}  // namespace tevra
