/*
 * Checks how a thread's row is read from thread_views, completed by an overlay built from
 * key-value entries and outbox rows, and written as JSON, together with the small functions that
 * check ids and build image keys and search terms. The database tests share a fixture of one
 * account and three mailboxes. They store messages through it and then overwrite columns by SQL,
 * so the reader meets values the test has chosen. The load and overlay helpers take a fresh read
 * handle per call, so each sees what was written before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/store/thread_row.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using test::MailFixture;

// arch2 is created after archive but is expected to have the lower id, so choosing the first
// mailbox created cannot pass for choosing the lowest id.
class ThreadRows : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("a");
    inbox = fx.mailbox("a", "INBOX", "inbox");
    archive = fx.mailbox("a", "Archive", "archive");
    arch2 = fx.mailbox("a", "Arch0", "archive");
  }
  // A failed read is reported here and then comes back as nullopt, so a test that expects no row
  // still fails on an error instead of taking it for an absent thread.
  std::optional<ThreadRow> load(const std::string& thread) {
    auto r = fx.store().read();
    auto row = load_thread_row(*r, thread);
    EXPECT_TRUE(row) << row.error().text();
    return row ? *row : std::nullopt;
  }
  ThreadOverlay overlay() {
    auto r = fx.store().read();
    return load_thread_overlay(*r).value();
  }
  MailFixture fx;
  std::string inbox, archive, arch2;
};

TEST_F(ThreadRows, inbox_row_wins_then_lowest_mailbox_id) {
  fx.message({.account = "a", .thread = "t", .mailboxes = {archive, inbox}});
  fx.message({.account = "a", .thread = "u", .mailboxes = {archive, arch2}});
  // Each row's subject becomes its own mailbox id, so the subject that load returns tells which
  // row was picked.
  fx.exec("UPDATE thread_views SET subject = mailbox_id");
  EXPECT_EQ(load("t")->subject, inbox);
  EXPECT_EQ(load("u")->subject, arch2);
  EXPECT_EQ(load("nothing"), std::nullopt);
}

// The JSON keeps only the kind of a custom tab: "custom:abc" is written as "custom". Matching is
// case sensitive, so "Newsletters" falls back to "personal" like any unknown text. Counts and
// flags above 1, here 3 and 7, must come out as plain true.
TEST_F(ThreadRows, tab_text_and_truth_values_read_back) {
  struct Case {
    std::string stored;
    std::string written;
  } cases[] = {{"custom:abc", "custom"}, {"custom:", "custom"}, {"custom", "custom"},
               {"newsletters", "newsletters"}, {"notifications", "notifications"},
               {"Newsletters", "personal"}, {"weird", "personal"}};
  fx.message({.account = "a", .thread = "t", .mailboxes = {inbox}});
  for (const auto& c : cases) {
    fx.exec("UPDATE thread_views SET tab = '" + c.stored + "', unread_count = 3, pinned = 7");
    auto j = thread_row_json(*load("t"));
    EXPECT_EQ(j["tab"], c.written) << c.stored;
    EXPECT_EQ(j["unread"], true);
    EXPECT_EQ(j["pinned"], true);
  }
  fx.exec("UPDATE thread_views SET unread_count = 0");
  EXPECT_FALSE(load("t")->unread);
  // The name that the JSON drops is still held by the parsed tab and survives a round trip.
  EXPECT_EQ(format_tab(parse_tab("custom:x")), "custom:x");
}

TEST_F(ThreadRows, wrong_column_types_fail_the_row) {
  fx.message({.account = "a", .thread = "t", .mailboxes = {inbox}});
  struct Case {
    std::string update;
    std::string error_start;
  } cases[] = {
      {"subject = NULL", "Invalid column type Null at index: 2, name: subject"},
      {"last_date_ms = 'x'", "Invalid column type Text at index: 5, name: last_date_ms"},
      {"senders_json = '{}'", "Conversion error from type Text at index: 4"},
  };
  // NOT NULL forbids storing such values; a select that rewrites one column
  // shows what the row reader does with a damaged or foreign file.
  for (const auto& c : cases) {
    auto w = fx.store().write();
    // Splits "subject = NULL" into the column "subject" and the expression "NULL"; the + 2 steps
    // over the equals sign and the space after it, so the cases must keep that spacing.
    std::string col = c.update.substr(0, c.update.find(' '));
    std::string expr = c.update.substr(c.update.find('=') + 2);
    std::string cols(THREAD_ROW_COLUMNS);
    auto pos = cols.find(col);
    // The expression takes the column's place in the list and its name as alias, giving "NULL AS
    // subject". Position and name both stay the same, which the index and name in the expected
    // errors depend on.
    std::string sel = cols.substr(0, pos) + expr + " AS " + col + cols.substr(pos + col.size());
    auto q = w->prepare("SELECT " + sel + " FROM thread_views").value();
    ASSERT_TRUE(q.step().value());
    auto row = read_thread_row(q);
    ASSERT_FALSE(row) << c.update;
    EXPECT_TRUE(row.error().message.starts_with(c.error_start)) << row.error().message;
  }
}

// A due time must be written as a whole number that fits in 64 signed bits: 1e3 is refused for its
// form, and 9223372036854775808 is one past the largest value. Zero and negative times are kept. A
// repeated dueMs spoils the entry, while a repeated armedAtMs or an extra key does not.
TEST_F(ThreadRows, overlay_reads_only_well_formed_entries) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> due;
  } follow_ups[] = {
      {R"({"dueMs":5,"armedAtMs":1})", 5},
      {R"({"dueMs":0})", 0},
      {R"({"dueMs":-7})", -7},
      {R"({"dueMs":1.5})", std::nullopt},
      {R"({"dueMs":1e3})", std::nullopt},
      {R"({"dueMs":9223372036854775808})", std::nullopt},
      {R"({"armedAtMs":1})", std::nullopt},
      {R"({"dueMs":1,"dueMs":2})", std::nullopt},
      {R"({"dueMs":3,"armedAtMs":1,"armedAtMs":2,"extra":[]})", 3},
      {"not json", std::nullopt},
      {"[5, 1]", std::nullopt},
  };
  int n = 0;
  for (const auto& c : follow_ups) fx.kv("followup:f" + std::to_string(n++), c.value);
  struct Ret {
    std::string value;
    bool kept;
  } returned[] = {{"reply", true}, {"snooze", true}, {"Reply", false}, {"reply ", false}, {"", false}};
  n = 0;
  for (const auto& c : returned) fx.kv("returned:r" + std::to_string(n++), c.value);

  auto o = overlay();
  // Numbering restarts with each pass, so case number i is looked up under the same id it was
  // stored under.
  n = 0;
  for (const auto& c : follow_ups) {
    auto it = o.follow_ups.find("f" + std::to_string(n++));
    // An entry missing from the map is compared as nullopt, the value the refused cases expect.
    EXPECT_EQ(it == o.follow_ups.end() ? std::nullopt : std::optional(it->second), c.due) << c.value;
  }
  n = 0;
  for (const auto& c : returned) EXPECT_EQ(o.returned.count("r" + std::to_string(n++)), c.kept ? 1u : 0u) << c.value;
}

TEST_F(ThreadRows, most_advanced_outbox_state_wins_in_any_order) {
  struct Case {
    std::vector<std::string> states;
    std::string expected;
  } cases[] = {
      {{"pending", "unconfirmed"}, "unconfirmed"},
      {{"unconfirmed", "pending"}, "unconfirmed"},
      {{"in_flight", "pending"}, "in_flight"},
      {{"pending", "pending"}, "pending"},
      {{"sent", "pending"}, "pending"},
  };
  for (const auto& c : cases) {
    // The ids d0, o0 and so on are used again by the next case, so the rows of the last one have
    // to go first.
    fx.exec("DELETE FROM outbox; DELETE FROM drafts");
    int n = 0;
    for (const auto& s : c.states) {
      auto id = std::to_string(n++);
      // The thread is named only on the draft; the outbox row leads to it through the draft's id.
      fx.draft("d" + id, "a", "t");
      fx.outbox("o" + id, "a", "d" + id, s);
    }
    EXPECT_EQ(overlay().outbox.at("t"), c.expected);
  }
}

TEST(ThreadOverlayApply, follow_up_and_reason_replaced_outbox_kept) {
  ThreadOverlay o;
  o.outbox["t"] = "unconfirmed";
  o.follow_ups["t"] = 9;
  ThreadRow row;
  row.thread_id = "t";
  row.follow_up_at_ms = 1;
  row.return_reason = "reply";
  row.outbox_state = "pending";
  // The overlay has a due time but no reason for t: 1 becomes 9 and "reply" is cleared, while the
  // row's own "pending" stands against the overlay's "unconfirmed".
  apply_thread_overlay(o, row);
  EXPECT_EQ(row.follow_up_at_ms, 9);
  EXPECT_EQ(row.return_reason, std::nullopt);
  EXPECT_EQ(row.outbox_state, "pending");
  // Only a row without an outbox state takes the one from the overlay.
  row.outbox_state.reset();
  apply_thread_overlay(o, row);
  EXPECT_EQ(row.outbox_state, "unconfirmed");
}

TEST(ThreadRowJson, writes_eighteen_keys_in_order) {
  ThreadRow r;
  r.thread_id = "t";
  r.account_id = "a";
  r.senders = {{"N", "n@x"}};
  r.tab = TabKind::Custom;
  // The whole text is compared, so key order matters, and unset optional values must appear as
  // null rather than be left out.
  EXPECT_EQ(serialize_thread_row(r),
            R"({"threadId":"t","accountId":"a","subject":"","snippet":"","senders":[{"name":"N","email":"n@x"}],)"
            R"("lastDateMs":0,"messageCount":0,"unread":false,"pinned":false,"hasAttachments":false,"hasInvite":false,)"
            R"("tab":"custom","priority":false,"muted":false,"snoozedUntilMs":null,"followUpAtMs":null,)"
            R"("returnReason":null,"outboxState":null})");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, whose encoding is EF BF BD, and the text
  // around it is kept.
  r.subject = "bad \xff byte";
  EXPECT_NE(serialize_thread_row(r).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

// A list holds 1 to 500 ids. An id may be 512 characters long but not 513, and not empty; control
// characters are refused, including DEL and U+0085, which is two bytes in UTF-8.
TEST(ThreadIds, count_and_each_id_are_checked) {
  std::vector<std::string> ok(500, "t");
  EXPECT_TRUE(validate_thread_ids(ok));
  EXPECT_EQ(validate_thread_ids({}).error(), "invalid_thread_ids");
  std::vector<std::string> many(501, "t");
  EXPECT_EQ(validate_thread_ids(many).error(), "invalid_thread_ids");
  for (std::string bad : {std::string(), std::string(513, 'x'), std::string("a\nb"), std::string("a\x7f"),
                          std::string("a\xc2\x85")}) {
    // The bad id stands second, so a check of the first id alone would not find it.
    std::vector<std::string> ids{"fine", bad};
    EXPECT_EQ(validate_thread_ids(ids).error(), "invalid_id");
  }
  std::vector<std::string> unicode{"ü-thread", std::string(512, 'x')};
  EXPECT_TRUE(validate_thread_ids(unicode));
}

TEST(ImageAllowKey, trims_and_lowers_ascii_only) {
  EXPECT_EQ(image_allow_key(" \t\u2003Ann.Smith@Example.ORG \n"), "images_allow:ann.smith@example.org");
  EXPECT_EQ(image_allow_key("ÉLODIE@X.fr"), "images_allow:Élodie@x.fr");
}

TEST(FtsPrefixTerm, cleans_quotes_and_columns) {
  // Control characters are dropped, so text with nothing else but white space gives no term. The
  // literal for "ab" is split in two because "\x01b" would be read as a single escape.
  struct Case {
    std::optional<std::string_view> column;
    std::string text;
    std::optional<std::string> term;
  } cases[] = {
      {std::nullopt, "inv", "\"inv\"*"},
      {"from_t", " ann ", "from_t : \"ann\"*"},
      {std::nullopt, "say \"hi\"", "\"say \"\"hi\"\"\"*"},
      {std::nullopt, " \t\x01\u00a0\xc2\x90 ", std::nullopt},
      {"subject", "a\x01" "b", "subject : \"ab\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_prefix_term(c.column, c.text), c.term) << c.text;
}

// The terms are safe inside an FTS5 MATCH: a quote in user text cannot break out.
TEST(FtsPrefixTerm, terms_match_through_fts5) {
  MailFixture fx;
  fx.exec("INSERT INTO messages_fts (rowid, subject, from_t) VALUES (1, 'invoice \"quoted\" OR', 'Ann ann@x')");
  for (auto [col, text] : {std::pair<std::optional<std::string_view>, std::string>{std::nullopt, "inv"},
                           {"from_t", "an"}, {std::nullopt, "\"quoted"}, {"subject", "OR"}}) {
    auto term = fts_prefix_term(col, text).value();
    // The term goes into an SQL string literal, so its single quotes are doubled here; the double
    // quotes are left for FTS5 to read. Quoted, OR is searched for as a word and is not an
    // operator.
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '" + [&] {
      std::string s;
      for (char ch : term) s += ch == '\'' ? std::string("''") : std::string(1, ch);
      return s;
    }() + "'"), 1) << term;
  }
}

}  // namespace
}  // namespace tevra
