/*
 * Checks the thread_views rows that are derived from a thread's messages, their mailboxes and the
 * threads table, and the address list text those rows carry for senders. Messages go in through
 * the fixture, and helpers read the resulting rows back in mailbox order for comparison. Where a
 * test changes a table by SQL it calls rebuild itself before looking at the rows. The last tests
 * need no database and cover the parser and the writer of address lists.
 */
#include <gtest/gtest.h>

#include "mail/store/addresses.h"
#include "mail/store/thread_views.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using test::MailFixture;
using test::NewMessage;

// Filled by position in views, so the fields must stay in the order of the columns selected there.
struct ViewRow {
  std::string mailbox;
  std::string tab;
  std::int64_t last_date, count, unread, flagged;
  std::string subject, snippet, senders;
};

// Rows come back sorted by mailbox id, so tests can index them; a thread without rows gives an
// empty vector.
std::vector<ViewRow> views(MailFixture& fx, const std::string& thread) {
  auto r = fx.store().read();
  auto st = r->prepare(
                 "SELECT mailbox_id, tab, last_date_ms, message_count, unread_count, flagged, subject, snippet, "
                 "senders_json FROM thread_views WHERE thread_id = ?1 ORDER BY mailbox_id")
                .value();
  st.bind(1, thread);
  std::vector<ViewRow> out;
  while (st.step().value()) {
    out.push_back({st.text(0), st.text(1), st.int64(2), st.int64(3), st.int64(4), st.int64(5), st.text(6),
                   st.text(7), st.text(8)});
  }
  return out;
}

class ThreadViews : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("a");
    inbox = fx.mailbox("a", "INBOX", "inbox");
    archive = fx.mailbox("a", "Archive", "archive");
  }
  // Fills in what a test leaves out, thread t and the inbox, and returns the message id that later
  // SQL uses. The account is set to a in every case.
  std::int64_t msg(NewMessage s) {
    s.account = "a";
    if (s.thread.empty()) s.thread = "t";
    if (s.mailboxes.empty()) s.mailboxes = {inbox};
    return fx.message(s);
  }
  MailFixture fx;
  std::string inbox, archive;
};

// Senders: walk newest to oldest, skip emails already taken (ASCII case
// folded), keep three, oldest of them first.
TEST_F(ThreadViews, sender_order_and_case_folding) {
  // In the first case the walk from the newest takes c, a and b and skips the older a; turned
  // round, that gives b, a, c. For pq and PQ the newer spelling is the one kept. Two empty
  // addresses count as one sender.
  struct Case {
    std::vector<std::string> emails;  // oldest first
    std::string expected;
  } cases[] = {
      {{"a@x", "b@x", "a@x", "c@x"},
       R"([{"name":"b","email":"b@x"},{"name":"a","email":"a@x"},{"name":"c","email":"c@x"}])"},
      {{"pq@x", "PQ@x", "r@x"}, R"([{"name":"PQ","email":"PQ@x"},{"name":"r","email":"r@x"}])"},
      {{"d@x", "c@x", "b@x", "a@x"},
       R"([{"name":"c","email":"c@x"},{"name":"b","email":"b@x"},{"name":"a","email":"a@x"}])"},
      // Only ASCII letters fold: É and é are different senders.
      {{"É@x", "é@x"}, R"([{"name":"É","email":"É@x"},{"name":"é","email":"é@x"}])"},
      {{"", ""}, R"([{"name":"","email":""}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string thread = "s" + std::to_string(n++);
    std::int64_t date = 100;
    for (const auto& e : c.emails) {
      // Dates rise by one per message, so list order is age order. The name is the part before the
      // @, which shows which message an entry was taken from.
      msg({.thread = thread, .from_name = e.empty() ? "" : e.substr(0, e.find('@')), .from_email = e,
           .date_ms = date++});
    }
    auto v = views(fx, thread);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].senders, c.expected) << thread;
  }
}

// The third message is filed in both mailboxes but counts once, so each row says 3 and not 4. Only
// the first is seen, which leaves 2 unread. The subject is neither the empty one of the oldest
// message nor the "Re:" form of the newest.
TEST_F(ThreadViews, one_row_per_mailbox_with_thread_wide_values) {
  msg({.mailboxes = {inbox}, .subject = "", .snippet = "first", .date_ms = 10, .flags = kFlagSeen});
  msg({.mailboxes = {archive}, .subject = "Hello", .snippet = "second", .date_ms = 20, .flags = kFlagFlagged});
  msg({.mailboxes = {archive, inbox}, .subject = "Re: Hello", .snippet = "", .date_ms = 30});
  auto v = views(fx, "t");
  ASSERT_EQ(v.size(), 2u);
  for (const auto& r : v) {
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.unread, 2);
    EXPECT_EQ(r.flagged, 1);
    EXPECT_EQ(r.last_date, 30);
    EXPECT_EQ(r.subject, "Hello");
    EXPECT_EQ(r.snippet, "") << "snippet of the newest, even when empty";
  }
  EXPECT_EQ(v[0].mailbox, archive);
  EXPECT_EQ(v[1].mailbox, inbox);
}

