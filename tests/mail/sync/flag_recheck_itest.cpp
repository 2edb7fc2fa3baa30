// A held message whose flag answer could not be read, through the real sync pass against a
// scripted server: the folder's mod-sequence moves on to the server's (nothing is held back for one
// message), the message keeps its stored flags and is remembered, each later pass asks for it once
// with one UID FETCH of it alone, and an answer that reads is taken in and lets it go, as does the
// server no longer listing it. Between passes, once its time has come, it is asked alone.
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
  };
  const std::vector<Row> rows = {
      {"not due yet: nothing sent", kNow - kFlagRecheckMs + 1, {}, "false", "1", kNow - kFlagRecheckMs + 1},
      {"due, still unreadable", kNow - kFlagRecheckMs,
       {select_steps({.uidnext = 4, .modseq = 12}),
        {flags_of_uids("1"), send("* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))"), kDone}},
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
    w.fx.kv("flagcheck:acc|INBOX", row.stored + " 1 " + std::to_string(row.asked_ms));
    ASSERT_TRUE(w.connect(script(row.steps)));
    auto r = w.run(probe_flag_recheck(*w.session, w.fx.store(), w.inbox, kNow));
    const std::string got = r ? (*r ? "true" : "false") : fmt_sync_error(r.error());
    EXPECT_NE(got.find(row.expect), std::string::npos) << got;
    EXPECT_TRUE(w.in_step());
    EXPECT_EQ(w.remembered(), row.remembered);
    if (!row.remembered.empty()) EXPECT_EQ((*load_flag_recheck(w.fx.store(), "acc|INBOX"))->asked_ms, row.asked_after);
    EXPECT_EQ(w.flags_of(1), 2) << "the ask between passes wrote flags";
  }
}

}  // namespace
}  // namespace tevra
