// Every command that reads untagged answers, against a scripted server that sends
// one answer the client must pass over (over a bound, or unparsable), or none of
// the answers the command is there for: the command fails with the reason instead
// of reading the missing answer as an empty one (but for a header FETCH and the
// flag sweep, whose missing answers cost only their own messages), someone else's unreadable answer
// changes nothing, an empty answer the server did send is still empty, and the
// session stays in step. And a search answer of a million UIDs, one line of
// 6.9 MB, is read whole.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mail/host/imap_adapters.h"
#include "mail/sync/flags.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"
#include "mail/store/kv.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"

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

// The window search, which must find exactly `uids`.
Call search_finds(std::vector<std::uint32_t> uids) {
  return [uids](ImapSession& s) -> asio::awaitable<std::string> {
    auto r = co_await search_since(s, std::nullopt);
    if (!r) co_return r.error();
    co_return *r == uids ? std::string() : "wrong UIDs: " + std::to_string(r->size());
  };
}

// Held messages 4, 5 and 9, flags by UID, in the inbox of account "acc" (built
// outside the coroutines: braced lists there trip g++ 12).
std::map<std::uint32_t, std::uint32_t> held_messages() { return {{4, 0}, {5, 1}, {9, 0}}; }
std::vector<std::uint32_t> chunk_uids() { return {4, 5, 9}; }
SyncFolder held_inbox() { return {"acc|INBOX", "INBOX", true, true, MailboxRole::Inbox}; }

// The header fetch of chunk 4, 5 and 9, which must answer `expected`: "answered <UIDs>; withheld <UIDs>".
Call header_chunk_gives(std::string expected) {
  return [expected](ImapSession& s) -> asio::awaitable<std::string> {
    std::vector<std::uint32_t> answered;
    const std::function<void(FetchedHeader&&)> take = [&answered](FetchedHeader&& h) { answered.push_back(h.uid); };
    auto r = co_await fetch_headers_each(s, chunk_uids(), take);
    if (!r) co_return imap_error_text(r.error()) + (r.error().kind == imap::ImapError::Kind::no ? " (refused)" : "");
    const std::string got = "answered " + uid_set(answered) + "; withheld " + uid_set(r->withheld);
    co_return got == expected ? std::string() : got;
  };
}

// The flag sweep over held messages 4, 5 and 9 from resume point 4, which must answer `expected`:
// "answered <UIDs>; resumes at <point>".
Call sweep_gives(std::string expected) {
  return [expected](ImapSession& s) -> asio::awaitable<std::string> {
    test::MailFixture fx;
    fx.kv("flagdiff:acc|INBOX", "4");
    SyncContext context;
    context.store = fx.handle();
    context.account_id = "acc";
    const SyncFolder inbox = held_inbox();
    const auto held = held_messages();
    auto r = co_await diff_flags(s, context, inbox, held, 1);
    const auto resume = kv_get(fx.store(), "flagdiff:acc|INBOX");
    const std::string at = resume && *resume ? **resume : "?";
    if (!r) {
      const bool folder = std::holds_alternative<SyncErrorFolder>(r.error());
      co_return fmt_sync_error(r.error()).substr(6) + (folder ? " (the folder's; resumes at " : " (resumes at ") + at + ")";
    }
    std::vector<std::uint32_t> answered;
    for (const FetchedFlags& f : *r) answered.push_back(f.uid);
    const std::string got = "answered " + uid_set(answered) + "; resumes at " + at;
    co_return got == expected ? std::string() : got;
  };
}

const std::string kSelectOk = R"JSON({"expect": "\\S+ SELECT \"INBOX\" \\(CONDSTORE\\)"},
    {"send": "* OK [UIDVALIDITY 5] ok"}, {"send": "* 3 EXISTS"}, {"send": "{tag} OK [READ-WRITE] done"})JSON";
const std::string kSearchAll = R"JSON({"expect": "\\S+ UID SEARCH ALL"})JSON";
const std::string kDone = R"JSON({"send": "{tag} OK done"})JSON";

