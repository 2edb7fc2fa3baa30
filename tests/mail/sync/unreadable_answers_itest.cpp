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
#include "support/scripted_steps.h"
#include "support/folder_open.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t kLine = 4096;  // the line bound of these sessions

SessionOptions bounded() {
  SessionOptions o = test::scripted::quick_session();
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

// The header fetch of chunk 4, 5 and 9, which must answer `expected`: "answered <UIDs>; withheld
// <UIDs>", and when any FETCH was no answer, "; updates <UID>=<flags> ..." in arrival order.
Call header_chunk_gives(std::string expected) {
  return [expected](ImapSession& s) -> asio::awaitable<std::string> {
    std::vector<std::uint32_t> answered;
    const std::function<void(FetchedHeader&&)> take = [&answered](FetchedHeader&& h) { answered.push_back(h.uid); };
    auto r = co_await fetch_headers_each(s, chunk_uids(), take);
    if (!r) co_return imap_error_text(r.error()) + (r.error().kind == imap::ImapError::Kind::no ? " (refused)" : "");
    std::string got = "answered " + uid_set(answered) + "; withheld " + uid_set(r->withheld);
    if (!r->flag_updates.empty()) got += "; updates";
    for (const FlagUpdate& u : r->flag_updates) got += " " + std::to_string(u.uid) + "=" + std::to_string(u.flags);
    co_return got == expected ? std::string() : got;
  };
}

// A header answer of message `uid` (sequence number `seq`) carrying the header asked for.
std::string header_answer(int seq, std::uint32_t uid, const std::string& flags = "") {
  return R"({"send": "* )" + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         R"J() BODY[HEADER] \"Subject: m\")"})J";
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

