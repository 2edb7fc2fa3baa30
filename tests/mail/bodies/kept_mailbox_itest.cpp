// Body fetches on a session that keeps its mailbox open from an earlier fetch or from the sync:
// a server answers a FETCH only from what that session has seen, so mail that arrived since is
// announced to the session before it is fetched, and a message without an answer is called gone
// only after a fresh look. Against Dovecot, and against a scripted server for answers Dovecot
// doesn't give on cue (nothing for a message the session has seen, then the message or its expunge).
#include <gtest/gtest.h>

#include <functional>

#include "mail/bodies/body_store.h"
#include "mail/bodies/fetch.h"
#include "mail/sync/imap_select.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"
#include "util/json.h"
#include "support/folder_open.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string mail(const std::string& id) {
  return "From: Ann <ann@example.org>\r\nSubject: mail " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe body of " + id + "\r\n";
}

// A store with account "acc" and its inbox, and one session on a server.
struct Env {
  Env() {
    fx.account("acc");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
  }

  test::MailFixture fx;
  std::string inbox;
  peers::AsyncRunner run{60s};  // before the session, whose connection it runs
  std::optional<ImapSession> session;
  std::optional<std::string> selected;

  BodySession body() { return BodySession{*session, selected}; }
  ::testing::AssertionResult connect(std::uint16_t port, const std::string& user, const std::string& password) {
    SessionOptions o;
    o.connect_timeout = 10s;
    o.read_timeout = 30s;
    o.write_timeout = 30s;
    auto s = run(open_imap_session({"localhost", port}, LoginSecret{LoginKind::Password, user, password}, o));
    if (!s) return ::testing::AssertionFailure() << s.error();
    session.emplace(std::move(*s));
    return ::testing::AssertionSuccess();
  }
  std::int64_t message(std::uint32_t uid, const std::string& raw) {
    const auto id = fx.message({.account = "acc", .thread = "t" + std::to_string(uid), .mailboxes = {inbox}});
    fx.exec("UPDATE message_mailboxes SET uid = " + std::to_string(uid) + " WHERE message_id = " + std::to_string(id));
    fx.exec("UPDATE messages SET size = " + std::to_string(raw.size()) + " WHERE id = " + std::to_string(id));
    return id;
  }
  std::string body_state(std::int64_t id) {
    return fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(id));
  }
  // One body by the batch fetch (the prefetch's and the thread opening's way): "ok" or the error.
  std::string batch(std::int64_t id) {
    auto r = run(fetch_bodies(fx.handle(), {{id, 0}}, body()));
    return r.at(0) ? "ok" : fetch_error_text(r.at(0).error());
  }
  // The whole message by the single fetch (the attachment's and the raw message's way): "ok" or the error.
  std::string single(std::int64_t id, const std::string& raw) {
    auto target = load_fetch_target(fx.store(), id);
    if (!target || !*target) return "no target";
    auto r = run(fetch_message_bytes(body(), **target, FetchSection::full(), 0));
    if (!r) return fetch_error_text(r.error());
    return *r == raw ? "ok" : "other bytes";
  }
};

enum class Asked { Batch, Single };

std::string fetch(Env& env, Asked asked, std::int64_t id, const std::string& raw) {
  return asked == Asked::Batch ? env.batch(id) : env.single(id, raw);
}

// Mail delivered after the session opened the inbox, whether a body fetch opened it (the pooled
// session of thread openings) or the sync's SELECT did (the account's own session, which the
// prefetch uses), is fetched on the first try, by the batch and by the single fetch.
TEST(KeptMailboxDovecot, mail_that_arrived_since_the_mailbox_was_opened_is_fetched_on_the_first_try) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env;
  std::uint32_t uid = 0;
  for (const bool by_sync : {false, true}) {
    for (const Asked asked : {Asked::Batch, Asked::Single}) {
      SCOPED_TRACE(std::string(by_sync ? "opened by the sync" : "opened by a body fetch") +
                   (asked == Asked::Batch ? ", batch" : ", single"));
      const std::string before = mail("before" + std::to_string(uid + 1));
      ASSERT_TRUE((*dv)->save("INBOX", before));
      const auto before_id = env.message(++uid, before);
      ASSERT_TRUE(env.connect((*dv)->port(), (*dv)->user, (*dv)->password));
      if (by_sync) {
        ASSERT_TRUE(env.run(select_mailbox(*env.session, "INBOX")));
        env.selected = env.session->selected;
      } else {
        env.selected.reset();
        ASSERT_EQ(env.batch(before_id), "ok");
      }
      ASSERT_EQ(env.selected, "INBOX");

      const std::string later = mail("later" + std::to_string(uid + 1));
      ASSERT_TRUE((*dv)->save("INBOX", later));
      const auto later_id = env.message(++uid, later);
      EXPECT_EQ(fetch(env, asked, later_id, later), "ok");
      if (asked == Asked::Batch) {
        EXPECT_EQ(env.body_state(later_id), "full");
      }
      EXPECT_EQ(env.selected, "INBOX") << "fetched from the inbox kept open";
    }
  }
}

