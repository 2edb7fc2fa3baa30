// The window search weighed against the folder's own count, through a folder's sync pass against a
// scripted server (Dovecot can't be made to answer a search for every message with none while it
// counts some). An empty answer that the count contradicts forgets nothing: the search is set aside
// with words that say so, the pass lists what is new by UID instead, and once the server answers
// whole nothing stored is fetched again.
// An empty answer nothing contradicts (an empty folder, messages expunged meanwhile, a window with
// a date that holds none of the stored messages) is taken at its word. An empty answer to the
// search of a history window is weighed against the stored messages within that window, by one
// fetch of their UIDs (a server whose searches fail answers another search empty as well).
#include <gtest/gtest.h>

#include "mail/host/folder_gate.h"

#include <optional>
#include <variant>

#include "mail/host/ondemand.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/scripted_inbox.h"

namespace tevra {
namespace {

using namespace test::scripted;

const Json kDone = send("{tag} OK done");

// Account "acc" whose inbox holds messages 1 to 10, each with its downloaded body, synced up to
// UIDNEXT 11 and HIGHESTMODSEQ 9.
struct TenHeld : test::ScriptedInbox {
  std::vector<std::int64_t> ids;

  TenHeld() {
    fx.exec("UPDATE mailboxes SET uidvalidity = 5, uidnext = 11, highestmodseq = 9, floor_uid = 1, "
            "backfill_state = 'done' WHERE id = 'acc|INBOX'");
    for (std::uint32_t uid = 1; uid <= 10; ++uid) {
      const std::int64_t id = fx.message({.account = "acc", .thread = "t" + n(uid), .mailboxes = {},
                                          .subject = "Held " + n(uid), .body_state = "full",
                                          .message_id = "held" + n(uid) + "@x"});
      fx.body(id, "Body of " + n(uid));
      fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('acc|INBOX', " + n(uid) + ", " +
              std::to_string(id) + ")");
      fx.rebuild("t" + n(uid));
      ids.push_back(id);
    }
  }
  // A pass over the inbox, its error kept whole.
  SyncResult<SyncChanges> pass() { return run(sync_mailbox(*session, ctx, inbox, std::nullopt, {})); }
  std::int64_t listed() { return fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'"); }
  std::int64_t shown() { return fx.scalar("SELECT COUNT(*) FROM thread_views WHERE mailbox_id = 'acc|INBOX'"); }
  // The seeded messages still stored as they were, each with its body.
  std::int64_t kept_with_bodies() {
    return fx.scalar("SELECT COUNT(*) FROM messages m JOIN bodies b ON b.message_id = m.id WHERE m.id <= " +
                     std::to_string(ids.back()) + " AND m.body_state = 'full' AND b.text = 'Body of ' || substr("
                     "m.subject, 6)");
  }
  std::int64_t uidnext() { return fx.scalar("SELECT uidnext FROM mailboxes WHERE id = 'acc|INBOX'"); }
};

// As the account task does: the session's folders open through the account's gate.
AccountContext gate_on(TenHeld& w, std::optional<std::int64_t> since_ms = std::nullopt) {
  AccountContext account;
  account.account_id = "acc";
  account.store = w.fx.handle();
  account.since_ms = since_ms;
  w.session->gate = make_folder_gate(account);
  return account;
}

// The search set aside meanwhile may be tried again, as once its delay has passed.
void search_due(const AccountContext& account) {
  auto book = account.folder_faults->lock_ignoring_poison();
  for (auto& [key, fault] : book->steps) fault.next_try_ms = 0;
}

// The new mail a pass whose search failed lists by UID: the server answers with its last message.
std::vector<Json> listed_from(std::uint32_t uidnext, std::uint32_t last) {
  return {expect("\\S+ UID FETCH " + n(uidnext) + ":\\* \\(UID\\)"),
          send("* " + n(last) + " FETCH (UID " + n(last) + ")"), send("{tag} OK done")};
}

// `times` lines of `line`, then `then`.
std::vector<Json> repeated(const std::string& line, int times, const std::vector<Json>& then = {}) {
  std::vector<Json> out(static_cast<std::size_t>(times), send(line));
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

TEST(SearchCount, an_empty_answer_the_folders_count_contradicts_forgets_nothing) {
  struct Case {
    std::string what;
    std::optional<std::int64_t> since_ms;  // the history window; none: every message
    std::uint32_t exists;                  // the SELECT's count
    std::vector<Json> answer;              // what the server sends to the search before its OK
    std::string fault;                     // the folder's words, "" when the answer is taken
  };
  const std::string contradicts = "the search for every message listed none, which contradicts the folder's count of ";
  const std::vector<Case> cases = {
      {"SELECT counts 11 and the search lists none", std::nullopt, 11, {send("* SEARCH")}, contradicts + "11 messages"},
      {"the same answer as ESEARCH", std::nullopt, 11, {send("* ESEARCH (TAG \"{tag}\") UID")},
       contradicts + "11 messages"},
      {"a message arrives as the search answers", std::nullopt, 10, {send("* 11 EXISTS"), send("* SEARCH")},
       contradicts + "10 messages"},
      {"all but one expunged meanwhile", std::nullopt, 10, repeated("* 1 EXPUNGE", 9, {send("* SEARCH")}),
       contradicts + "1 message"},
      {"an empty folder", std::nullopt, 0, {send("* SEARCH")}, ""},
      {"every message expunged before the answer", std::nullopt, 10, repeated("* 1 EXPUNGE", 10, {send("* SEARCH")}),
       ""},
      {"every message expunged after the answer", std::nullopt, 10,
       [] {
         std::vector<Json> after = {send("* SEARCH")};
         const std::vector<Json> gone = repeated("* 1 EXPUNGE", 10);
         after.insert(after.end(), gone.begin(), gone.end());
         return after;
       }(),
       ""},
      {"a window with a date that holds no mail", 1'709'596'800'000, 11, {send("* SEARCH")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TenHeld w;
    w.ctx.since_ms = c.since_ms;
    std::vector<Json> search = {expect(c.since_ms ? "\\S+ UID SEARCH SINCE 05-Mar-2024" : "\\S+ UID SEARCH ALL")};
    search.insert(search.end(), c.answer.begin(), c.answer.end());
    search.push_back(kDone);
    std::vector<std::vector<Json>> steps = {select_steps({.exists = c.exists, .uidnext = 11}), search};
    if (!c.fault.empty()) steps.push_back(listed_from(11, 10));
    ASSERT_TRUE(w.connect(script(steps)));
    const AccountContext account = gate_on(w, c.since_ms);

    auto r = w.pass();
    ASSERT_TRUE(r) << fmt_sync_error(r.error());
    if (c.fault.empty()) {
      EXPECT_EQ(w.listed(), 0);
      EXPECT_EQ(w.shown(), 0);
    } else {
      EXPECT_TRUE(r->vanished_uids.empty()) << "the answer was taken";
      EXPECT_EQ(folder_last_error(*account.folder_faults, "acc|INBOX"),
                std::optional<std::string>("message listing: UID SEARCH: " + c.fault));
      EXPECT_EQ(w.listed(), 10);
      EXPECT_EQ(w.shown(), 10);
      EXPECT_EQ(w.kept_with_bodies(), 10);
      EXPECT_EQ(w.uidnext(), 11) << "the cursor moved on an answer that was not taken";
    }
    EXPECT_TRUE(w.in_step());
  }
}

// SELECT counts 11 and the search lists none: the pass forgets nothing and fetches message 11 alone,
// listed by UID, keeping the ten as they were, bodies and all; once the server answers whole, the
// next pass fetches nothing again.
TEST(SearchCount, after_a_contradicted_answer_only_the_new_message_is_fetched) {
  TenHeld w;
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Message 11\r\nDate: Tue, 5 Mar 2024 "
                             "10:00:00 +0000\r\nMessage-ID: <m11@x>\r\n\r\n";
  ASSERT_TRUE(w.connect(script(
      {select_steps({.exists = 11, .uidnext = 12}), {expect("\\S+ UID SEARCH ALL"), send("* SEARCH"), kDone},
       listed_from(11, 11),
       {expect("\\S+ UID FETCH 11 \\(UID FLAGS .*BODY.PEEK\\[HEADER\\].*"),
        send("* 11 FETCH (UID 11 FLAGS () MODSEQ (9) RFC822.SIZE 100 BODY[HEADER] {" + std::to_string(header.size()) +
             "}\r\n" + header + ")"),
        kDone},
       select_steps({.exists = 11, .uidnext = 12}), search_all("1 2 3 4 5 6 7 8 9 10 11")})));
  const AccountContext account = gate_on(w);
  auto faulted = w.pass();
  ASSERT_TRUE(faulted) << fmt_sync_error(faulted.error());
  EXPECT_EQ(faulted->fetched_uids, std::vector<std::uint32_t>{11});
  EXPECT_TRUE(faulted->vanished_uids.empty());
  EXPECT_TRUE(folder_last_error(*account.folder_faults, "acc|INBOX").has_value());

  search_due(account);
  auto healed = w.pass();
  ASSERT_TRUE(healed) << fmt_sync_error(healed.error());
  EXPECT_TRUE(healed->fetched_uids.empty());
  EXPECT_TRUE(healed->vanished_uids.empty());
  EXPECT_FALSE(folder_last_error(*account.folder_faults, "acc|INBOX")) << "the search works again";
  EXPECT_EQ(w.listed(), 11);
  EXPECT_EQ(w.shown(), 11);
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages"), 11);
  EXPECT_EQ(w.kept_with_bodies(), 10);
  EXPECT_EQ(w.uidnext(), 12);
  EXPECT_TRUE(w.in_step());
  int fetches = 0;
  for (const std::string& line : w.server->received()) fetches += line.find("BODY.PEEK[HEADER]") != std::string::npos;
  EXPECT_EQ(fetches, 1) << "the ten stored messages were asked for again";
}

// The ten held messages received on 1 November 2026, under a twelve-month window since 17 December
// 2025 (the default history depth). The window's search lists none; one fetch of the held UIDs
// tells whether the server still has them. While it does, the search is set aside with words that
// say so, every message and body kept and only what is new listed, by UID; once the search answers
// whole, nothing is fetched again. When the server no longer has them, or they are older than the
// window, the empty answer is taken.
TEST(SearchCount, an_empty_window_answer_is_weighed_against_the_messages_held_within_it) {
  constexpr std::int64_t kSince = 1'765'929'600'000;     // 17 December 2025, 00:00 UTC
  constexpr std::int64_t kReceived = 1'793'491'200'000;  // 1 November 2026
  constexpr std::int64_t kLongAgo = 1'748'736'000'000;   // 1 June 2025: before the window
  const std::string confirm = "\\S+ UID FETCH 1:10 \\(UID\\)";
  const auto there = [](std::vector<std::uint32_t> uids) {
    std::vector<Json> out;
    for (const std::uint32_t uid : uids) out.push_back(send("* " + n(uid) + " FETCH (UID " + n(uid) + ")"));
    return out;
  };
  struct Case {
    std::string what;
    std::int64_t received;       // every held message's INTERNALDATE
    std::vector<Json> confirm;   // the confirming fetch's exchange; none: it must not be sent
    std::string fault;           // the folder's words, "" when the answer is taken
  };
  const std::string listed_none = "the search since 17-Dec-2025 listed none, but ";
  std::vector<Json> all_there = {expect(confirm)};
  for (const Json& j : there({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) all_there.push_back(j);
  all_there.push_back(kDone);
  const std::vector<Case> cases = {
      {"the server still has all of them", kReceived, all_there, listed_none + "10 held messages are still on the server"},
      {"the server still has one", kReceived, {expect(confirm), there({7})[0], kDone},
       listed_none + "1 held message is still on the server"},
      {"the server has none of them: they are gone", kReceived, {expect(confirm), kDone}, ""},
      {"a fetch answer of a UID not asked says nothing", kReceived, {expect(confirm), there({11})[0], kDone}, ""},
      {"they are older than the window: nothing to weigh", kLongAgo, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TenHeld w;
    w.ctx.since_ms = kSince;
    w.fx.exec("UPDATE messages SET internal_date_ms = " + std::to_string(c.received));
    const std::vector<Json> empty_search = {expect("\\S+ UID SEARCH SINCE 17-Dec-2025"), send("* SEARCH"), kDone};
    std::vector<std::vector<Json>> steps = {select_steps({.exists = 10, .uidnext = 11}), empty_search, c.confirm};
    if (!c.fault.empty())
      steps.insert(steps.end(), {listed_from(11, 10), select_steps({.exists = 10, .uidnext = 11}),
                                 {expect("\\S+ UID SEARCH SINCE 17-Dec-2025"), send("* SEARCH 1 2 3 4 5 6 7 8 9 10"),
                                  kDone}});
    ASSERT_TRUE(w.connect(script(steps)));
    const AccountContext account = gate_on(w, kSince);

    auto r = w.pass();
    ASSERT_TRUE(r) << fmt_sync_error(r.error());
    if (c.fault.empty()) {
      EXPECT_EQ(w.listed(), 0);
      EXPECT_EQ(w.shown(), 0);
    } else {
      EXPECT_TRUE(r->vanished_uids.empty()) << "the answer was taken";
      EXPECT_EQ(folder_last_error(*account.folder_faults, "acc|INBOX"),
                std::optional<std::string>("message listing: UID SEARCH: " + c.fault));
      EXPECT_EQ(w.listed(), 10);
      EXPECT_EQ(w.kept_with_bodies(), 10);
      // The server answers whole again.
      search_due(account);
      auto healed = w.pass();
      ASSERT_TRUE(healed) << fmt_sync_error(healed.error());
      EXPECT_TRUE(healed->fetched_uids.empty());
      EXPECT_EQ(w.listed(), 10);
      EXPECT_EQ(w.shown(), 10);
      EXPECT_EQ(w.kept_with_bodies(), 10);
      EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages"), 10);
    }
    EXPECT_TRUE(w.in_step());
    int fetches = 0;
    for (const std::string& line : w.server->received()) fetches += line.find(" UID FETCH ") != std::string::npos;
    // The confirmation, and when it contradicts the answer, the listing of what is new.
    EXPECT_EQ(fetches, c.confirm.empty() ? 0 : c.fault.empty() ? 1 : 2) << "more was fetched than that";
  }
}

// The backfill's window search listing none while the server still has the held messages within the
// window: the folder is set aside with words that say so and its backfill is not called done, so the
// older mail is still fetched once the server answers right.
TEST(SearchCount, an_empty_window_answer_the_held_messages_contradict_leaves_the_backfill_pending) {
  TenHeld w;
  w.fx.exec("UPDATE mailboxes SET floor_uid = 6, backfill_state = 'pending' WHERE id = 'acc|INBOX'");
  w.fx.exec("UPDATE messages SET internal_date_ms = 1793491200000");  // 1 November 2026
  ASSERT_TRUE(w.connect(script({select_steps({.exists = 10, .uidnext = 11}),
                                {expect("\\S+ UID SEARCH SINCE 17-Dec-2025"), send("* SEARCH"), kDone,
                                 expect("\\S+ UID FETCH 1:10 \\(UID\\)"), send("* 10 FETCH (UID 10)"), kDone}})));
  AccountContext account;
  account.account_id = "acc";
  account.store = w.fx.handle();
  account.since_ms = 1'765'929'600'000;  // 17 December 2025
  // As the account task does: the session's folders open through the account's gate.
  w.session->gate = make_folder_gate(account);
  // The folder's fault sets it aside; the account's backfill goes on.
  testing::internal::CaptureStderr();
  auto r = w.run(run_backfill(*w.session, {w.inbox}, account, AccountTaskHooks{}));
  const std::string told = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << fmt_sync_error(r.error());
  EXPECT_NE(told.find("folder INBOX: UID SEARCH answered without what it needed: the search since 17-Dec-2025 "
                      "listed none, but 1 held message is still on the server"),
            std::string::npos)
      << told;
  EXPECT_EQ(folder_last_error(*account.folder_faults, "acc|INBOX"),
            std::optional<std::string>(
                "UID SEARCH: the search since 17-Dec-2025 listed none, but 1 held message is still on the server"))
      << "the gate was not told";
  EXPECT_EQ(w.fx.scalar_text("SELECT floor_uid || ' ' || backfill_state FROM mailboxes WHERE id = 'acc|INBOX'"),
            "6 pending");
  EXPECT_EQ(w.listed(), 10);
  EXPECT_TRUE(w.in_step());
}

}  // namespace
}  // namespace tevra