struct Row {
  std::string what;
  std::string steps;  // after the login, before the closing NOOP
  Call call;
  std::string error;  // what the error contains; empty: the call succeeds
  // For a command that needs an answer: the steps where none of it comes (the
  // tagged OK alone, or only answers that are not its own), and the error then.
  std::string missing = {};
  std::string missing_error = {};
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"SELECT with its UIDVALIDITY answer over the line bound",
                 R"({"expect": "\\S+ SELECT .*"}, )" + too_long("* OK [UIDVALIDITY 5] ", "") +
                     R"(, {"send": "* 3 EXISTS"}, {"send": "{tag} OK [READ-WRITE] done"})",
                 select_inbox(), "imap:parse: OK answer could not be read: line longer than 4096 bytes",
                 R"({"expect": "\\S+ SELECT .*"}, {"send": "* OK [UIDVALIDITY 5] ok"}, {"send": "* OK [UIDNEXT 9] ok"},
                    {"send": "{tag} OK [READ-WRITE] done"})",
                 "imap:parse: no EXISTS answer"});
  out.push_back({"SELECT with a FLAGS answer over the line bound (not one it reads)",
                 R"({"expect": "\\S+ SELECT .*"}, )" + too_long("* FLAGS (", ")") +
                     R"(, {"send": "* OK [UIDVALIDITY 5] ok"}, {"send": "* 3 EXISTS"},
                        {"send": "{tag} OK [READ-WRITE] done"})",
                 select_inbox(), ""});
  out.push_back({"SELECT with its PERMANENTFLAGS answer over the line bound, the rest read",
                 R"({"expect": "\\S+ SELECT .*"}, {"send": "* 3 EXISTS"}, )" +
                     too_long("* OK [PERMANENTFLAGS (\\\\Seen ", ")] flags") +
                     R"(, {"send": "* OK [UIDVALIDITY 5] ok"}, {"send": "* OK [UIDNEXT 9] ok"},
                        {"send": "{tag} OK [READ-WRITE] done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await select_mailbox(s, "INBOX");
                   if (!r) co_return r.error();
                   if (r->uid_validity != 5 || r->exists != 3 || r->uid_next != 9u) co_return "wrong values";
                   co_return s.selected == "INBOX" ? std::string() : "not selected";
                 },
                 ""});
  out.push_back({"SELECT with an answer over the line bound and no UIDNEXT (it may have been in it)",
                 R"({"expect": "\\S+ SELECT .*"}, {"send": "* 3 EXISTS"}, {"send": "* OK [UIDVALIDITY 5] ok"}, )" +
                     too_long("* OK [", "] ok") + R"(, {"send": "{tag} OK [READ-WRITE] done"})",
                 select_inbox(), "imap:parse: OK answer could not be read: line longer than 4096 bytes"});
  out.push_back({"STATUS with its answer over the line bound",
                 R"({"expect": "\\S+ STATUS .*"}, )" + too_long("* STATUS INBOX (MESSAGES 3 X-", " 1)") +
                     R"(, {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await status_mailbox(s, "INBOX");
                   co_return r ? std::string() : r.error();
                 },
                 "imap:parse: STATUS answer could not be read: line longer than",
                 R"({"expect": "\\S+ STATUS .*"}, )" + kDone, "imap:parse: no STATUS answer"});
  out.push_back({"UID SEARCH whose answer does not read",
                 kSearchAll + R"(, {"send": "* SEARCH 1 2 three"}, )" + kDone, search_finds({1, 2}),
                 "imap:parse: SEARCH answer could not be read: a result is not a number",
                 kSearchAll + ", " + kDone, "imap:parse: no SEARCH answer"});
  out.push_back({"UID SEARCH with a second answer that does not read",
                 kSearchAll + R"(, {"send": "* SEARCH 4 5"}, {"send": "* SEARCH 6 (MODSEQ"}, )" + kDone,
                 search_finds({4, 5}), "imap:parse: SEARCH answer could not be read: unterminated list"});
  out.push_back({"UID SEARCH beside an unreadable flag update of another message",
                 kSearchAll + R"(, {"send": "* 3 FETCH (FLAGS (\\Seen"}, {"send": "* SEARCH 4 5"}, )" + kDone,
                 search_finds({4, 5}), ""});
  out.push_back({"UID SEARCH whose server says it found nothing", kSearchAll + R"(, {"send": "* SEARCH"}, )" + kDone,
                 search_finds({}), ""});
  out.push_back({"UID SEARCH answered as ESEARCH, beside another command's ESEARCH",
                 kSearchAll + R"(, {"send": "* ESEARCH (TAG \"X9\") UID ALL 1:90"},
                    {"send": "* ESEARCH (TAG \"{tag}\") UID ALL 4:5,9"}, )" + kDone,
                 search_finds({4, 5, 9}), "",
                 kSearchAll + R"(, {"send": "* ESEARCH (TAG \"X9\") UID ALL 1:90"}, )" + kDone,
                 "imap:parse: no SEARCH answer"});
  out.push_back({"UID SEARCH answered as an ESEARCH that names none",
                 kSearchAll + R"(, {"send": "* ESEARCH (TAG \"{tag}\") UID"}, )" + kDone, search_finds({}), ""});
  out.push_back({"UID SEARCH answered as an ESEARCH of message numbers",
                 kSearchAll + R"(, {"send": "* ESEARCH (TAG \"{tag}\") ALL 1:3"}, )" + kDone, search_finds({}),
                 "imap:parse: ESEARCH answer could not be read: it names message numbers, not UIDs"});
  out.push_back({"LIST with one folder's answer over the line bound",
                 R"({"expect": "\\S+ LIST \"\" \\*"}, {"send": "* LIST () \"/\" INBOX"}, )" +
                     too_long("* LIST () \\\"/\\\" \\\"", "\\\"") + R"(, {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await list_folders(s);
                   co_return r ? std::string() : r.error();
                 },
                 "imap:parse: LIST answer could not be read: line longer than",
                 R"({"expect": "\\S+ LIST \"\" \\*"}, )" + kDone, "imap:parse: no LIST answer"});
  out.push_back({"FETCH of flags with one answer over the line bound",
                 R"J({"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 1 FLAGS ())"},
                    )J" + too_long("* 2 FETCH (UID 2 FLAGS (", ")") + R"(, {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await fetch_flags(s, 1, std::nullopt, std::nullopt);
                   co_return r ? std::string() : imap_error_text(r.error());
                 },
                 "imap:parse: FETCH answer could not be read: line longer than"});
  out.push_back({"FETCH of flags changed since a MODSEQ, answered with none (nothing changed)",
                 R"J({"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE 900\\)"},
                    {"send": "* 1 FETCH (UID 4 MODSEQ (950))"}, )J" + kDone,
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await fetch_flags(s, 1, std::nullopt, 900);
                   if (!r) co_return imap_error_text(r.error());
                   co_return r->empty() ? std::string() : "a FETCH without FLAGS read as flags";
                 },
                 ""});
  // A header FETCH that leaves messages unanswered costs only those messages: they are asked for
  // once more, and those still unanswered are answered as withheld, never as a failed fetch.
  out.push_back({"the header FETCH of a chunk answered but for UID 5",
                 R"J({"expect": "\\S+ UID FETCH 4:5,9 \\(.*"}, {"send": "* 1 FETCH (UID 4 FLAGS ())"},
                    {"send": "* 2 FETCH (UID 9 FLAGS ())"}, )J" + kDone +
                     R"J(, {"expect": "\\S+ UID FETCH 5 \\(.*"}, )J" + kDone,
                 header_chunk_gives("answered 4,9; withheld 5"), ""});
  out.push_back({"the header FETCH of a chunk answered but for UID 5, ended by NO",
                 R"J({"expect": "\\S+ UID FETCH 4:5,9 \\(.*"}, {"send": "* 1 FETCH (UID 4 FLAGS ())"},
                    {"send": "* 2 FETCH (UID 9 FLAGS ())"}, {"send": "{tag} NO Some messages could not be FETCHed"},
                    {"expect": "\\S+ UID FETCH 5 \\(.*"}, {"send": "* 1 FETCH (UID 5 FLAGS ())"},
                    {"send": "{tag} OK done"})J",
                 header_chunk_gives("answered 4:5,9; withheld "), ""});
  out.push_back({"the header FETCH of a chunk answered with no FETCH at all",
                 R"J({"expect": "\\S+ UID FETCH 4:5,9 \\(.*"}, )J" + kDone +
                     R"J(, {"expect": "\\S+ UID FETCH 4:5,9 \\(.*"}, )J" + kDone,
                 header_chunk_gives("answered ; withheld 4:5,9"), ""});
  // A header FETCH the server refuses before it answered any message is no message kept back:
  // it fails as the refusal it is, so the folder, not three messages, carries the fault.
  out.push_back({"the header FETCH of a chunk refused with NO before any answer",
                 R"J({"expect": "\\S+ UID FETCH 4:5,9 \\(.*"}, {"send": "{tag} NO [SERVERBUG] Internal error"})J",
                 header_chunk_gives("-"), "imap:no response: [SERVERBUG] Internal error (refused)"});
  // The sweep over held messages 4, 5 and 9 (found by the window search): it resumes at 4, and
  // only a pass that answered every message of its slice moves the resume point on. One left out,
  // unanswered or unreadable, keeps its stored flags and is asked for again by the next pass.
  out.push_back({"the flag sweep answered for every message",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 4 FLAGS ())"},
                    {"send": "* 2 FETCH (UID 5 FLAGS ())"}, {"send": "* 3 FETCH (UID 9 FLAGS ())"}, )J" + kDone,
                 sweep_gives("answered 4:5,9; resumes at 0"), ""});
  out.push_back({"the flag sweep with one answer over the line bound",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 4 FLAGS ())"},
                    )J" + too_long("* 2 FETCH (UID 5 FLAGS (", ")") + ", " + kDone,
                 sweep_gives("answered 4; resumes at 4"), ""});
  out.push_back({"the flag sweep answered with no FETCH at all",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, )J" + kDone,
                 sweep_gives("answered ; resumes at 4"), ""});
  out.push_back({"the flag sweep refused with NO",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "{tag} NO [UNAVAILABLE] Try later"})J",
                 sweep_gives("-"), "imap:no response: [UNAVAILABLE] Try later (the folder's; resumes at 4)"});
  out.push_back({"the Message-ID search of a stored draft, whose answer does not read",
                 kSelectOk + R"(, {"expect": "\\S+ UID SEARCH HEADER Message-ID .*"}, {"send": "* SEARCH 9 x"},
                    {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await imap_find_by_message_id(s, "INBOX", "<d@x>");
                   if (!r) co_return r.error().text + (r.error().kind == 0 ? " (to retry)" : " (final)");
                   co_return *r ? std::string() : "read as not found";
                 },
                 "imap:parse: SEARCH answer could not be read: a result is not a number (to retry)",
                 kSelectOk + R"(, {"expect": "\\S+ UID SEARCH HEADER Message-ID .*"}, )" + kDone,
                 "imap:parse: no SEARCH answer (to retry)"});
  return out;
}

