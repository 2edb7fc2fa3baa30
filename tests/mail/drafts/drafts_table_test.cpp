#include <gtest/gtest.h>

#include <regex>

#include "mail/drafts/drafts_table.h"
#include "mail/host/host_state.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

class DraftsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc1", "me@example.org");
    fx.account("acc2", "other@example.net");
  }

  std::string save(const std::optional<std::string>& id, const std::string& account, DraftDoc doc = {},
                   std::int64_t now = 1000, const std::optional<std::string>& thread = std::nullopt) {
    auto r = save_draft(fx.store(), id, account, thread, std::move(doc), now);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or("");
  }
  DraftRecord load(const std::string& id) {
    auto r = load_draft(fx.store(), id);
    EXPECT_TRUE(r.has_value() && r->has_value()) << id;
    return r && *r ? **r : DraftRecord{};
  }
  std::int64_t count(const std::string& sql) { return fx.scalar(sql); }

  test::MailFixture fx;
};

TEST_F(DraftsTable, new_drafts_get_their_own_ids_and_message_ids) {
  DraftDoc doc;
  doc.from_addr = "me@example.org";
  const auto a = save(std::nullopt, "acc1", doc);
  const auto b = save(std::nullopt, "acc1", doc);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const auto ma = load(a).doc.message_id;
  const auto mb = load(b).doc.message_id;
  EXPECT_NE(ma, mb);
  EXPECT_TRUE(std::regex_match(ma, std::regex("<[0-9a-f-]{36}@example\\.org>"))) << ma;
}

TEST_F(DraftsTable, generated_message_id_takes_the_senders_domain_when_it_is_safe) {
  const std::pair<std::string, std::string> cases[] = {
      {"me@example.org", "example.org"},
      {"no-at-sign", "tevra.local"},
      {"", "tevra.local"},
      {"a@b@c.example", "b@c.example"},
      {"me@   ", "tevra.local"},
      {"me@ \u00a0example.org\t", "example.org"},
      {"me@bücher.example", "bücher.example"},
      // Outside text must not carry a line break or a bracket into the header.
      {"me@evil.example\r\nBcc: x@y", "tevra.local"},
      {"me@evil.example>", "tevra.local"},
      {"me@ex ample.org", "tevra.local"},
  };
  for (const auto& [from, domain] : cases) {
    const std::string id = generate_message_id(from);
    ASSERT_GT(id.size(), 39u) << from;
    EXPECT_EQ(id.front(), '<');
    EXPECT_EQ(id.substr(37), "@" + domain + ">") << from;
  }
}

TEST_F(DraftsTable, resave_keeps_or_replaces_the_message_id_and_moves_time_forward) {
  DraftDoc doc;
  doc.from_addr = "me@example.org";
  doc.subject = "one";
  const auto id = save(std::nullopt, "acc1", doc, 5000, std::string("thread-1"));
  const auto first = load(id);
  EXPECT_EQ(first.updated_at_ms, 5000);
  EXPECT_EQ(first.thread_id, "thread-1");

  // Empty (or blank) Message-ID: the stored one stays. The clock went back: old + 1.
  doc.subject = "two";
  doc.message_id = "  ";
  save(id, "acc1", doc, 10);
  auto second = load(id);
  EXPECT_EQ(second.doc.message_id, first.doc.message_id);
  EXPECT_EQ(second.doc.subject, "two");
  EXPECT_EQ(second.updated_at_ms, 5001);
  EXPECT_EQ(second.thread_id, std::nullopt) << "a save without a thread clears it";

  // Same millisecond again still moves forward; a later clock wins.
  save(id, "acc1", doc, 5001);
  EXPECT_EQ(load(id).updated_at_ms, 5002);
  save(id, "acc1", doc, 9000);
  EXPECT_EQ(load(id).updated_at_ms, 9000);

  // A given Message-ID is stored exactly.
  doc.message_id = "<given@x>";
  save(id, "acc1", doc, 9001);
  EXPECT_EQ(load(id).doc.message_id, "<given@x>");
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 1);
}

