// Header storage: external ids, threading, memberships and what a batch reports.
#include <gtest/gtest.h>

#include <map>

#include "mail/drafts/asked_copies.h"
#include "mail/drafts/draft_doc.h"
#include "mail/drafts/held_copies.h"
#include "mail/store/kv.h"
#include "mail/sync/store_headers.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

constexpr std::uint32_t kNothingNew = 4294967295u;

struct Msg {
  std::uint32_t uid = 0;
  std::string id;           // Message-ID without brackets; empty: none
  std::string subject = "Hello";
  std::string from = "bob@example.org";
  std::string date = "Tue, 05 Mar 2024 10:00:00 +0000";  // empty: none
  std::string in_reply_to, references;
  std::string to = "alice@example.test";
  std::uint32_t flags = 0;
  std::uint64_t size = 1000;
  std::vector<AttachmentPart> attachments;
};

FetchedHeader header(const Msg& m) {
  std::string h;
  if (!m.id.empty()) h += "Message-ID: <" + m.id + ">\r\n";
  if (!m.date.empty()) h += "Date: " + m.date + "\r\n";
  h += "From: Bob <" + m.from + ">\r\nTo: " + m.to + "\r\nSubject: " + m.subject + "\r\n";
  if (!m.in_reply_to.empty()) h += "In-Reply-To: <" + m.in_reply_to + ">\r\n";
  if (!m.references.empty()) h += "References: " + m.references + "\r\n";
  FetchedHeader f;
  f.header = h + "\r\n";
  f.uid = m.uid;
  f.flags = m.flags;
  f.size = m.size;
  f.attachments = m.attachments;
  return f;
}

class StoreHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "alice@example.test");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    archive = fx.mailbox("acc", "Archive", "archive");
    ctx.store = fx.handle();
    ctx.account_id = "acc";
  }
  MailboxChooser only(const std::string& id) {
    return [id](const HeaderRecord&) { return std::vector<std::string>{id}; };
  }
  void store(const std::string& mailbox, const std::vector<Msg>& msgs, std::uint32_t new_floor = kNothingNew) {
    std::vector<FetchedHeader> hs;
    for (const auto& m : msgs) hs.push_back(header(m));
    auto r = store_headers(ctx, mailbox, 7, std::move(hs), only(mailbox), new_floor, changes);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string thread_of(const std::string& message_id) {
    return fx.scalar_text("SELECT thread_id FROM messages WHERE message_id = '" + message_id + "'");
  }
  test::MailFixture fx;
  std::string inbox, archive;
  SyncContext ctx;
  SyncChanges changes;
};

TEST(SubjectKey, prefixes_and_spacing) {
  const std::map<std::string, std::string> cases = {
      {"AW: WG: Re[3]: Budget", "budget"},
      {"[team] Budget", "[team] budget"},
      {"  Re:   Lunch   plans ", "lunch plans"},
      {"Fwd: FW: tr: SV: vs: Übersicht", "übersicht"},
      {"Re:", ""},
      {"Re[2 Budget", "re[2 budget"},  // no "]:" — nothing to cut
      {"Reply needed", "reply needed"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_subject(in), out) << in;
}

TEST_F(StoreHeaders, reply_before_parent_in_one_batch_shares_the_thread) {
  // The reply sorts first (earlier date) yet both derive the id from the root.
  store(inbox, {{.uid = 2, .id = "root@x", .date = "Tue, 05 Mar 2024 12:00:00 +0000"},
                {.uid = 1, .id = "reply@x", .date = "Tue, 05 Mar 2024 09:00:00 +0000", .in_reply_to = "root@x",
                 .references = "<root@x>"}});
  EXPECT_EQ(thread_of("root@x"), thread_of("reply@x"));
  EXPECT_EQ(thread_of("root@x"), thread_id_for("acc", "root@x"));
  EXPECT_EQ(changes.touched_threads, std::set<std::string>{thread_of("root@x")});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM thread_views"), 1);
  // A later reply naming a stored message joins it through the database.
  store(inbox, {{.uid = 3, .id = "late@x", .in_reply_to = "reply@x"}});
  EXPECT_EQ(thread_of("late@x"), thread_of("root@x"));
}

TEST_F(StoreHeaders, external_ids_decide_what_is_one_message) {
  // Same Message-ID, Date, sender and size in two folders: one row, two memberships.
  store(inbox, {{.uid = 10, .id = "same@x"}});
  store(archive, {{.uid = 20, .id = "same@x"}});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE message_id = 'same@x'"), 1);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes"), 2);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages_fts"), 1);
  EXPECT_EQ(fx.scalar_text("SELECT substr(ext_id, 1, 3) || length(ext_id) FROM messages"), "fp:27");
  // Without a Message-ID every copy is its own row, keyed by its position.
  store(inbox, {{.uid = 11, .id = ""}});
  store(archive, {{.uid = 21, .id = ""}});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE ext_id LIKE 'u:%'"), 2);
  // A different size makes a different fingerprint.
  store(archive, {{.uid = 22, .id = "same@x", .size = 999}});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE message_id = 'same@x'"), 2);
}

