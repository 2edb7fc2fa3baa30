// Body fetches against a scripted server that sends what Dovecot can't be made to on cue: a body
// answer whose flag item can't be read still brings its body (a body fetch takes no flags), and
// each way a fetch can fail reads as its own reason in the reader's answer: offline only when the
// server could not be reached, otherwise what failed, in the fetch's words. A refused EXAMINE is
// the folder's fault in the account's gate, and goes once a later fetch opens the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail/bodies/body_misses.h"
#include "mail/bodies/body_store.h"
#include "mail/bodies/fetch.h"
#include "mail/host/folder_gate.h"
#include "mail/store/reader_view.h"
#include "net/imap/command.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"
#include "support/scripted_steps.h"
#include "util/time.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using namespace test::scripted;

const std::string kRaw =
    "From: Ann <ann@example.org>\r\nSubject: seven\r\nMessage-ID: <seven@example.org>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nThe body of seven\r\n";

// The FETCH answer for UID 7 with `item` before its body.
std::string body_answer(const std::string& item) {
  return "* 5 FETCH (UID 7 " + item + " BODY[] {" + std::to_string(kRaw.size()) + "}\r\n" + kRaw + ")";
}

const std::string kFetch7 = "\\S+ UID FETCH 7 BODY\\.PEEK\\[\\]";

std::vector<Json> examine_inbox() {
  return {expect("\\S+ EXAMINE \"INBOX\""), send("* 8 EXISTS"), send("* OK [UIDVALIDITY 5] ok"),
          send("* OK [UIDNEXT 9] next"), send("{tag} OK [READ-ONLY] done")};
}

// Account "acc" with message 7 of its inbox (flagged, no body yet), and one session on a server.
struct Env {
  Env() {
    fx.account("acc");
    const std::string inbox = fx.mailbox("acc", "INBOX", "inbox");
    id = fx.message({.account = "acc", .thread = "t7", .mailboxes = {inbox}, .subject = "seven", .flags = 2});
    fx.exec("UPDATE message_mailboxes SET uid = 7 WHERE message_id = " + std::to_string(id));
    fx.exec("UPDATE messages SET size = " + std::to_string(kRaw.size()) + " WHERE id = " + std::to_string(id));
  }

  test::MailFixture fx;
  std::int64_t id = 0;
  peers::AsyncRunner run{60s};  // before the session, whose connection it runs
  std::optional<ImapSession> session;
  std::optional<std::string> selected;

  BodySession body() { return BodySession{*session, selected}; }
  ::testing::AssertionResult connect(std::uint16_t port, std::chrono::seconds read_limit = 20s) {
    SessionOptions o = quick_session();
    o.read_timeout = read_limit;
    auto s = run(open_imap_session({"localhost", port}, LoginSecret{LoginKind::Password, "u@x", "pw"}, o));
    if (!s) return ::testing::AssertionFailure() << s.error();
    session.emplace(std::move(*s));
    return ::testing::AssertionSuccess();
  }
  // The reader's way: the batch fetch that stores the body; "" or the error's text.
  std::string batch() {
    auto r = run(fetch_bodies(fx.handle(), {{id, 0}}, body()));
    return r.at(0) ? "" : fetch_error_text(r.at(0).error());
  }
  // Whether the session still answers.
  bool in_step() { return run(run_command(*session, imap::Command("NOOP"))).has_value(); }
};

// The commands the client sent after logging in, without their tags.
std::vector<std::string> commands(const peers::ScriptedImap& server) {
  std::vector<std::string> out;
  for (const std::string& line : server.received()) {
    const std::string command = line.substr(line.find(' ') + 1);
    if (!command.starts_with("LOGIN ") && command != "CAPABILITY") out.push_back(command);
  }
  return out;
}

