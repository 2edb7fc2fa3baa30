// A held message whose flag answer could not be read, through the real sync pass against a
// scripted server: the folder's mod-sequence moves on to the server's (nothing is held back for one
// message), the message keeps its stored flags and is remembered, each later pass asks for it once
// with one UID FETCH of it alone, and an answer that reads is taken in and lets it go, as does the
// server no longer listing it. Between passes, once its time has come, it is asked alone, ever more
// seldom while it stays unreadable. An answer the server sends unasked, or one naming two UIDs,
// lets no remembered message go and gives no message another's flags.
#include <gtest/gtest.h>

#include "mail/store/kv.h"
#include "mail/sync/flag_recheck.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/scripted_inbox.h"

namespace tevra {
namespace {

using namespace test::scripted;

const Json kDone = send("{tag} OK done");

Json changed_since(std::uint32_t modseq) {
  return expect("\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE " + n(modseq) + "\\)");
}
Json flags_of_uids(const std::string& set) { return expect("\\S+ UID FETCH " + set + " \\(UID FLAGS MODSEQ\\)"); }

// Account "acc" with its inbox, messages 1 (flagged), 2 and 3 held, synced before up to the
// HIGHESTMODSEQ 9.
struct World : test::ScriptedInbox {
  World() {
    fx.exec("UPDATE mailboxes SET uidvalidity = 5, uidnext = 4, highestmodseq = 9, floor_uid = 1,"
            " backfill_state = 'done' WHERE id = 'acc|INBOX'");
    held(1, 2);
    held(2);
    held(3);
  }
  std::int64_t flags_of(std::uint32_t uid) {
    return fx.scalar("SELECT COALESCE((SELECT m.flags FROM message_mailboxes mm JOIN messages m "
                     "ON m.id = mm.message_id WHERE mm.mailbox_id = 'acc|INBOX' AND mm.uid = " + n(uid) + "), -1)");
  }
  std::int64_t modseq() { return fx.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'"); }
  // The UIDs still to be asked for, "" when none.
  std::string remembered() {
    auto r = load_flag_recheck(fx.store(), "acc|INBOX");
    return r && *r ? uid_ranges_text((*r)->uids) : "";
  }
  // The flag FETCHes the server received on its last connection.
  std::vector<std::string> flag_fetches() {
    std::vector<std::string> out;
    for (const std::string& line : server->received())
      if (line.find("UID FETCH") != std::string::npos) out.push_back(line.substr(line.find("UID FETCH")));
    return out;
  }
};

// The first pass: the server is at 12, UID 1's answer to CHANGEDSINCE 9 can't be read, UID 2 was
// marked read. Each row then runs a later pass, on a new session as after a restart.
TEST(FlagRecheck, a_message_whose_flags_could_not_be_read_is_asked_again_alone_by_later_passes) {
  struct Row {
    std::string what;
    std::string unreadable;             // the first pass's answer for UID 1
    std::vector<std::vector<Json>> later;  // the later pass
    std::vector<std::string> fetches;   // the flag FETCHes it sends
    std::int64_t flags1;                // message 1's flags after it (-1: no longer held)
    std::string remembered;             // and what is still to be asked
    std::int64_t modseq;
  };
  const std::vector<Row> rows = {
      {"answered at last", "FLAGS NIL MODSEQ (11)",
       {select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (11))"), kDone}},
       {"UID FETCH 1 (UID FLAGS MODSEQ)"}, 1, "", 12},
      {"MODSEQ (x1), answered at last", "FLAGS (\\Seen) MODSEQ (x1)",
       {select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (11))"), kDone}},
       {"UID FETCH 1 (UID FLAGS MODSEQ)"}, 1, "", 12},
      {"still unreadable: nothing else happens", "FLAGS NIL MODSEQ (11)",
       {select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))"), kDone}},
       {"UID FETCH 1 (UID FLAGS MODSEQ)"}, 2, "1", 12},
      {"not answered at all", "FLAGS NIL MODSEQ (11)",
       {select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"), {flags_of_uids("1"), kDone}},
       {"UID FETCH 1 (UID FLAGS MODSEQ)"}, 2, "1", 12},
      {"no longer listed: let go, nothing asked", "FLAGS NIL MODSEQ (11)",
       {select_steps({.uidnext = 4, .modseq = 12}), search_all("2 3")}, {}, -1, "", 12},
      {"changed again: its own answer to CHANGEDSINCE is taken, nothing more asked", "FLAGS NIL MODSEQ (11)",
       {select_steps({.uidnext = 4, .modseq = 13}), search_all("1 2 3"),
        {changed_since(12), send("* 1 FETCH (UID 1 FLAGS (\\Answered) MODSEQ (13))"), kDone}},
       {"UID FETCH 1:* (UID FLAGS MODSEQ) (CHANGEDSINCE 12)"}, 4, "", 13},
      {"asked beside another message's change that can't be read", "FLAGS NIL MODSEQ (11)",
       {select_steps({.uidnext = 4, .modseq = 13}), search_all("1 2 3"),
        {changed_since(12), send("* 3 FETCH (UID 3 FLAGS NIL MODSEQ (13))"), kDone, flags_of_uids("1"),
         send("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (11))"), kDone}},
       {"UID FETCH 1:* (UID FLAGS MODSEQ) (CHANGEDSINCE 12)", "UID FETCH 1 (UID FLAGS MODSEQ)"}, 1, "3", 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    const std::vector<std::vector<Json>> first = {
        select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
        {changed_since(9), send("* 1 FETCH (UID 1 " + row.unreadable + ")"),
         send("* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (12))"), kDone}};
    ASSERT_TRUE(w.connect(script(first)));
    EXPECT_EQ(w.sync(), "");
    EXPECT_TRUE(w.in_step());
    EXPECT_EQ(w.modseq(), 12) << "the folder's mod-sequence was held back for one message";
    EXPECT_EQ(w.flags_of(1), 2) << "message 1 lost its stored flags";
    EXPECT_EQ(w.flags_of(2), 1);
    EXPECT_EQ(w.remembered(), "1");

    ASSERT_TRUE(w.connect(script(row.later)));
    EXPECT_EQ(w.sync(), "");
    EXPECT_TRUE(w.in_step());
    EXPECT_EQ(w.flag_fetches(), row.fetches);
    EXPECT_EQ(w.flags_of(1), row.flags1);
    EXPECT_EQ(w.remembered(), row.remembered);
    EXPECT_EQ(w.modseq(), row.modseq);
    EXPECT_EQ(w.flags_of(2), 1);
  }
}

// An answer that can't be tied to a UID (here a line over the reader's bound) may be any changed
// message's: every held one the fetch did not read is asked for again, and only those.
TEST(FlagRecheck, an_answer_tied_to_no_uid_has_every_message_not_read_asked_again) {
  World w;
  const std::vector<std::vector<Json>> first = {
      select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
      {changed_since(9), send("* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (12))"),
       Json{{"filler", {{"head", "* 3 FETCH (UID 3 FLAGS ("}, {"size", 1200000}, {"tail", ") MODSEQ (11))"}}}}, kDone}};
  ASSERT_TRUE(w.connect(script(first)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_EQ(w.modseq(), 12);
  EXPECT_EQ(w.remembered(), "1,3");
  const std::vector<std::vector<Json>> later = {
      select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
      {flags_of_uids("1,3"), send("* 1 FETCH (UID 1 FLAGS (\\Flagged) MODSEQ (3))"),
       send("* 3 FETCH (UID 3 FLAGS (\\Flagged) MODSEQ (11))"), kDone}};
  ASSERT_TRUE(w.connect(script(later)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.flags_of(3), 2) << "the change the unreadable line stood for was lost";
  EXPECT_EQ(w.remembered(), "");
}

// Between passes the remembered messages are asked alone once their time has come, and only then.
// One that reads with flags other than those stored calls for a pass to take them in (true); one
// that reads as stored is let go, one still unreadable moves the time of the next ask on.
TEST(FlagRecheck, between_passes_they_are_asked_alone_once_due) {
  constexpr std::int64_t kNow = 1'000'000;
  struct Row {
    std::string what;
    std::int64_t asked_ms;  // of the stored record
    std::vector<std::vector<Json>> steps;
    std::string expect;      // "true", "false" or the error
    std::string remembered;  // afterwards
    std::int64_t asked_after;
    std::string stored = "1";  // the record's UIDs
    std::string misses = "";   // the record's count of misses ("": none written)
    std::uint32_t misses_after = 1;
  };
  const std::vector<Row> rows = {
      {"not due yet: nothing sent", kNow - kFlagRecheckMs + 1, {}, "false", "1", kNow - kFlagRecheckMs + 1},
      {"due, still unreadable", kNow - kFlagRecheckMs,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))"), kDone}},
       "false", "1", kNow},
      // A grown pace: two minutes after one miss, then four.
      {"one miss: not due a minute after", kNow - 2 * kFlagRecheckMs + 1, {}, "false", "1",
       kNow - 2 * kFlagRecheckMs + 1, "1", "1", 1},
      {"one miss: due two minutes after, still unreadable", kNow - 2 * kFlagRecheckMs,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))"), kDone}},
       "false", "1", kNow, "1", "1", 2},
      // One that reads brings the pace back to the first for those left.
      {"many misses: one of two reads as stored", 0,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1,3"), send("* 1 FETCH (UID 1 FLAGS (\\Flagged) MODSEQ (11))"),
         send("* 3 FETCH (UID 3 FLAGS NIL MODSEQ (11))"), kDone}},
       "false", "3", kNow, "1,3", "4", 0},
      // An answer for a UID not asked reads nothing asked.
      {"due, only another message answered", kNow - kFlagRecheckMs,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1"), send("* 3 FETCH (UID 3 FLAGS () MODSEQ (11))"), kDone}},
       "false", "1", kNow},
      {"due, not answered", 0, {select_steps({.uidnext = 4, .modseq = 12}), {flags_of_uids("1"), kDone}}, "false", "1",
       kNow},
      {"due, reads with other flags", 0,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS () MODSEQ (11))"), kDone}},
       "true", "1", 0},
      {"due, reads as stored", 0,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS (\\Flagged) MODSEQ (11))"), kDone}},
       "false", "", 0},
      {"due, the folder refuses it", 0,
       {select_steps({.uidnext = 4, .modseq = 12}), {flags_of_uids("1"), send("{tag} NO [UNAVAILABLE] later")}},
       "imap:no response: [UNAVAILABLE] later", "1", 0},
      {"due, under a new UIDVALIDITY", 0, {select_steps({.validity = 6, .uidnext = 4, .modseq = 12})}, "true", "1", 0},
      // As a record read back as every UID: those the folder doesn't hold go, answered or not.
      {"due, naming UIDs the folder doesn't hold", 0,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1:5"), send("* 4 FETCH (UID 5 FLAGS () MODSEQ (11))"), kDone}},
       "false", "1:3", kNow, "1:5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    w.fx.kv("flagcheck:acc|INBOX",
            row.stored + " 1 " + std::to_string(row.asked_ms) + (row.misses.empty() ? "" : " " + row.misses));
    ASSERT_TRUE(w.connect(script(row.steps)));
    auto r = w.run(probe_flag_recheck(*w.session, w.fx.store(), w.inbox, kNow));
    const std::string got = r ? (*r ? "true" : "false") : fmt_sync_error(r.error());
    EXPECT_NE(got.find(row.expect), std::string::npos) << got;
    EXPECT_TRUE(w.in_step());
    EXPECT_EQ(w.remembered(), row.remembered);
    if (!row.remembered.empty()) {
      EXPECT_EQ((*load_flag_recheck(w.fx.store(), "acc|INBOX"))->asked_ms, row.asked_after);
      if (row.asked_after == kNow) EXPECT_EQ((*load_flag_recheck(w.fx.store(), "acc|INBOX"))->misses, row.misses_after);
    }
    EXPECT_EQ(w.flags_of(1), 2) << "the ask between passes wrote flags";
  }
}