TEST_F(StoreHeaders, subject_rule_joins_recent_reply_with_shared_participant) {
  store(inbox, {{.uid = 1, .id = "lunch@x", .subject = "Lunch", .from = "carol@example.org"}});
  const std::string lunch = thread_of("lunch@x");
  struct Case {
    std::string name;
    Msg msg;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"reply prefix, sender matches", {.uid = 2, .id = "a@x", .subject = "Re: Lunch", .from = "carol@example.org"}, true},
      {"recipient in the old To", {.uid = 3, .id = "b@x", .subject = "AW: lunch", .from = "zed@example.org",
                                   .to = "alice@example.test"}, true},
      {"no prefix never joins", {.uid = 4, .id = "c@x", .subject = "Lunch", .from = "carol@example.org"}, false},
      {"no shared participant", {.uid = 5, .id = "d@x", .subject = "Re: Lunch", .from = "quinn@example.org",
                                 .to = "yan@example.org"}, false},
      {"outside 14 days", {.uid = 6, .id = "e@x", .subject = "Re: Lunch", .from = "carol@example.org",
                           .date = "Tue, 26 Mar 2024 10:00:00 +0000"}, false},
      {"reference headers win", {.uid = 7, .id = "f@x", .subject = "Re: Lunch", .from = "carol@example.org",
                                 .in_reply_to = "elsewhere@x"}, false},
  };
  for (const auto& c : cases) {
    store(inbox, {c.msg});
    EXPECT_EQ(thread_of(c.msg.id) == lunch, c.joins) << c.name;
  }
}

TEST_F(StoreHeaders, subject_wildcards_are_literal) {
  store(inbox, {{.uid = 1, .id = "p1@x", .subject = "100% done_now", .from = "carol@example.org"},
                {.uid = 2, .id = "p2@x", .subject = "100X doneYnow", .from = "carol@example.org",
                 .date = "Tue, 05 Mar 2024 11:00:00 +0000"}});
  store(inbox, {{.uid = 3, .id = "p3@x", .subject = "Re: 100% done_now", .from = "carol@example.org",
                 .date = "Tue, 05 Mar 2024 12:00:00 +0000"}});
  EXPECT_EQ(thread_of("p3@x"), thread_of("p1@x"));
  EXPECT_NE(thread_of("p3@x"), thread_of("p2@x"));
}

TEST_F(StoreHeaders, subject_rule_across_case_and_spacing) {
  store(inbox, {{.uid = 1, .id = "u1@x", .subject = "ÜBER   Uns", .from = "carol@example.org"}});
  store(inbox, {{.uid = 2, .id = "u2@x", .subject = "Re: über uns", .from = "carol@example.org",
                 .date = "Tue, 05 Mar 2024 11:00:00 +0000"}});
  EXPECT_EQ(thread_of("u2@x"), thread_of("u1@x"));
  // The loose pre-filter still ends in an exact key match.
  store(inbox, {{.uid = 3, .id = "u3@x", .subject = "Re: über unsXX", .from = "carol@example.org",
                 .date = "Tue, 05 Mar 2024 12:00:00 +0000"}});
  EXPECT_NE(thread_of("u3@x"), thread_of("u1@x"));
}

TEST_F(StoreHeaders, storing_again_updates_flags_and_keeps_the_rest) {
  store(inbox, {{.uid = 1, .id = "m@x", .subject = "First"}});
  fx.exec("UPDATE messages SET snippet = 'kept', subject = 'Original'");
  store(inbox, {{.uid = 1, .id = "m@x", .subject = "First", .flags = 3}});
  EXPECT_EQ(fx.scalar("SELECT flags FROM messages"), 3);
  EXPECT_EQ(fx.scalar_text("SELECT subject || '/' || snippet FROM messages"), "Original/kept");
  EXPECT_EQ(fx.scalar("SELECT unread_count FROM thread_views"), 0);
}