// The body answer carries an item the reader can't read beside the body: the body is stored and
// shown, the message keeps its stored flags, the source is served, each on one FETCH, and the
// session stays in step.
TEST(BodyAnswerFaults, a_body_answer_with_an_unreadable_flag_item_keeps_its_body) {
  for (const std::string item : {"FLAGS NIL", "MODSEQ (x1)"}) {
    SCOPED_TRACE(item);
    auto server = peers::ScriptedImap::start(script(
        {examine_inbox(),
         {expect(kFetch7), send(body_answer(item)), send("{tag} OK Fetch completed")},
         {expect(kFetch7), send(body_answer(item)), send("{tag} OK Fetch completed")}},
        Condstore::No));
    ASSERT_TRUE(server) << server.error();
    Env env;
    ASSERT_TRUE(env.connect((*server)->port()));

    EXPECT_EQ(env.batch(), "");
    EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(env.id)), "full");
    EXPECT_EQ(env.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(env.id)), 2)
        << "the stored flags changed";
    auto view = build_thread_view(env.fx.store(), "t7", {});
    ASSERT_TRUE(view && *view && (*view)->messages.size() == 1);
    const MessageView& shown = (*view)->messages[0];
    EXPECT_EQ(shown.body_state, "full");
    EXPECT_NE(shown.text.value_or("").find("The body of seven"), std::string::npos) << shown.text.value_or("(none)");

    auto target = load_fetch_target(env.fx.store(), env.id);
    ASSERT_TRUE(target && *target);
    auto source = env.run(fetch_message_bytes(env.body(), **target, FetchSection::full(), 0));
    EXPECT_EQ(source ? *source : fetch_error_text(source.error()), kRaw);

    EXPECT_TRUE(env.in_step());
    EXPECT_EQ(commands(**server), (std::vector<std::string>{"EXAMINE \"INBOX\"", "UID FETCH 7 BODY.PEEK[]",
                                                            "UID FETCH 7 BODY.PEEK[]", "NOOP"}));
  }
}

// Each way a body fetch fails, and the reason the reader's answer gives for it: offline only when
// the server could not be reached (the connection lost before the folder opened); the server's
// refusal, and a fetch that ended a session that had just answered (the message's doing), as not
// sent; anything else from a server that was reached as failed, in the fetch's words. The fetch is
// sent once, and a session the server still talks on stays in step.
TEST(BodyAnswerFaults, a_failed_fetch_says_offline_only_when_the_server_could_not_be_reached) {
  struct Row {
    const char* what;
    std::vector<Json> examine;  // the EXAMINE and its answer
    std::vector<Json> fetch;    // then the fetch and its answer
    std::string reason;
    std::string words;
    bool talks = true;  // the server still talks on the session afterwards
    std::chrono::seconds read_limit = 20s;
  };
  const Json asked_examine = examine_inbox().front();
  const Json lost = Json{{"close", true}};
  const Row rows[] = {
      {"the connection is lost during the fetch", examine_inbox(), {expect(kFetch7), lost},
       "not_sent", "not sent by the server: its fetch ended the session (INBOX: imap:connection lost)", false},
      {"the connection is lost at the EXAMINE", {asked_examine, lost}, {},
       "offline", "unavailable offline: imap:connection lost", false},
      // The server stops answering: the client's read limit passes (a short one, so the test is quick).
      {"no answer within the read limit", examine_inbox(), {expect(kFetch7)},
       "not_sent", "not sent by the server: its fetch ended the session (INBOX: imap:io: timed out)", false, 3s},
      {"the fetch refused (NO)", examine_inbox(), {expect(kFetch7), send("{tag} NO [UNAVAILABLE] Try later")},
       "not_sent", "not sent by the server: imap:no response: [UNAVAILABLE] Try later"},
      {"the fetch refused as BAD", examine_inbox(), {expect(kFetch7), send("{tag} BAD Error in IMAP command")},
       "failed", "fetch failed: imap:bad response: Error in IMAP command"},
      {"the EXAMINE refused as BAD", {asked_examine, send("{tag} BAD Unknown mailbox syntax")}, {},
       "failed", "fetch failed: imap:bad response: Unknown mailbox syntax"},
      {"an answer whose UID can't be read", examine_inbox(),
       {expect(kFetch7), send("* 5 FETCH (UID x7 BODY[] {3}\r\nabc)"), send("{tag} OK done")},
       "failed", "fetch failed: imap:parse: UID is not a 32-bit number"},
      // Another message's body under this UID as well as its own: it is neither's.
      {"an answer naming two UIDs", examine_inbox(),
       {expect(kFetch7), send("* 5 FETCH (UID 8 BODY[] {3}\r\nabc UID 7)"), send("{tag} OK done")},
       "failed", "fetch failed: imap:parse: FETCH answer names two UIDs"},
      {"an answer that is no FETCH list", examine_inbox(),
       {expect(kFetch7), send("* 5 FETCH UID 7"), send("{tag} OK done")},
       "failed", "fetch failed: imap:parse: FETCH data is not one list"},
      // Another message's unreadable flag update says nothing of this one: the server didn't send it.
      {"another message's unreadable flag update, and nothing for the message", examine_inbox(),
       {expect(kFetch7), send("* 2 FETCH (UID 3 FLAGS NIL)"), send("{tag} OK done"),
        expect("\\S+ UID SEARCH UID 7"), send("* SEARCH 7"), send("{tag} OK done")},
       "not_sent", "not sent by the server: uid 7 not on server"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto server = peers::ScriptedImap::start(
        script({row.examine, row.fetch}, Condstore::No, row.talks ? InStepNoop::Yes : InStepNoop::No));
    ASSERT_TRUE(server) << server.error();
    Env env;
    ASSERT_TRUE(env.connect((*server)->port(), row.read_limit));

    const std::string error = env.batch();
    const BodyMiss miss = body_miss_of(error);
    EXPECT_EQ(body_miss_text(miss.reason), row.reason) << error;
    EXPECT_EQ(miss.words, row.words);
    EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(env.id)), "none");
    if (row.talks) EXPECT_TRUE(env.in_step());
    int fetches = 0;
    for (const std::string& c : commands(**server)) fetches += c.starts_with("UID FETCH ");
    EXPECT_LE(fetches, 1) << "the fetch was sent again";
  }
}