// The deleted message is the newer one, so counting it would show in the last date as 20 instead
// of 10.
TEST_F(ThreadViews, deleted_messages_are_hidden) {
  auto m1 = msg({.mailboxes = {inbox}, .subject = "kept", .date_ms = 10});
  msg({.mailboxes = {archive}, .subject = "gone", .date_ms = 20, .flags = kFlagDeleted});
  auto v = views(fx, "t");
  ASSERT_EQ(v.size(), 1u) << "a mailbox holding only a deleted message gets no row";
  EXPECT_EQ(v[0].mailbox, inbox);
  EXPECT_EQ(v[0].count, 1);
  EXPECT_EQ(v[0].last_date, 10);

  // State kept for the thread must not hold it in place: once its last visible message is deleted,
  // a rebuild leaves neither view rows nor a threads row.
  fx.thread_state("t", "a", true);
  fx.exec("UPDATE messages SET flags = 16 WHERE id = " + std::to_string(m1));
  fx.rebuild("t");
  EXPECT_TRUE(views(fx, "t").empty());
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM threads WHERE id = 't'"), 0);
}

// Messages without a tab are passed over, not taken as personal: with newsletters, custom:x and
// then none, the newest tab that is set is custom:x.
TEST_F(ThreadViews, tab_is_newest_non_null_else_personal) {
  struct Case {
    std::vector<std::optional<std::string>> tabs;  // oldest first
    std::string expected;
  } cases[] = {
      {{std::nullopt, std::nullopt}, "personal"},
      {{"newsletters", std::nullopt, std::nullopt}, "newsletters"},
      {{"newsletters", "custom:x", std::nullopt}, "custom:x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string thread = "tab" + std::to_string(n++);
    std::int64_t d = 1;
    for (const auto& t : c.tabs) msg({.thread = thread, .date_ms = d++, .tab = t});
    EXPECT_EQ(views(fx, thread).at(0).tab, c.expected);
  }
}

// A thread the user has not touched must read as not pinned and not muted, with a null snooze time
// rather than zero. It has a single row, so the select needs no condition.
TEST_F(ThreadViews, user_state_comes_from_threads_row) {
  msg({});
  auto r = fx.store().read();
  auto st = r->prepare("SELECT pinned, muted, snoozed_until_ms IS NULL FROM thread_views").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.int64(0), 0);
  EXPECT_EQ(st.int64(1), 0);
  EXPECT_EQ(st.int64(2), 1);
}

// Every column of the thread's rows, one text per row.
std::vector<std::string> full_rows(MailFixture& fx, const std::string& thread) {
  auto r = fx.store().read();
  auto st = r->prepare(
                 "SELECT mailbox_id, account_id, role, tab, last_date_ms, message_count, unread_count, flagged,"
                 " has_attachments, has_invite, priority, pinned, muted, snoozed_until_ms, subject, snippet,"
                 " senders_json FROM thread_views WHERE thread_id = ?1 ORDER BY mailbox_id")
                .value();
  st.bind(1, thread);
  std::vector<std::string> out;
  while (st.step().value()) {
    std::string row;
    // The bound 17 is the number of columns selected above; a column added there without raising
    // it would go uncompared. Null is spelled out so that it differs from empty text.
    for (int i = 0; i < 17; ++i) row += (st.opt_text(i) ? *st.opt_text(i) : std::string("NULL")) + "|";
    out.push_back(row);
  }
  return out;
}

