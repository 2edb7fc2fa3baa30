// A folder's sync pass against a scripted server that sends what a real one may but Dovecot can't be
// made to: a FETCH that answers nothing asked (another client's flag change, a UID not asked for)
// never creates, replaces or moves a stored message, only its flags reach the message held under
// its UID; and a flag answer the reader can't read (FLAGS NIL, MODSEQ (x1)) costs only its message,
// which keeps its stored flags and is asked for again, while the pass and the session go on.
#include <gtest/gtest.h>

#include "mail/sync/reconcile.h"
#include "mail/sync/scripted_inbox.h"

namespace tevra {
namespace {

using namespace test::scripted;

// The header FETCH answer of message `content` sent under UID `uid`: its own Message-ID and subject.
Json answer(std::uint32_t uid, std::uint32_t content, const std::string& flags = "") {
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Message " + n(content) +
                             "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\nMessage-ID: <m" + n(content) + "@x>\r\n\r\n";
  return send("* " + n(content) + " FETCH (UID " + n(uid) + " FLAGS (" + flags + ") MODSEQ (7) RFC822.SIZE 100 BODY[HEADER] {" +
              std::to_string(header.size()) + "}\r\n" + header + ")");
}
Json answer(std::uint32_t uid) { return answer(uid, uid); }

Json header_fetch(const std::string& set) { return expect("\\S+ UID FETCH " + set + " \\(UID FLAGS .*BODY.PEEK\\[HEADER\\].*"); }
const Json kDone = send("{tag} OK done");

// Account "acc" with its inbox, synced before up to the HIGHESTMODSEQ 9.
struct World : test::ScriptedInbox {
  explicit World(const std::string& uidnext) {
    fx.exec("UPDATE mailboxes SET uidvalidity = 5, uidnext = " + uidnext +
            ", highestmodseq = 9, floor_uid = 1, backfill_state = 'done' WHERE id = 'acc|INBOX'");
  }
  // "<uid>:<subject>" of each stored message of the inbox, by UID.
  std::string stored() {
    return fx.scalar_text(
        "SELECT COALESCE(group_concat(uid || ':' || subject, ','), '') FROM (SELECT mm.uid, m.subject FROM "
        "message_mailboxes mm JOIN messages m ON m.id = mm.message_id WHERE mm.mailbox_id = 'acc|INBOX' ORDER BY mm.uid)");
  }
  std::int64_t flags_of(std::uint32_t uid) {
    return fx.scalar("SELECT m.flags FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                     "WHERE mm.mailbox_id = 'acc|INBOX' AND mm.uid = " + n(uid));
  }
  std::int64_t modseq() { return fx.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'"); }
};

// Held messages 1 and 2; the pass fetches new message 3 while the server tells of another client
// marking 1 read, before and after the answer. Message 1 keeps its subject, Message-ID and thread,
// takes the flag, and no message is left outside the folder.
TEST(StrayAnswers, a_flag_change_during_the_header_fetch_reaches_the_held_message_and_replaces_nothing) {
  World w("3");
  w.held(1);
  w.held(2, 2);
  const std::vector<std::vector<Json>> sessions[] = {
      {select_steps({.uidnext = 4}), search_all("1 2 3"),
       {header_fetch("3"), send("* 1 FETCH (UID 1 FLAGS (\\Seen))"), answer(3), send("* 2 FETCH (UID 2 FLAGS (\\Seen \\Flagged))"),
        kDone}},
      // A later pass (as after a restart) finds message 1 where it was and asks for nothing.
      {select_steps({.uidnext = 4}), search_all("1 2 3")},
  };
  for (const auto& steps : sessions) {
    ASSERT_TRUE(w.connect(script(steps)));
    EXPECT_EQ(w.sync(), "");
    EXPECT_TRUE(w.in_step());
    EXPECT_EQ(w.stored(), "1:Held 1,2:Held 2,3:Message 3");
    EXPECT_EQ(w.fx.scalar_text("SELECT message_id FROM messages WHERE thread_id = 't1'"), "held1@x");
    EXPECT_EQ(w.flags_of(1), 1) << "the flag change did not reach message 1";
    EXPECT_EQ(w.flags_of(2), 3);
    EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages"), 3) << "a message was stored or left outside the folder";
    EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM thread_views WHERE thread_id = 't1' AND mailbox_id = 'acc|INBOX'"), 1)
        << "message 1 is no longer listed";
  }
}

// The server answers the fetch of 1:2 with message 1 under UID 101: nothing is stored under 101,
// message 1 (still unanswered) is asked for again, and the real 101, listed by a later pass, is
// stored with its own content.
TEST(StrayAnswers, an_answer_under_a_uid_not_asked_for_stores_nothing) {
  World w("1");
  const std::vector<std::vector<Json>> first = {
      select_steps({.uidnext = 3}), search_all("1 2"),
      {header_fetch("1:2"), answer(101, 1), answer(2), kDone, header_fetch("1"), answer(1), kDone}};
  ASSERT_TRUE(w.connect(script(first)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.stored(), "1:Message 1,2:Message 2");

  const std::vector<std::vector<Json>> later = {select_steps({.uidnext = 102}), search_all("1 2 101"),
                                                {header_fetch("101"), answer(101), kDone}};
  ASSERT_TRUE(w.connect(script(later)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.stored(), "1:Message 1,2:Message 2,101:Message 101");
}

// The header answer for new message 3 names UID 1 as well: it is neither's, so message 1 takes
// none of its flags and nothing is stored from it; message 3, left unanswered, is asked once more
// and stored from its own answer.
TEST(StrayAnswers, a_header_answer_naming_two_uids_is_no_messages) {
  World w("3");
  w.held(1);
  w.held(2);
  std::string both = answer(3, 3, "\\Flagged")["send"].get<std::string>();
  both.insert(both.size() - 1, " UID 1");
  const std::vector<std::vector<Json>> steps = {
      select_steps({.uidnext = 4}), search_all("1 2 3"),
      {header_fetch("3"), send(both), kDone, header_fetch("3"), answer(3), kDone}};
  ASSERT_TRUE(w.connect(script(steps)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(w.in_step());
  EXPECT_EQ(w.stored(), "1:Held 1,2:Held 2,3:Message 3");
  EXPECT_EQ(w.flags_of(1), 0) << "message 1 took the flags of an answer naming it beside another";
  EXPECT_EQ(w.flags_of(3), 0);
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages"), 3);
}

// Held messages 1 (flagged), 2 and 3; one flag answer for message 1 can't be read. The pass and
// the session go on, the other messages take their flags, message 1 keeps its own, and the next
// pass asks for it again: with CONDSTORE alone (the folder's mod-sequence went on to the server's,
// so nothing else is asked), without it in the sweep, which is not held on the slice; a whole
// answer then lands.
TEST(StrayAnswers, an_unreadable_flag_answer_costs_only_its_message) {
  struct Row {
    std::string what;
    Condstore condstore;
    std::string unreadable;  // the answer for message 1
  };
  const Row rows[] = {
      {"FLAGS NIL, changes since a mod-sequence", Condstore::Yes, "* 1 FETCH (UID 1 FLAGS NIL MODSEQ (11))"},
      {"MODSEQ (x1), changes since a mod-sequence", Condstore::Yes, "* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (x1))"},
      {"FLAGS NIL, the sweep", Condstore::No, "* 1 FETCH (UID 1 FLAGS NIL)"},
      {"an unparsable FLAGS list, the sweep", Condstore::No, "* 1 FETCH (UID 1 FLAGS (\\Seen)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w("4");
    w.held(1, 2);
    w.held(2);
    w.held(3);
    const Json flag_fetch = row.condstore == Condstore::Yes
                                ? expect("\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE 9\\)")
                                : expect("\\S+ UID FETCH 1:3 \\(UID FLAGS\\)");
    const Json ask_again =
        row.condstore == Condstore::Yes ? expect("\\S+ UID FETCH 1 \\(UID FLAGS MODSEQ\\)") : flag_fetch;
    const std::string modseq = row.condstore == Condstore::Yes ? " MODSEQ (12)" : "";
    const std::vector<std::vector<Json>> steps = {
        select_steps({.uidnext = 4, .modseq = 12, .condstore = row.condstore}), search_all("1 2 3"),
        {flag_fetch, send(row.unreadable), send("* 2 FETCH (UID 2 FLAGS (\\Seen)" + modseq + ")"), kDone},
        select_steps({.uidnext = 4, .modseq = 12, .condstore = row.condstore}), search_all("1 2 3"),
        {ask_again, send("* 1 FETCH (UID 1 FLAGS (\\Seen)" + modseq + ")"), kDone}};
    ASSERT_TRUE(w.connect(script(steps, row.condstore)));
    EXPECT_EQ(w.sync(), "");
    EXPECT_EQ(w.flags_of(1), 2) << "message 1 lost its stored flags";
    EXPECT_EQ(w.flags_of(2), 1);
    if (row.condstore == Condstore::Yes) EXPECT_EQ(w.modseq(), 12) << "the mod-sequence was held back for message 1";
    EXPECT_EQ(w.sync(), "");
    EXPECT_TRUE(w.in_step());
    EXPECT_EQ(w.flags_of(1), 1) << "message 1 was not asked for again";
    if (row.condstore == Condstore::Yes) EXPECT_EQ(w.modseq(), 12);
  }
}

// A stored flags value that is no number costs its message alone: the pass goes on, and the
// server's flags for it are written over it.
TEST(StrayAnswers, a_stored_flags_value_that_is_no_number_costs_only_its_message) {
  World w("4");
  w.held(1);
  w.held(2);
  w.fx.exec("UPDATE messages SET flags = 'x' WHERE thread_id = 't1'");
  const std::vector<std::vector<Json>> steps = {
      select_steps({.uidnext = 4, .modseq = 12}), search_all("1 2"),
      {expect("\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE 9\\)"),
       send("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (11))"), send("* 2 FETCH (UID 2 FLAGS (\\Flagged) MODSEQ (12))"),
       kDone}};
  ASSERT_TRUE(w.connect(script(steps)));
  EXPECT_EQ(w.sync(), "");
  EXPECT_EQ(w.fx.scalar_text("SELECT typeof(flags) || ' ' || flags FROM messages WHERE thread_id = 't1'"), "integer 1");
  EXPECT_EQ(w.flags_of(2), 2);
  EXPECT_EQ(w.stored(), "1:Held 1,2:Held 2");
}

}  // namespace
}  // namespace tevra