// A message removed on the server after the session last looked is said to be gone from it, and
// the message asked for with it is stored all the same.
TEST(KeptMailboxDovecot, a_message_removed_since_the_last_look_is_gone_and_costs_only_itself) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  Env env;
  const std::string first = mail("first"), removed = mail("removed"), kept = mail("kept");
  ASSERT_TRUE((*dv)->add_messages("INBOX", {first, removed, kept}));
  const auto first_id = env.message(1, first);
  const auto removed_id = env.message(2, removed);
  const auto kept_id = env.message(3, kept);
  ASSERT_TRUE(env.connect((*dv)->port(), (*dv)->user, (*dv)->password));
  ASSERT_EQ(env.batch(first_id), "ok");
  ASSERT_TRUE((*dv)->doveadm({"expunge", "-u", (*dv)->user, "mailbox", "INBOX", "uid", "2"}));

  auto results = env.run(fetch_bodies(env.fx.handle(), {{removed_id, 0}, {kept_id, 0}}, env.body()));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0]);
  EXPECT_TRUE(fetch_error_text(results[0].error()).starts_with("gone from the server: "))
      << fetch_error_text(results[0].error());
  EXPECT_TRUE(results[1]) << fetch_error_text(results[1].error());
  EXPECT_EQ(env.body_state(removed_id), "none");
  EXPECT_EQ(env.body_state(kept_id), "full");
  EXPECT_TRUE(env.single(removed_id, removed).starts_with("gone from the server: "));
}

// The scripted server: its steps, from a list of objects.
Json steps() { return Json::array(); }
void send(Json& s, const std::string& line) { s.push_back({{"send", line}}); }
void expect(Json& s, const std::string& pattern) { s.push_back({{"expect", pattern}}); }
// A command the session sends and the server's answer lines to it, its tagged completion last.
void answer(Json& s, const std::string& command, const std::vector<std::string>& lines) {
  expect(s, "\\S+ " + command);
  for (const auto& l : lines) send(s, l);
}
// The FETCH answer carrying the whole message.
std::string with_body(std::uint32_t seq, std::uint32_t uid, const std::string& raw) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(raw.size()) +
         "}\r\n" + raw + ")";
}

const std::string kFetch7 = "UID FETCH 7 BODY\\.PEEK\\[\\]";

struct Row {
  const char* what;
  bool kept;                   // the inbox opened by an earlier fetch (UIDNEXT 9), else by this one
  std::uint32_t uid;           // the message asked for
  std::function<void(Json&)> server;  // the server's part after the inbox is open
  std::string result;          // "ok" or the error text
  std::vector<std::string> sent;  // the commands after the inbox was opened, without their tags
  bool quiet = false;             // the connection has answered nothing for a minute
};