TEST_F(DraftsTable, a_stored_document_that_does_not_read_fails_the_save_and_stays) {
  fx.draft("d1", "acc1", std::nullopt, "{broken", 7);
  auto r = save_draft(fx.store(), std::string("d1"), "acc1", std::nullopt, DraftDoc{}, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("mail store: corrupt draft d1: ", 0), 0u) << r.error().text();
  EXPECT_EQ(fx.scalar_text("SELECT json || updated_at_ms FROM drafts WHERE id = 'd1'"), "{broken7");
}

TEST_F(DraftsTable, unknown_account_is_refused_and_nothing_is_stored) {
  auto r = save_draft(fx.store(), std::nullopt, "nobody", std::nullopt, DraftDoc{}, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mail store: unknown account nobody");
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);
}

TEST_F(DraftsTable, queued_flag_follows_any_outbox_row) {
  const auto id = save(std::nullopt, "acc1");
  EXPECT_FALSE(load(id).queued);
  for (const char* state : {"pending", "in_flight", "unconfirmed", "failed"}) {
    fx.exec("DELETE FROM outbox");
    fx.outbox("o1", "acc1", id, state);
    EXPECT_TRUE(load(id).queued) << state;
  }
}

TEST_F(DraftsTable, queued_draft_saves_in_place_but_does_not_move) {
  DraftDoc doc;
  doc.subject = "first";
  const auto id = save(std::nullopt, "acc1", doc, 100);
  fx.outbox("o1", "acc1", id);
  doc.subject = "edited";
  save(id, "acc1", doc, 200);
  EXPECT_EQ(load(id).doc.subject, "edited");

  auto moved = save_draft(fx.store(), id, "acc2", std::nullopt, doc, 300);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "mail store: draft_is_sending");
  EXPECT_EQ(load(id).account_id, "acc1");
}