TEST_F(StoreHeaders, thread_change_rebuilds_the_old_thread) {
  // Stored first as a thread of its own, the message later names a root: both
  // threads are rebuilt and the old one disappears.
  store(inbox, {{.uid = 1, .id = "child@x"}});
  const std::string old_thread = thread_of("child@x");
  fx.exec("UPDATE messages SET message_id = 'moved' WHERE message_id = 'child@x'");  // keep the ext id stable
  store(inbox, {{.uid = 1, .id = "child@x", .references = "<root@x>"}});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM thread_views WHERE thread_id = '" + old_thread + "'"), 0);
  EXPECT_EQ(fx.scalar_text("SELECT thread_id FROM thread_views"), thread_id_for("acc", "root@x"));
}

TEST_F(StoreHeaders, new_floor_decides_new_mail) {
  store(inbox, {{.uid = 4, .id = "old@x"}, {.uid = 5, .id = "new@x", .subject = "Other"}}, 5);
  EXPECT_EQ(changes.touched_threads.size(), 2u);
  EXPECT_EQ(changes.new_mail_threads, std::set<std::string>{thread_of("new@x")});
  EXPECT_EQ(changes.inbox_new_threads, std::set<std::string>{thread_of("new@x")});
  // New mail outside an inbox is new but not inbox-new.
  store(archive, {{.uid = 9, .id = "arch@x", .subject = "Third"}}, 1);
  EXPECT_TRUE(changes.new_mail_threads.contains(thread_of("arch@x")));
  EXPECT_FALSE(changes.inbox_new_threads.contains(thread_of("arch@x")));
  EXPECT_TRUE(changes.classified.empty());
}

TEST_F(StoreHeaders, classifier_verdicts_reach_rows_and_changes) {
  ctx.classify = [](const ParsedHeaders& p) {
    Classification c;
    if (p.subject == "Sale") {
      c.tab = "newsletters";
      c.stage = "rules";
      c.rule_id = "r1";
      c.rule_effect = true;
    }
    if (p.subject == "Acted") {
      c.tab = "notifications";
      c.rule_action = true;
      c.rule_effect = true;
    }
    if (p.subject == "Stranger") c.screened = true;
    return c;
  };
  store(inbox, {{.uid = 1, .id = "s@x", .subject = "Sale"}, {.uid = 2, .id = "a@x", .subject = "Acted"},
                {.uid = 3, .id = "n@x", .subject = "Stranger"}, {.uid = 4, .id = "p@x", .subject = "Plain"}}, 1);
  EXPECT_EQ(fx.scalar_text("SELECT tab || ',' || classify_stage || ',' || classify_rule_id FROM messages "
                           "WHERE message_id = 's@x'"), "newsletters,rules,r1");
  EXPECT_EQ(fx.scalar_text("SELECT tab FROM messages WHERE message_id = 'a@x'"), "personal");
  EXPECT_EQ(changes.classified.size(), 3u);  // the plain message calls for nothing
  auto marker = kv_get(fx.store(), "screened:" + thread_of("n@x"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, std::optional<std::string>("1"));
}

TEST_F(StoreHeaders, snooze_reply_marker_only_for_later_foreign_mail) {
  store(inbox, {{.uid = 1, .id = "root@x", .date = "Tue, 05 Mar 2024 10:00:00 +0000"}});
  const std::string t = thread_of("root@x");
  fx.thread_state(t, "acc", false, false, 1'900'000'000'000);
  const std::string key = "snooze_reply:" + t;
  auto has_marker = [&] { return fx.scalar("SELECT COUNT(*) FROM kv WHERE key = '" + key + "'") == 1; };
  store(inbox, {{.uid = 2, .id = "older@x", .date = "Mon, 04 Mar 2024 10:00:00 +0000", .references = "<root@x>"}});
  EXPECT_FALSE(has_marker()) << "older than the thread";
  store(inbox, {{.uid = 3, .id = "mine@x", .from = "ALICE@example.test", .date = "Wed, 06 Mar 2024 10:00:00 +0000",
                 .references = "<root@x>"}});
  EXPECT_FALSE(has_marker()) << "from the user's own account";
  store(inbox, {{.uid = 4, .id = "theirs@x", .date = "Thu, 07 Mar 2024 10:00:00 +0000", .references = "<root@x>"}});
  EXPECT_TRUE(has_marker());
}

TEST_F(StoreHeaders, attachments_and_invites) {
  store(inbox, {{.uid = 1, .id = "cal@x", .attachments = {{"1", "invite.ics", "text/calendar", {}, 500, false}}},
                {.uid = 2, .id = "img@x", .subject = "Pic", .attachments = {{"2", "a.png", "image/png", "c1", 9, true}}}});
  EXPECT_EQ(fx.scalar("SELECT has_invite * 10 + has_attachments FROM messages WHERE message_id = 'cal@x'"), 11);
  EXPECT_EQ(fx.scalar("SELECT has_invite * 10 + has_attachments FROM messages WHERE message_id = 'img@x'"), 0);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM attachments"), 2);
  // Seen again: attachments are not written twice.
  store(inbox, {{.uid = 1, .id = "cal@x", .attachments = {{"1", "invite.ics", "text/calendar", {}, 500, false}}}});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM attachments"), 2);
}

TEST_F(StoreHeaders, server_copy_replaces_provisional_membership) {
  store(inbox, {{.uid = 1, .id = "m@x"}});
  const std::int64_t row = fx.scalar("SELECT id FROM messages");
  // A local move put the message into the archive under a provisional UID.
  fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('" + archive + "', -1, " +
          std::to_string(row) + ")");
  store(archive, {{.uid = 40, .id = "m@x"}});
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = '" + archive + "'"), 1);
  EXPECT_EQ(fx.scalar("SELECT uid FROM message_mailboxes WHERE mailbox_id = '" + archive + "'"), 40);
}

TEST_F(StoreHeaders, failed_view_rebuild_keeps_none_of_the_batch) {
  fx.exec("CREATE TRIGGER no_views BEFORE INSERT ON thread_views BEGIN SELECT RAISE(ABORT, 'views broken'); END");
  std::vector<FetchedHeader> hs{header({.uid = 1, .id = "a@x"}), header({.uid = 2, .id = "b@x", .subject = "B"})};
  auto r = store_headers(ctx, inbox, 7, std::move(hs), only(inbox), kNothingNew, changes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("views broken"), std::string::npos);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes"), 0);
}

TEST_F(StoreHeaders, chooser_without_mailboxes_writes_nothing) {
  std::vector<FetchedHeader> hs{header({.uid = 1, .id = "a@x"})};
  auto r = store_headers(ctx, inbox, 7, std::move(hs), [](const HeaderRecord&) { return std::vector<std::string>{}; },
                         kNothingNew, changes);
  ASSERT_TRUE(r);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 0);
}