// The account's gate records the refused EXAMINE: the folder shows it and waits out its delay. Once
// that has passed, a fetch whose EXAMINE answers ends the fault, so the folder no longer shows it
// and the account's row no longer keeps it (a restart would bring it back).
TEST(BodyAnswerFaults, a_fetch_that_opens_the_folder_again_ends_its_refusal) {
  const std::vector<Json> refused = {expect("\\S+ EXAMINE \"INBOX\""), send("{tag} NO [UNAVAILABLE] Mailbox is locked")};
  std::vector<Json> opened = examine_inbox();
  for (const Json& step : {expect(kFetch7), send(body_answer("FLAGS (\\Seen)")), send("{tag} OK done")})
    opened.push_back(step);
  auto server = peers::ScriptedImap::start(script({refused, opened}, Condstore::No));
  ASSERT_TRUE(server) << server.error();
  Env env;
  ASSERT_TRUE(env.connect((*server)->port()));
  AccountContext account;
  account.account_id = "acc";
  account.store = env.fx.handle();
  account.folder_retry.first = 1ms;
  env.session->gate = make_folder_gate(account);
  const auto fault = [&] { return folder_last_error(*account.folder_faults, "acc|INBOX"); };
  const auto kept = [&] { return env.fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'folder_faults:acc'"); };

  EXPECT_EQ(env.batch(), "not sent by the server: imap:no response: [UNAVAILABLE] Mailbox is locked");
  EXPECT_EQ(fault(), std::optional<std::string>("EXAMINE refused: [UNAVAILABLE] Mailbox is locked"));
  EXPECT_EQ(kept(), 1);
  // The delay of a millisecond passes.
  const std::int64_t refused_at = now_ms();
  while (now_ms() <= refused_at + 1) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(env.batch(), "");
  EXPECT_EQ(env.fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(env.id)), "full");
  EXPECT_EQ(fault(), std::nullopt) << "the refusal outlived the folder's opening";
  EXPECT_EQ(kept(), 0);
  EXPECT_TRUE(env.in_step());
  EXPECT_EQ(commands(**server), (std::vector<std::string>{"EXAMINE \"INBOX\"", "EXAMINE \"INBOX\"",
                                                          "UID FETCH 7 BODY.PEEK[]", "NOOP"}));
}

}  // namespace
}  // namespace tevra