// A message whose answer never reads, asked between passes over three simulated hours (a look every
// ten seconds), with a restart after two: the waits double from a minute to the hour and the pace
// outlasts the restart, so it is asked 7 times, not 180. Its stored flags stay, and only its record
// is kept.
TEST(FlagRecheck, an_answer_that_stays_unreadable_is_asked_ever_more_seldom) {
  const Json rules = Json::array({
      rule("\\S+ LOGIN .*", {"{tag} OK"}),
      rule("\\S+ CAPABILITY", {"* CAPABILITY IMAP4rev1 CONDSTORE", "{tag} OK"}),
      rule("\\S+ SELECT \"INBOX\" \\(CONDSTORE\\)",
           {"* OK [UIDVALIDITY 5] ok", "* 3 EXISTS", "* OK [UIDNEXT 4] ok", "* OK [HIGHESTMODSEQ 12] ok",
            "{tag} OK [READ-WRITE] done"}),
      rule("\\S+ UID FETCH 1 \\(UID FLAGS MODSEQ\\)", {"* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))", "{tag} OK"}),
      rule("\\S+ NOOP", {"{tag} OK"}),
  });
  const std::string served = Json::array({send("* OK ready"), Json{{"serve", rules}}}).dump();
  World w;
  w.fx.kv("flagcheck:acc|INBOX", "1 1 0");
  constexpr std::int64_t kHour = 3'600'000;
  std::vector<std::int64_t> asked_at;
  std::size_t selects = 0;
  auto count = [&] {
    for (const std::string& line : w.server->received()) selects += line.find("SELECT") != std::string::npos;
  };
  ASSERT_TRUE(w.connect(served));
  for (std::int64_t now = 0; now <= 3 * kHour; now += 10'000) {
    if (now == 2 * kHour) {
      count();
      ASSERT_TRUE(w.connect(served));  // a restart: a new session, the record as stored
    }
    const std::size_t before = w.flag_fetches().size();
    auto r = w.run(probe_flag_recheck(*w.session, w.fx.store(), w.inbox, now));
    ASSERT_TRUE(r) << fmt_sync_error(r.error());
    EXPECT_FALSE(*r);
    if (w.flag_fetches().size() > before) asked_at.push_back(now / 1000);
  }
  count();
  EXPECT_EQ(asked_at, (std::vector<std::int64_t>{60, 180, 420, 900, 1860, 3780, 7380}));
  EXPECT_EQ(selects, asked_at.size()) << "a look that asked nothing selected the folder";
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.flags_of(1), 2);
  EXPECT_EQ(w.fx.scalar_text("SELECT group_concat(key || '=' || value) FROM kv WHERE key LIKE 'flagcheck:%'"),
            "flagcheck:acc|INBOX=1 1 7380000 7");
}