// Rows are updated in place; after each change they must equal the rows a
// rebuild writes into an empty table.
TEST_F(ThreadViews, rows_updated_in_place_equal_rows_built_afresh) {
  // Two messages with different senders, subjects and dates, so that a change to either one can
  // move the derived values.
  const auto m1 = msg({.from_email = "a@x", .subject = "Hi", .snippet = "one", .date_ms = 100});
  const auto m2 = msg({.from_email = "b@x", .subject = "Re: Hi", .snippet = "two", .date_ms = 200});
  const std::string id1 = std::to_string(m1), id2 = std::to_string(m2);
  // The changes build on each other and their order matters: the inbox rows can be removed near
  // the end only because the second message was filed in the archive before, which keeps the
  // thread from losing its last row.
  struct Change {
    const char* what;
    std::string sql;  // empty: a message is added instead
  } changes[] = {
      {"an older message arrives", ""},
      {"read", "UPDATE messages SET flags = 1 WHERE id = " + id2},
      {"every message read", "UPDATE messages SET flags = flags | 1 WHERE thread_id = 't'"},
      {"flagged", "UPDATE messages SET flags = 8 WHERE id = " + id1},
      {"attachment and invite", "UPDATE messages SET has_attachments = 1, has_invite = 1 WHERE id = " + id1},
      {"priority", "UPDATE messages SET priority = 1 WHERE id = " + id2},
      {"tab", "UPDATE messages SET tab = 'newsletters' WHERE id = " + id2},
      {"newest date", "UPDATE messages SET date_ms = 300 WHERE id = " + id1},
      {"snippet and subject", "UPDATE messages SET snippet = 'new', subject = 'Other' WHERE id = " + id1},
      {"sender", "UPDATE messages SET from_email = 'c@x', from_name = 'c' WHERE id = " + id1},
      {"pinned, muted, snoozed", "UPDATE threads SET pinned = 1, muted = 1, snoozed_until_ms = 5 WHERE id = 't'"},
      {"unpinned", "UPDATE threads SET pinned = 0, snoozed_until_ms = NULL WHERE id = 't'"},
      {"filed in a second mailbox",
       "INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('" + archive + "', 900, " + id2 + ")"},
      {"mailbox role", "UPDATE mailboxes SET role = 'custom' WHERE id = '" + archive + "'"},
      {"gone from the inbox", "DELETE FROM message_mailboxes WHERE mailbox_id = '" + inbox + "'"},
      {"unread again", "UPDATE messages SET flags = 0 WHERE id = " + id1},
  };
  for (const auto& c : changes) {
    // The added message is dated 50, before the other two at 100 and 200, so it joins the thread
    // at its old end.
    if (c.sql.empty()) fx.message({.account = "a", .thread = "t", .mailboxes = {inbox}, .from_email = "d@x", .snippet = "zero",
                  .date_ms = 50},
                 false);
    else fx.exec(c.sql);
    // This rebuild finds the rows left by the pass before and has to bring them up to date; the
    // one after the delete starts with none.
    fx.rebuild("t");
    const auto in_place = full_rows(fx, "t");
    fx.exec("DELETE FROM thread_views WHERE thread_id = 't'");
    fx.rebuild("t");
    EXPECT_EQ(in_place, full_rows(fx, "t")) << c.what;
    // Two empty results would also be equal, so the comparison proves something only when there
    // are rows.
    EXPECT_FALSE(in_place.empty()) << c.what;
  }
}

// Unknown keys are ignored, but name and email must each be a string, and a second email is
// refused rather than one of the two being chosen. Text after the closing bracket and an empty
// input are errors too, not an empty list.
TEST(AddressList, parse_accepts_objects_and_pairs_and_rejects_the_rest) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<Address> expected;
  } cases[] = {
      {"[]", true, {}},
      {R"( [{"name":"A","email":"a@x","extra":1},["B","b@x"]] )", true, {{"A", "a@x"}, {"B", "b@x"}}},
      {R"([{"email":"a@x"}])", false, {}},
      {R"([{"name":"A","email":"a@x","email":"b@x"}])", false, {}},
      {R"([{"name":"A","email":null}])", false, {}},
      {R"(["a@x"])", false, {}},
      {R"({"name":"A","email":"a@x"})", false, {}},
      {R"([] x)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // The 4 is a column index that serves only the error text, where it must appear again.
    auto r = parse_address_list(4, c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) EXPECT_EQ(*r, c.expected);
    if (!r) EXPECT_TRUE(r.error().message.starts_with("Conversion error from type Text at index: 4, ")) << r.error().message;
  }
}

// Double quotes and backslashes are escaped and the apostrophe is left alone. An empty name is
// still written out, since the parser refuses an object without one.
TEST(AddressList, writer_escapes_and_round_trips) {
  std::vector<Address> list{{"Ann \"Q\" \\ O'Neil", "ann@x"}, {"", "b@x"}};
  auto text = write_address_list(list);
  EXPECT_EQ(text, R"([{"name":"Ann \"Q\" \\ O'Neil","email":"ann@x"},{"name":"","email":"b@x"}])");
  EXPECT_EQ(parse_address_list(0, text).value(), list);
  // An empty list is written as "[]", which the parser accepts, and not as empty text, which it
  // refuses.
  EXPECT_EQ(write_address_list({}), "[]");
}

}  // namespace
}  // namespace tevra