// A draft the user discarded or sent leaves a pending deletion of its server copy. Until it is
// carried out, a sync of the Drafts mailbox must not put the copy back into its conversation;
// the same Message-ID elsewhere (the sent message) and a draft that still carries it are stored.
TEST_F(StoreHeaders, a_copy_waiting_for_its_deletion_is_not_brought_back) {
  ctx.drafts = sync_draft_hooks();
  const std::string drafts = fx.mailbox("acc", "Drafts", "drafts");
  const std::string sent = fx.mailbox("acc", "Sent", "sent");
  const std::string all = fx.mailbox("acc", "[Gmail]/All Mail", "all");
  fx.account("acc2");
  fx.kv("mail_draft_server_delete:acc:5", serialize_server_delete({"acc", "Drafts", 5, "<reply-1@x>"}));
  fx.kv("mail_draft_server_delete:acc2:9", serialize_server_delete({"acc2", "Drafts", 9, "<other-1@x>"}));
  // A copy asked of the server with no answer seen, which may turn up after its draft went.
  fx.kv(asked_copies_key("acc", "asked-1@x"), serialize_asked_copies({"acc", "asked-1@x", "Drafts", "d0", {1}, 1}));
  struct Case {
    const char* name;
    std::vector<std::string> filed_in;
    std::string message_id;
    bool draft_still_carries_it;
    bool stored;
  };
  const Case cases[] = {
      {"the copy in Drafts", {drafts}, "reply-1@x", false, false},
      {"Gmail: All Mail with the Drafts label", {all, drafts}, "reply-1@x", false, false},
      {"the sent message with the same Message-ID", {sent}, "reply-1@x", false, true},
      {"a draft saved again still carries it", {drafts}, "reply-1@x", true, true},
      {"another account's deletion", {drafts}, "other-1@x", false, true},
      {"a copy asked for a draft that is gone", {drafts}, "asked-1@x", false, false},
      {"a copy asked for a draft that still carries it", {drafts}, "asked-1@x", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.draft_still_carries_it)
      fx.draft("d1", "acc", std::nullopt, R"({"messageId":"<)" + c.message_id + R"(>"})", 1);
    std::vector<FetchedHeader> hs{header({.uid = 5, .id = c.message_id}), header({.uid = 6, .id = "plain@x"})};
    const auto chooser = [&](const HeaderRecord&) { return c.filed_in; };
    auto r = store_headers(ctx, c.filed_in.back(), 7, std::move(hs), chooser, kNothingNew, changes);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE message_id = '" + c.message_id + "'"), c.stored ? 1 : 0);
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE message_id = 'plain@x'"), 1);
    fx.exec("DELETE FROM messages");
    fx.exec("DELETE FROM drafts");
  }
}

}  // namespace
}  // namespace tevra