std::vector<Row> rows() {
  const std::string raw7 = mail("seven"), raw12 = mail("twelve");
  return {
      {"nothing for a message the session has seen, then the message after a look", true, 7,
       [=](Json& s) {
         answer(s, kFetch7, {"{tag} OK Fetch completed"});
         answer(s, "NOOP", {"* 8 EXISTS", "{tag} OK NOOP completed"});
         answer(s, kFetch7, {with_body(7, 7, raw7), "{tag} OK Fetch completed"});
       },
       "ok", {"UID FETCH 7 BODY.PEEK[]", "NOOP", "UID FETCH 7 BODY.PEEK[]"}},
      // Another client's flag change of the message is no answer to the fetch: it is still asked for.
      {"only a flag change of a message the session has seen, then the message after a look", true, 7,
       [=](Json& s) {
         answer(s, kFetch7, {"* 5 FETCH (UID 7 FLAGS (\\Seen))", "{tag} OK Fetch completed"});
         answer(s, "NOOP", {"{tag} OK NOOP completed"});
         answer(s, kFetch7, {"* 5 FETCH (UID 7 FLAGS (\\Seen))", with_body(7, 7, raw7), "{tag} OK Fetch completed"});
       },
       "ok", {"UID FETCH 7 BODY.PEEK[]", "NOOP", "UID FETCH 7 BODY.PEEK[]"}},
      {"nothing for a message the session has seen, then its expunge after a look", true, 7,
       [](Json& s) {
         answer(s, kFetch7, {"{tag} OK Fetch completed"});
         answer(s, "NOOP", {"* 5 EXPUNGE", "{tag} OK NOOP completed"});
         answer(s, kFetch7, {"{tag} OK Fetch completed"});
         answer(s, "UID SEARCH UID 7", {"* SEARCH", "{tag} OK Search completed"});
       },
       "gone from the server: uid 7 not on server",
       {"UID FETCH 7 BODY.PEEK[]", "NOOP", "UID FETCH 7 BODY.PEEK[]", "UID SEARCH UID 7"}},
      {"refused for a message the session has seen, then again after a look", true, 7,
       [](Json& s) {
         answer(s, kFetch7, {"{tag} NO [EXPUNGEISSUED] Some of the requested messages no longer exist"});
         answer(s, "NOOP", {"{tag} OK NOOP completed"});
         answer(s, kFetch7, {"{tag} NO [EXPUNGEISSUED] Some of the requested messages no longer exist"});
       },
       "not sent by the server: imap:no response: [EXPUNGEISSUED] Some of the requested messages no longer exist",
       {"UID FETCH 7 BODY.PEEK[]", "NOOP", "UID FETCH 7 BODY.PEEK[]"}},
      {"a message above what the session has seen: a look first", true, 12,
       [=](Json& s) {
         answer(s, "NOOP", {"* 9 EXISTS", "{tag} OK NOOP completed"});
         answer(s, "UID FETCH 12 BODY\\.PEEK\\[\\]", {with_body(9, 12, raw12), "{tag} OK Fetch completed"});
       },
       "ok", {"NOOP", "UID FETCH 12 BODY.PEEK[]"}},
      // The door looks at a quiet connection before the folder's command: that look is the only one.
      {"a message above what the session has seen, on a quiet connection", true, 12,
       [=](Json& s) {
         answer(s, "NOOP", {"* 9 EXISTS", "{tag} OK NOOP completed"});
         answer(s, "UID FETCH 12 BODY\\.PEEK\\[\\]", {with_body(9, 12, raw12), "{tag} OK Fetch completed"});
       },
       "ok", {"NOOP", "UID FETCH 12 BODY.PEEK[]"}, true},
      {"nothing just after the EXAMINE for a message the mailbox lists: not sent, without another look", false, 7,
       [](Json& s) {
         answer(s, kFetch7, {"{tag} OK Fetch completed"});
         answer(s, "UID SEARCH UID 7", {"* SEARCH 7", "{tag} OK Search completed"});
       },
       "not sent by the server: uid 7 not on server", {"UID FETCH 7 BODY.PEEK[]", "UID SEARCH UID 7"}},
      {"nothing just after the EXAMINE for a message the mailbox no longer lists: gone", false, 7,
       [](Json& s) {
         answer(s, kFetch7, {"{tag} OK Fetch completed"});
         answer(s, "UID SEARCH UID 7", {"* SEARCH", "{tag} OK Search completed"});
       },
       "gone from the server: uid 7 not on server", {"UID FETCH 7 BODY.PEEK[]", "UID SEARCH UID 7"}},
      {"nothing just after the EXAMINE, and the search refused: not sent", false, 7,
       [](Json& s) {
         answer(s, kFetch7, {"{tag} OK Fetch completed"});
         answer(s, "UID SEARCH UID 7", {"{tag} NO Search refused"});
       },
       "not sent by the server: uid 7 not on server", {"UID FETCH 7 BODY.PEEK[]", "UID SEARCH UID 7"}},
  };
}

TEST(KeptMailboxScripted, a_message_without_an_answer_is_asked_for_once_more_after_a_fresh_look) {
  const std::string raw3 = mail("three");
  for (const Row& row : rows()) {
    for (const Asked asked : {Asked::Batch, Asked::Single}) {
      SCOPED_TRACE(std::string(row.what) + (asked == Asked::Batch ? ", batch" : ", single"));
      Json s = steps();
      send(s, "* OK ready");
      answer(s, "LOGIN .*", {"{tag} OK Logged in"});
      answer(s, "CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK done"});
      answer(s, "EXAMINE \"INBOX\"", {"* 4 EXISTS", "* OK [UIDVALIDITY 5] ok", "* OK [UIDNEXT 9] next",
                                      "{tag} OK [READ-ONLY] done"});
      if (row.kept) answer(s, "UID FETCH 3 BODY\\.PEEK\\[\\]", {with_body(3, 3, raw3), "{tag} OK Fetch completed"});
      row.server(s);
      auto server = peers::ScriptedImap::start(s.dump());
      ASSERT_TRUE(server) << server.error();
      Env env;
      const auto three = env.message(3, raw3);
      const std::string raw = row.uid == 7 ? mail("seven") : mail("twelve");
      const auto asked_id = env.message(row.uid, raw);
      ASSERT_TRUE(env.connect((*server)->port(), "u@x", "pw"));
      if (row.kept) {
        ASSERT_EQ(env.batch(three), "ok");
      }
      if (row.quiet) env.session->last_answer = std::chrono::steady_clock::now() - std::chrono::minutes(1);
      EXPECT_EQ(fetch(env, asked, asked_id, raw), row.result);

      std::vector<std::string> sent;
      bool open = false;
      for (const std::string& line : (*server)->received()) {
        const std::string command = line.substr(line.find(' ') + 1);
        if (open) sent.push_back(command);
        open = open || command.starts_with(row.kept ? "UID FETCH 3 " : "EXAMINE ");
      }
      EXPECT_EQ(sent, row.sent);
    }
  }
}

}  // namespace
}  // namespace tevra