TEST(UnreadableAnswers, each_command_fails_visibly_and_the_session_stays_in_step) {
  for (const Row& row : rows()) {
    struct Variant {
      std::string what, steps, error;
    };
    std::vector<Variant> variants = {{"an answer passed over", row.steps, row.error}};
    if (!row.missing.empty()) variants.push_back({"no answer of its own", row.missing, row.missing_error});
    for (const Variant& v : variants) {
      SCOPED_TRACE(row.what + ": " + v.what);
      auto server = peers::ScriptedImap::start("[" + kLogin + ", " + v.steps + ", " + kNoop + "]");
      ASSERT_TRUE(server) << server.error();
      peers::AsyncRunner run;
      auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, bounded()));
      ASSERT_TRUE(s) << s.error();
      const std::string got = run(row.call(*s));
      if (v.error.empty()) EXPECT_EQ(got, "");
      else EXPECT_NE(got.find(v.error), std::string::npos) << got;
      auto noop = run(s->client->run(imap::Command("NOOP")));
      EXPECT_TRUE(noop) << "the session is out of step: " << noop.error().description();
    }
  }
}

// Items a flag FETCH asked for that an answer leaves out are not read as empty:
// an answer without FLAGS is no flag answer, and one without X-GM-LABELS has no
// labels to act on (an empty list would take the message out of every label folder).
TEST(UnreadableAnswers, a_flag_answer_without_an_item_it_was_asked_for_says_nothing_of_it) {
  auto server = peers::ScriptedImap::start(R"JSON([{"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"},
      {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1 CONDSTORE X-GM-EXT-1"},
      {"send": "{tag} OK"}, {"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ X-GM-LABELS\\) .*"},
      {"send": "* 1 FETCH (UID 4 FLAGS (\\Seen) MODSEQ (951))"}, {"send": "* 2 FETCH (UID 5 MODSEQ (952))"},
      {"send": "* 3 FETCH (UID 6 FLAGS () MODSEQ (953) X-GM-LABELS ())"}, {"send": "{tag} OK done"}])JSON");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, bounded()));
  ASSERT_TRUE(s) << s.error();
  auto answers = run(fetch_flags(*s, 1, std::nullopt, 900));
  ASSERT_TRUE(answers) << answers.error().description();
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].uid, 4u);
  EXPECT_EQ((*answers)[0].flags, 1u);
  EXPECT_FALSE((*answers)[0].labels.has_value()) << "labels read from an answer that had none";
  EXPECT_EQ((*answers)[1].uid, 6u);
  EXPECT_EQ((*answers)[1].labels, std::vector<std::string>{});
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