TEST_F(DraftsTable, moving_a_draft_records_its_server_copy_and_starts_over) {
  fx.mailbox("acc1", "INBOX.Drafts", "drafts");
  DraftDoc doc;
  doc.from_addr = "me@example.org";
  const auto id = save(std::nullopt, "acc1", doc, 100, std::string("t1"));
  const auto old_message_id = load(id).doc.message_id;
  fx.exec("UPDATE drafts SET server_uid = 17, server_mailbox_id = 'acc1|Old' WHERE id = '" + id + "'");
  fx.kv("mail_draft_uploaded:" + id, "100");

  doc.from_addr = "other@example.net";
  save(id, "acc2", doc, 50);
  const auto moved = load(id);
  EXPECT_EQ(moved.account_id, "acc2");
  EXPECT_EQ(moved.server_uid, std::nullopt);
  EXPECT_EQ(moved.updated_at_ms, 50) << "a new row under the new account";
  EXPECT_NE(moved.doc.message_id, old_message_id);
  EXPECT_NE(moved.doc.message_id.find("@example.net>"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'mail_draft_uploaded:" + id + "'"), 0);
  // The copy is to be deleted from the drafts mailbox the account has now.
  const auto pending = kv_get(fx.store(), "mail_draft_server_delete:acc1:17");
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  // With the copy's Message-ID, so only that message is ever deleted under this UID.
  EXPECT_EQ(parse_server_delete(**pending), (ServerDelete{"acc1", "INBOX.Drafts", 17, old_message_id}));
}

TEST_F(DraftsTable, a_failed_move_keeps_the_draft_where_it_was) {
  fx.mailbox("acc1", "Drafts", "drafts");
  const auto id = save(std::nullopt, "acc1", DraftDoc{}, 100);
  fx.exec("UPDATE drafts SET server_uid = 5 WHERE id = '" + id + "'");
  // Makes the insert of the moved row fail after the old row and keys were handled.
  fx.exec(
      "CREATE TRIGGER refuse_acc2 BEFORE INSERT ON drafts WHEN NEW.account_id = 'acc2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = save_draft(fx.store(), id, "acc2", std::nullopt, DraftDoc{}, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mail store: refused");
  const auto kept = load(id);
  EXPECT_EQ(kept.account_id, "acc1");
  EXPECT_EQ(kept.server_uid, 5);
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key LIKE 'mail_draft_server_delete:%'"), 0);
}

TEST_F(DraftsTable, delete_removes_row_and_marker_and_records_the_copy_only_with_a_drafts_mailbox) {
  const auto with_copy = save(std::nullopt, "acc1");
  const auto without_mailbox = save(std::nullopt, "acc2");
  fx.exec("UPDATE drafts SET server_uid = 9");
  for (const auto& id : {with_copy, without_mailbox}) fx.kv("mail_draft_uploaded:" + id, "1");
  // Keys of other drafts that merely share a prefix stay.
  fx.kv("mail_draft_uploaded:" + with_copy + "x", "1");
  fx.mailbox("acc1", "Drafts", "drafts");

  ASSERT_TRUE(delete_draft(fx.store(), load(with_copy)).has_value());
  ASSERT_TRUE(delete_draft(fx.store(), load(without_mailbox)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'mail_draft_uploaded:" + with_copy + "x'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key LIKE 'mail_draft_uploaded:%'"), 1);
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(key) FROM kv WHERE key LIKE 'mail_draft_server_delete:%'"),
            "mail_draft_server_delete:acc1:9");

  // Deleting again (the row already gone) is no error.
  DraftRecord gone;
  gone.id = with_copy;
  gone.account_id = "acc1";
  EXPECT_TRUE(delete_draft(fx.store(), gone).has_value());
}

TEST_F(DraftsTable, list_orders_by_save_time_filters_by_account_and_fails_on_one_corrupt_row) {
  fx.draft("old", "acc1", std::nullopt, "{}", 10);
  fx.draft("new", "acc2", std::string("t"), R"({"subject":"s"})", 30);
  fx.draft("mid", "acc1", std::nullopt, "{}", 20);
  auto all = query_drafts(fx.store(), DraftFilter::AccountOrAll, "");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "new");
  EXPECT_EQ((*all)[0].doc.subject, "s");
  EXPECT_EQ((*all)[1].id, "mid");
  EXPECT_EQ((*all)[2].id, "old");
  auto one = query_drafts(fx.store(), DraftFilter::AccountOrAll, "acc1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 2u);
  // An account id that looks like SQL is only a value.
  EXPECT_EQ(query_drafts(fx.store(), DraftFilter::AccountOrAll, "' OR 1=1 --")->size(), 0u);

  fx.draft("bad", "acc2", std::nullopt, R"({"subject":"a","subject":"b"})", 5);
  auto broken = query_drafts(fx.store(), DraftFilter::AccountOrAll, "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "mail store: corrupt draft bad: duplicate field `subject`");
  EXPECT_TRUE(query_drafts(fx.store(), DraftFilter::AccountOrAll, "acc1").has_value());
  EXPECT_FALSE(load_draft(fx.store(), "bad").has_value());
  EXPECT_EQ(load_draft(fx.store(), "missing")->has_value(), false);
}

TEST(DraftChanged, reaches_a_subscriber_of_the_bus) {
  MailHostState host;
  emit_draft_changed(host, "nobody-listens");  // no receiver: dropped, no failure
  auto rx = host.events->subscribe();
  emit_draft_changed(host, "d-1");
  auto got = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<MailEvent>(got));
  const auto& event = std::get<MailEvent>(got);
  ASSERT_TRUE(std::holds_alternative<DraftChangedEvent>(event));
  EXPECT_EQ(json_text(mail_event_json(event)), R"({"kind":"draft_changed","draftId":"d-1","serverUid":null})");
  EXPECT_TRUE(std::holds_alternative<BroadcastEmpty>(rx.try_recv()));
}

}  // namespace
}  // namespace tevra