// The flag fetch from UID 1 (changed since `since`, when given), which must answer `expected`:
// "answered <UIDs>; unreadable <UIDs>", and "+<n>" for those tied to no UID.
Call flags_give(std::optional<std::uint64_t> since, std::string expected) {
  return [since, expected](ImapSession& s) -> asio::awaitable<std::string> {
    auto r = co_await fetch_flags(s, 1, std::nullopt, since);
    if (!r) co_return imap_error_text(r.error());
    std::vector<std::uint32_t> answered;
    for (const FetchedFlags& f : r->answers) answered.push_back(f.uid);
    std::string got = "answered " + uid_set(answered) + "; unreadable " + uid_set(r->unreadable_uids);
    if (r->unreadable_unknown > 0) got += "+" + std::to_string(r->unreadable_unknown);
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
  // A flag answer that can't be read came whole: it costs its own message, never the fetch.
  out.push_back({"FETCH of flags with one answer over the line bound",
                 R"J({"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 1 FLAGS ())"},
                    )J" + too_long("* 2 FETCH (UID 2 FLAGS (", ")") + R"(, {"send": "{tag} OK done"})",
                 flags_give(std::nullopt, "answered 1; unreadable +1"), ""});
  out.push_back({"FETCH of flags changed since a MODSEQ, one answered FLAGS NIL and one MODSEQ (x1)",
                 R"J({"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE 900\\)"},
                    {"send": "* 1 FETCH (UID 4 FLAGS (\\Seen) MODSEQ (951))"}, {"send": "* 2 FETCH (UID 5 FLAGS NIL MODSEQ (952))"},
                    {"send": "* 3 FETCH (UID 6 FLAGS () MODSEQ (x1))"}, {"send": "* 4 FETCH (UID 9 FLAGS () MODSEQ (954))"}, )J" +
                     kDone,
                 flags_give(900, "answered 4,9; unreadable 5:6"), ""});
  out.push_back({"FETCH of flags changed since a MODSEQ, answered with none (nothing changed)",
                 R"J({"expect": "\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE 900\\)"},
                    {"send": "* 1 FETCH (UID 4 MODSEQ (950))"}, )J" + kDone,
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   auto r = co_await fetch_flags(s, 1, std::nullopt, 900);
                   if (!r) co_return imap_error_text(r.error());
                   co_return r->answers.empty() && r->complete() ? std::string() : "a FETCH without FLAGS read as flags";
                 },
                 ""});
  // A header FETCH that leaves messages unanswered costs only those messages: they are asked for
  // once more, and those still unanswered are answered as withheld, never as a failed fetch.
  const std::string fetch_chunk = R"J({"expect": "\\S+ UID FETCH 4:5,9 \\(.*"})J";
  const std::string fetch_again_4 = R"J({"expect": "\\S+ UID FETCH 4 \\(.*"})J";
  out.push_back({"the header FETCH of a chunk answered but for UID 5",
                 fetch_chunk + ", " + header_answer(1, 4) + ", " + header_answer(2, 9) + ", " + kDone +
                     R"J(, {"expect": "\\S+ UID FETCH 5 \\(.*"}, )J" + kDone,
                 header_chunk_gives("answered 4,9; withheld 5"), ""});
  out.push_back({"the header FETCH of a chunk answered but for UID 5, ended by NO",
                 fetch_chunk + ", " + header_answer(1, 4) + ", " + header_answer(2, 9) +
                     R"J(, {"send": "{tag} NO Some messages could not be FETCHed"},
                    {"expect": "\\S+ UID FETCH 5 \\(.*"}, )J" + header_answer(1, 5) + ", " + kDone,
                 header_chunk_gives("answered 4:5,9; withheld "), ""});
  // Only an answer to what was asked is one: a flag change another client made (legal at any
  // time), a UID not asked for, or a second answer of one UID is a flag update, never a message.
  out.push_back({"the header FETCH of a chunk beside flag changes of a held message and of UID 4",
                 fetch_chunk + R"J(, {"send": "* 1 FETCH (UID 1 FLAGS (\\Seen))"},
                    {"send": "* 4 FETCH (UID 4 FLAGS (\\Flagged))"}, )J" + header_answer(4, 4) + ", " +
                     header_answer(5, 5) + R"J(, {"send": "* 4 FETCH (UID 4 FLAGS (\\Seen \\Flagged))"}, )J" +
                     header_answer(9, 9) + ", " + kDone,
                 header_chunk_gives("answered 4:5,9; withheld ; updates 1=1 4=3"), ""});
  out.push_back({"the header FETCH of a chunk whose answer of UID 4 names UID 101",
                 fetch_chunk + ", " + header_answer(1, 101, "\\\\Seen") + ", " + header_answer(2, 5) + ", " +
                     header_answer(3, 9) + ", " + kDone + ", " + fetch_again_4 + ", " + header_answer(1, 4) + ", " + kDone,
                 header_chunk_gives("answered 4:5,9; withheld ; updates 101=1"), ""});
  out.push_back({"the header FETCH of a chunk whose UID 4 is answered with its flags alone, twice",
                 fetch_chunk + R"J(, {"send": "* 1 FETCH (UID 4 FLAGS (\\Seen))"}, )J" + header_answer(2, 5) + ", " +
                     header_answer(3, 9) + ", " + kDone + ", " + fetch_again_4 +
                     R"J(, {"send": "* 1 FETCH (UID 4 FLAGS (\\Seen) MODSEQ (7))"}, )J" + kDone,
                 header_chunk_gives("answered 5,9; withheld 4; updates 4=1 4=1"), ""});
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
  // One left out resumes the next pass at it; when the pass began at it (the slice from 4 here),
  // the sweep moves past the slice instead, so one message can't hold it for good (the folder is
  // one slice, so it begins again from the start).
  out.push_back({"the flag sweep with one answer over the line bound",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 4 FLAGS ())"},
                    )J" + too_long("* 2 FETCH (UID 5 FLAGS (", ")") + ", " + kDone,
                 sweep_gives("answered 4; resumes at 5"), ""});
  out.push_back({"the flag sweep with UID 5 answered FLAGS NIL",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 4 FLAGS ())"},
                    {"send": "* 2 FETCH (UID 5 FLAGS NIL)"}, {"send": "* 3 FETCH (UID 9 FLAGS ())"}, )J" + kDone,
                 sweep_gives("answered 4,9; resumes at 5"), ""});
  out.push_back({"the flag sweep with UID 4, where it began, answered MODSEQ (x1)",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "* 1 FETCH (UID 4 FLAGS () MODSEQ (x1))"},
                    {"send": "* 2 FETCH (UID 5 FLAGS ())"}, {"send": "* 3 FETCH (UID 9 FLAGS ())"}, )J" + kDone,
                 sweep_gives("answered 5,9; resumes at 0"), ""});
  out.push_back({"the flag sweep answered with no FETCH at all",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, )J" + kDone,
                 sweep_gives("answered ; resumes at 0"), ""});
  out.push_back({"the flag sweep refused with NO",
                 R"J({"expect": "\\S+ UID FETCH 4:9 \\(UID FLAGS MODSEQ\\)"}, {"send": "{tag} NO [UNAVAILABLE] Try later"})J",
                 sweep_gives("-"), "imap:no response: [UNAVAILABLE] Try later (the folder's; resumes at 4)"});
  out.push_back({"the Message-ID search of a stored draft, whose answer does not read",
                 kSelectOk + R"(, {"expect": "\\S+ UID SEARCH HEADER Message-ID .*"}, {"send": "* SEARCH 9 x"},
                    {"send": "{tag} OK done"})",
                 [](ImapSession& s) -> asio::awaitable<std::string> {
                   // Named: g++ 12 destroys a temporary inside a co_await twice.
                   const FolderRef folder_ref{{}, "INBOX"};
                   auto r = co_await imap_find_by_message_id(s, folder_ref, FolderWork::sent_copy, "<d@x>");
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
      auto noop = run(run_command(*s, imap::Command("NOOP")));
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
  auto fetched = run(fetch_flags(*s, 1, std::nullopt, 900));
  ASSERT_TRUE(fetched) << fetched.error().description();
  const auto* answers = &fetched->answers;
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

// STATUS names its folder, which need not be the one selected: the "[mail]" line of an answer
// that can't be read names the folder asked, and the fault is that folder's (the stream is in step).
TEST(UnreadableAnswers, an_unreadable_status_answer_is_told_of_the_folder_asked) {
  const std::string answers[] = {R"J({"send": "* STATUS Work (MESSAGES x)"})J",
                                 too_long("* STATUS Work (MESSAGES 3 X-", " 1)")};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 40));
    auto server = peers::ScriptedImap::start("[" + kLogin + ", " + kSelectOk +
                                             R"(, {"expect": "\\S+ STATUS \"Work\" .*"}, )" + answer + ", " +
                                             kDone + ", " + kNoop + "]");
    ASSERT_TRUE(server) << server.error();
    peers::AsyncRunner run;
    auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, bounded()));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(run(select_mailbox(*s, "INBOX")));
    ::testing::internal::CaptureStderr();
    auto r = run(folder_status(*s, {{}, "Work"}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<SyncErrorFolder>(folder_shut_error("STATUS", r.error())))
        << folder_shut_text(r.error());
    EXPECT_NE(logged.find("[mail] Work: STATUS: STATUS answer could not be read: "), std::string::npos) << logged;
    EXPECT_EQ(logged.find("INBOX"), std::string::npos) << logged;
    EXPECT_TRUE(run(run_command(*s, imap::Command("NOOP")))) << "the session is out of step";
  }
}

}  // namespace
}  // namespace tevra