// More remembered than one piece asks: the pass asks 1:500, and the server also sends, unasked, the
// flags of 502 (another client's change). Those reach message 502 as any flag update does, but 502,
// whose own answer nobody asked for, stays remembered; 501 and 502 are the next piece.
TEST(FlagRecheck, an_answer_not_asked_for_lets_no_remembered_message_go) {
  World w;
  std::string listed = "1 2 3";
  for (std::uint32_t uid = 4; uid <= 502; ++uid) {
    w.held(uid);
    listed += " " + n(uid);
  }
  w.fx.exec("UPDATE mailboxes SET uidnext = 503, highestmodseq = 12 WHERE id = 'acc|INBOX'");
  w.fx.kv("flagcheck:acc|INBOX", "1:502 1 0");
  const std::vector<std::vector<Json>> steps = {
      select_steps({.exists = 502, .uidnext = 503, .modseq = 12}), search_all(listed),
      {flags_of_uids("1:500"), send("* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))"),
       send("* 502 FETCH (UID 502 FLAGS (\\Seen) MODSEQ (12))"), kDone}};
  ASSERT_TRUE(w.connect(script(steps)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.flag_fetches(), (std::vector<std::string>{"UID FETCH 1:500 (UID FLAGS MODSEQ)"}));
  EXPECT_EQ(w.flags_of(502), 1) << "the flag update did not reach message 502";
  EXPECT_EQ(w.flags_of(1), 2);
  auto record = load_flag_recheck(w.fx.store(), "acc|INBOX");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(uid_ranges_text((*record)->uids), "1:502") << "a UID not asked was let go";
  EXPECT_EQ((*record)->next, 501u);
  EXPECT_EQ((*record)->misses, 1u) << "nothing asked read";
}

// An answer to CHANGEDSINCE naming both UID 3 and UID 1 is neither's: no message takes its flags,
// and, as for any answer tied to no UID, every held message the fetch did not read is remembered.
TEST(FlagRecheck, an_answer_naming_two_uids_gives_no_message_its_flags) {
  World w;
  const std::vector<std::vector<Json>> first = {
      select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2 3"),
      {changed_since(9), send("* 3 FETCH (UID 3 FLAGS (\\Deleted) UID 1 MODSEQ (11))"),
       send("* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (12))"), kDone}};
  ASSERT_TRUE(w.connect(script(first)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.flags_of(1), 2);
  EXPECT_EQ(w.flags_of(3), 0);
  EXPECT_EQ(w.flags_of(2), 1);
  EXPECT_EQ(w.modseq(), 12);
  EXPECT_EQ(w.remembered(), "1,3");
}

}  // namespace
}  // namespace tevra
