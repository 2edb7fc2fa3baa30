/*
 * Checks which threads a list request returns, in what order, and where a page ends. A request
 * names a view and perhaps a tab, a cursor and a limit; list_threads_query answers it from the
 * store of the engine installed in the host. Some tests instead take the SQL from paged_list_sql
 * and ask SQLite for its plan, to hold the statements to index order. Unified and mailbox lists
 * continue from a cursor of date and thread id, while follow-ups, new senders and the outbox come
 * whole in one answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "mail/store/list_query.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using test::MailFixture;
using test::NewMessage;

// Shared ground for the tests: two accounts, an inbox in each, and two archive mailboxes and a
// sent mailbox in the first. The mailbox ids are set in SetUp because messages are filed by id,
// and the engine is installed last, over the same store that the fixture fills. A test may go on
// adding rows between queries.
class ListQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("a", "me@a.org");
    fx.account("b", "Me@B.org");
    inbox = fx.mailbox("a", "INBOX", "inbox");
    inbox_b = fx.mailbox("b", "INBOX", "inbox");
    archive = fx.mailbox("a", "Archive", "archive");
    archive2 = fx.mailbox("a", "Old", "archive");
    sent = fx.mailbox("a", "Sent", "sent");
    install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
  }
  // Files the message in account a's inbox unless the caller says otherwise. The two defaults are
  // independent: a message for account b must name its mailbox as well, or it lands in a's inbox.
  std::int64_t msg(NewMessage s) {
    if (s.account.empty()) s.account = "a";
    if (s.mailboxes.empty()) s.mailboxes = {inbox};
    return fx.message(s);
  }
  // The clock is passed in, so due times can be tested to the exact millisecond; 1000 is the time
  // unless a test gives another.
  Result<ThreadPage> list(ListIn in, std::int64_t now = 1000) { return list_threads_query(in, host, now); }
  static ListIn unified(std::uint32_t limit, std::optional<ListCursor> after = std::nullopt) {
    return ListIn{.view = {.kind = ViewIn::Kind::Unified, .role = MailboxRole::Inbox}, .after = after, .limit = limit};
  }
  static std::vector<std::string> ids(const ThreadPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.thread_id);
    return out;
  }
  MailFixture fx;
  MailHostState host;
  std::string inbox, inbox_b, archive, archive2, sent;
};

TEST_F(ListQuery, pinned_rows_lead_the_first_page_only_and_pages_cover_all) {
  // Threads t100 to t162 have dates 1000 to 1062, so a higher number means a newer thread.
  for (int i = 0; i < 63; ++i) msg({.thread = "t" + std::to_string(100 + i), .date_ms = 1000 + i});
  for (int i : {5, 30, 60}) fx.thread_state("t" + std::to_string(100 + i), "a", true);
  auto first = list(unified(50));
  ASSERT_TRUE(first) << first.error();
  // Pinned rows come on top of the limit and do not use it up: 3 pinned and 50 unpinned make 53.
  ASSERT_EQ(first->rows.size(), 53u);
  auto first_ids = ids(*first);
  EXPECT_EQ((std::vector<std::string>(first_ids.begin(), first_ids.begin() + 3)),
            (std::vector<std::string>{"t160", "t130", "t105"}));
  ASSERT_TRUE(first->next);
  // The cursor is the date and id of the last row shown. That row is an unpinned one, since the
  // pinned rows lead the page, and the next page goes on just below it.
  EXPECT_EQ(*first->next, (ListCursor{first->rows.back().last_date_ms, first->rows.back().thread_id}));
  auto second = list(unified(50, first->next));
  ASSERT_TRUE(second);
  // Of the 60 unpinned threads 50 were on the first page, so 10 are left. That is less than the
  // limit, so no cursor follows.
  EXPECT_EQ(second->rows.size(), 10u);
  EXPECT_FALSE(second->next);
  std::set<std::string> seen;
  for (const auto& p : {*first, *second}) {
    for (const auto& r : p.rows) EXPECT_TRUE(seen.insert(r.thread_id).second) << r.thread_id;
  }
  EXPECT_EQ(seen.size(), 63u);
}

// Pinned rows lead a first page up to a fixed 500, whatever the page size: later pages hold only
// unpinned rows, so every pinned thread up to that number is reachable.
TEST_F(ListQuery, pinned_rows_are_capped_at_500_not_at_the_page_size) {
  struct Case {
    int pinned;
    int unpinned;
    std::uint32_t limit;
    std::size_t first_pinned;  // pinned rows on the first page
  };
  // The three cases put the pinned count above a small limit, above a large one, and above the cap
  // of 500. In the last, 502 pinned threads give a first page of 500 pinned rows and one unpinned
  // row.
  for (const Case c : {Case{5, 3, 2, 5}, Case{150, 10, 100, 150}, Case{502, 2, 1, 500}}) {
    SCOPED_TRACE(testing::Message() << c.pinned << " pinned, limit " << c.limit);
    MailFixture f;
    f.account("a");
    const std::string box = f.mailbox("a", "INBOX", "inbox");
    MailHostState h;
    install_mail_engine(h, std::make_shared<MailEngine>(MailEngine{"u", f.folder(), f.handle()}));
    std::set<std::string> pinned;
    for (int i = 0; i < c.pinned + c.unpinned; ++i) {
      // Counting from 1000 keeps the ids four digits long, so their text order is also their date
      // order. The check on the oldest pinned thread at the end of the loop relies on this.
      const std::string t = "t" + std::to_string(1000 + i);
      f.message({.account = "a", .thread = t, .mailboxes = {box}, .date_ms = 1000 + i});
      // The unpinned threads are the oldest odd ones, so the two kinds interleave by date.
      if (i % 2 == 1 && i / 2 < c.unpinned) continue;
      // With 5 pinned and 3 unpinned, indexes 1, 3 and 5 are skipped and 0, 2, 4, 6 and 7 are
      // pinned.
      f.thread_state(t, "a", true);
      pinned.insert(t);
    }
    ASSERT_EQ(static_cast<int>(pinned.size()), c.pinned);
    std::set<std::string> seen_pinned;
    std::set<std::string> seen;
    std::optional<ListCursor> cursor;
    int pages = 0;
    do {
      auto p = list_threads_query(unified(c.limit, cursor), h, 1000);
      ASSERT_TRUE(p) << p.error();
      std::size_t pinned_here = 0;
      for (const auto& r : p->rows) {
        EXPECT_TRUE(seen.insert(r.thread_id).second) << "listed twice: " << r.thread_id;
        if (r.pinned) {
          ++pinned_here;
          seen_pinned.insert(r.thread_id);
        }
      }
      // Later pages must hold no pinned row at all; a pinned thread left out by the cap does not
      // turn up further down either.
      EXPECT_EQ(pinned_here, pages == 0 ? c.first_pinned : 0u);
      cursor = p->next;
      // The bound ends the test if a cursor ever stops moving forward, which would otherwise loop
      // without end.
      ASSERT_LT(++pages, 20);
    } while (cursor);
    EXPECT_EQ(seen_pinned.size(), c.first_pinned);
    EXPECT_EQ(seen.size(), c.first_pinned + static_cast<std::size_t>(c.unpinned));
    // Beyond the cap, the newest pinned threads are the ones listed.
    if (c.first_pinned < pinned.size()) EXPECT_FALSE(seen_pinned.contains(*pinned.begin()));
  }
}

// Equal dates order by thread id; a cursor between them neither loses nor repeats a row.
TEST_F(ListQuery, keyset_pages_with_equal_dates) {
  for (const char* t : {"a", "b", "c", "d", "e"}) msg({.thread = t, .date_ms = 500});
  msg({.thread = "z", .date_ms = 400});
  // The limits cut the run of equal dates in different places. Limit 2 gives e d, c b, a z; limit
  // 3 gives e d c, b a z; limit 6 takes the six rows at once. In each case the last full page is
  // followed by an empty one.
  for (std::uint32_t limit : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> all;
    std::optional<ListCursor> cursor;
    int pages = 0;
    do {
      auto p = list(unified(limit, cursor));
      ASSERT_TRUE(p);
      auto got = ids(*p);
      all.insert(all.end(), got.begin(), got.end());
      cursor = p->next;
      ASSERT_LT(++pages, 20);
    } while (cursor);
    EXPECT_EQ(all, (std::vector<std::string>{"e", "d", "c", "b", "a", "z"}));
  }
}

TEST_F(ListQuery, limit_is_clamped_and_exact_end_still_gives_cursor) {
  for (int i = 0; i < 3; ++i) msg({.thread = "t" + std::to_string(i), .date_ms = i});
  // A limit of 0 is raised to 1 instead of giving an empty page.
  EXPECT_EQ(list(unified(0))->rows.size(), 1u);
  auto exact = list(unified(3));
  // A full page gives a cursor even when nothing lies behind it, so a caller must accept an empty
  // last page as the end.
  ASSERT_TRUE(exact->next);
  auto after = list(unified(3, exact->next));
  EXPECT_TRUE(after->rows.empty());
  EXPECT_FALSE(after->next);
  for (int i = 3; i < 520; ++i) msg({.thread = "t" + std::to_string(i), .date_ms = i});
  // There are 520 threads by now, so the 500 rows come from the upper bound on the limit and not
  // from a lack of threads.
  EXPECT_EQ(list(unified(501))->rows.size(), 500u);
}

TEST_F(ListQuery, views_tabs_and_cross_account_unification) {
  msg({.thread = "n1", .mailboxes = {inbox}, .date_ms = 3, .tab = "newsletters"});
  msg({.thread = "c1", .mailboxes = {inbox}, .date_ms = 2, .tab = "custom:x"});
  msg({.thread = "c2", .mailboxes = {inbox}, .date_ms = 1, .tab = "custom:y"});
  msg({.account = "b", .thread = "p1", .mailboxes = {inbox_b}, .date_ms = 4});
  // The thread sits in two archive mailboxes at once and must still be listed once in the unified
  // archive.
  msg({.thread = "ar", .mailboxes = {archive, archive2}, .date_ms = 5});
  msg({.thread = "s1", .mailboxes = {archive}, .date_ms = 6});
  // This puts s1 in the snoozed view; the expected lists show that it stays in the archive view as
  // well.
  fx.thread_state("s1", "a", false, false, 99);

  using K = ViewIn::Kind;
  // The first case merges both accounts by date, newest first. In the tab cases p1, stored without
  // a tab, counts as personal, and the id given with the personal tab has no effect.
  struct Case {
    ListIn in;
    std::vector<std::string> expected;
  } cases[] = {
      {unified(50), {"p1", "n1", "c1", "c2"}},
      {ListIn{.view = {.kind = K::Unified, .role = MailboxRole::Archive}, .limit = 50}, {"s1", "ar"}},
      {ListIn{.view = {.kind = K::Mailbox, .mailbox_id = inbox_b}, .limit = 50}, {"p1"}},
      {ListIn{.view = {.kind = K::Snoozed}, .limit = 50}, {"s1"}},
      {ListIn{.view = {.kind = K::Unified}, .tab = TabIn{TabKind::Newsletters}, .limit = 50}, {"n1"}},
      {ListIn{.view = {.kind = K::Unified}, .tab = TabIn{TabKind::Custom, "y"}, .limit = 50}, {"c2"}},
      {ListIn{.view = {.kind = K::Unified}, .tab = TabIn{TabKind::Personal, "ignored"}, .limit = 50}, {"p1"}},
  };
  for (const auto& c : cases) {
    auto p = list(c.in);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(ids(*p), c.expected);
  }
}

TEST_F(ListQuery, input_errors_come_before_the_engine_lookup) {
  using K = ViewIn::Kind;
  // No engine is installed in this host, so a request that passes the input checks ends with
  // "mail_not_started". An error about the input therefore proves that the check ran first.
  MailHostState empty;
  struct Case {
    ListIn in;
    MailHostState* host;
    std::string error;
  } cases[] = {
      {ListIn{.view = {.kind = K::Unified}, .tab = TabIn{TabKind::Custom}, .limit = 5}, &empty, "custom_tab_requires_id"},
      {ListIn{.view = {.kind = K::Unified}, .tab = TabIn{TabKind::Custom, ""}, .limit = 5}, &empty, "invalid_id"},
      {ListIn{.view = {.kind = K::Mailbox, .mailbox_id = ""}, .limit = 5}, &empty, "invalid_id"},
      {ListIn{.view = {.kind = K::Mailbox, .mailbox_id = "x"}, .limit = 5}, &empty, "mail_not_started"},
      {ListIn{.view = {.kind = K::Outbox}, .after = ListCursor{1, "x"}, .limit = 5}, &empty, "mail_not_started"},
  };
  // A custom tab with no id and one with an empty id give different errors. The mailbox "x" does
  // not exist, yet only the lack of an engine is reported, and a cursor on the outbox does not
  // spare it the engine lookup.
  for (const auto& c : cases) EXPECT_EQ(list_threads_query(c.in, *c.host, 0).error(), c.error);
}

TEST_F(ListQuery, follow_ups_due_answered_and_skipped) {
  auto base = msg({.thread = "due", .ext_id = "base", .date_ms = 1});
  (void)base;
  msg({.thread = "later", .date_ms = 2});
  msg({.thread = "own", .date_ms = 3});
  // Mail from one of the user's own addresses is no answer, whatever its letter case and whichever
  // account it belongs to, so this thread stays due.
  msg({.thread = "own", .from_email = "ME@b.org", .date_ms = 4, .internal_date_ms = 50});
  msg({.thread = "filed", .date_ms = 5});
  // The sender is foreign, but the message is filed in the sent mailbox, so it does not count as
  // an answer.
  msg({.thread = "filed", .mailboxes = {sent}, .from_email = "x@y", .date_ms = 6, .internal_date_ms = 50});
  msg({.thread = "replied", .date_ms = 7});
  // A foreign message dated 50, after the arming at 10 and not in the baseline, is an answer. The
  // record is removed although it would not be due until 99999.
  msg({.thread = "replied", .from_email = "other@x", .date_ms = 8, .internal_date_ms = 50});
  msg({.thread = "known", .date_ms = 9});
  msg({.thread = "known", .ext_id = "k2", .from_email = "other@x", .date_ms = 10, .internal_date_ms = 50});
  // Due at exactly the current time of 1000 already counts as due; the next record, at 1001, does
  // not.
  fx.kv("followup:due", R"({"dueMs":1000,"armedAtMs":10,"baseline":["base"]})");
  fx.kv("followup:later", R"({"dueMs":1001,"armedAtMs":10})");
  fx.kv("followup:own", R"({"dueMs":5,"armedAtMs":10})");
  // A record may also be a plain pair, read as due time and then arming time.
  fx.kv("followup:filed", R"([5, 10])");
  fx.kv("followup:replied", R"({"dueMs":99999,"armedAtMs":10})");
  // The foreign message k2 is also dated after the arming, but the baseline lists it as already
  // there, so it is not an answer.
  fx.kv("followup:known", R"({"dueMs":5,"armedAtMs":10,"baseline":["k2"]})");
  fx.kv("followup:broken", R"({"dueMs":5})");
  // No message belongs to this thread, so the record is due but gives no row.
  fx.kv("followup:gone", R"({"dueMs":5,"armedAtMs":10})");

  auto p = list(ListIn{.view = {.kind = ViewIn::Kind::FollowUps}, .limit = 1}, 1000);
  ASSERT_TRUE(p) << p.error();
  // Four rows come back in spite of the limit of 1, because this view is not paged. The order is
  // by newest message, not by due time: 10, 6, 4 and 1.
  EXPECT_EQ(ids(*p), (std::vector<std::string>{"known", "filed", "own", "due"}));
  EXPECT_EQ(p->rows.back().follow_up_at_ms, 1000);
  EXPECT_FALSE(p->next);
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key = 'followup:replied'"), 0) << "answered: removed";
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key = 'followup:broken'"), 1) << "unreadable: kept";
}

TEST_F(ListQuery, unpaged_views_with_cursor_answer_empty_after_doing_the_work) {
  msg({.thread = "r", .date_ms = 1});
  msg({.thread = "r", .from_email = "x@y", .date_ms = 2, .internal_date_ms = 50});
  // The reply at 50 answers this follow-up, so the query has a record to remove.
  fx.kv("followup:r", R"({"dueMs":1,"armedAtMs":10})");
  fx.kv("screened:r", "1");
  for (auto kind : {ViewIn::Kind::FollowUps, ViewIn::Kind::NewSenders, ViewIn::Kind::Outbox}) {
    auto p = list(ListIn{.view = {.kind = kind}, .after = ListCursor{1, "x"}, .limit = 5});
    ASSERT_TRUE(p);
    EXPECT_EQ(nlohmann::ordered_json(to_json(*p)).dump(), R"({"rows":[],"next":null})");
  }
  // The rows were withheld because of the cursor, but the answered follow-up was removed all the
  // same.
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key LIKE 'followup:%'"), 0);
}

TEST_F(ListQuery, new_senders_only_while_in_an_inbox) {
  msg({.thread = "in", .date_ms = 2});
  // This sender was screened, but the thread now sits only in the archive, so it drops out of the
  // view. The third record names a thread with no messages.
  msg({.thread = "left", .mailboxes = {archive}, .date_ms = 3});
  fx.kv("screened:in", "1");
  fx.kv("screened:left", "1");
  fx.kv("screened:unknown", "1");
  auto p = list(ListIn{.view = {.kind = ViewIn::Kind::NewSenders}, .limit = 5});
  ASSERT_TRUE(p);
  EXPECT_EQ(ids(*p), std::vector<std::string>{"in"});
}

TEST_F(ListQuery, outbox_rows_from_drafts) {
  // The four rows cover a readable draft, one that does not parse, one that no longer exists, and
  // a message already sent. The sent one is the newest, so it would lead the list if its state
  // were not looked at.
  fx.exec(
      "INSERT INTO drafts (id, account_id, thread_id, json, updated_at_ms) VALUES"
      " ('d1', 'a', 't1', '{\"subject\":\"Hi\",\"text\":\"  line one\\n\\n  line   two  \",\"to\":[\"x@y\"],"
      "\"attachments\":[{}],\"calendarReply\":\"accept\"}', 0),"
      " ('d2', 'a', NULL, '{not json', 0);"
      "INSERT INTO outbox (id, account_id, draft_id, mime, state, not_before_ms, created_at_ms) VALUES"
      " ('o1', 'a', 'd1', x'00', 'pending', 0, 30),"
      " ('o2', 'a', 'd2', x'00', 'unconfirmed', 0, 20),"
      " ('o3', 'a', 'gone', x'00', 'in_flight', 0, 10),"
      " ('o4', 'a', 'd1', x'00', 'sent', 0, 40);");
  auto p = list(ListIn{.view = {.kind = ViewIn::Kind::Outbox}, .limit = 5});
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->rows.size(), 3u);
  const auto& r1 = p->rows[0];
  EXPECT_EQ(r1.thread_id, "t1");
  EXPECT_EQ(r1.subject, "Hi");
  // Runs of spaces and line breaks in the draft's text shrink to single spaces, and the ends are
  // trimmed.
  EXPECT_EQ(r1.snippet, "line one line two");
  // An outbox row shows the recipient where other views show senders; a plain address string gives
  // an empty name.
  EXPECT_EQ(r1.senders, (std::vector<Address>{{"", "x@y"}}));
  EXPECT_TRUE(r1.has_attachments);
  EXPECT_TRUE(r1.has_invite);
  EXPECT_EQ(r1.outbox_state, "pending");
  // A row without a thread of its own gets an id made from the outbox id, so it can still be told
  // apart.
  EXPECT_EQ(p->rows[1].thread_id, "outbox:o2");
  EXPECT_EQ(p->rows[1].subject, "(unreadable draft)");
  EXPECT_EQ(p->rows[2].thread_id, "outbox:o3");
  EXPECT_EQ(p->rows[2].subject, "");
}

// The page statements walk an index in list order: no sort of the rows.
TEST_F(ListQuery, paged_statements_read_in_index_order) {
  for (int i = 0; i < 200; ++i) {
    // Odd threads go to the inbox and even ones to the archive, and two in three carry the
    // newsletters tab, so neither the mailbox nor the tab alone picks out the whole table.
    msg({.thread = "t" + std::to_string(i), .mailboxes = {i % 2 ? inbox : archive}, .date_ms = i,
         .tab = i % 3 ? std::optional<std::string>("newsletters") : std::nullopt});
  }
  // Gives SQLite's planner statistics on the rows, so its choice of index rests on this spread and
  // not on default guesses.
  fx.exec("ANALYZE");
  using K = ViewIn::Kind;
  const ListCursor cursor{100, "t100"};
  const ListIn cases[] = {
      unified(50),
      unified(50, cursor),
      ListIn{.view = {.kind = K::Unified}, .tab = TabIn{TabKind::Newsletters}, .after = cursor, .limit = 50},
      ListIn{.view = {.kind = K::Mailbox, .mailbox_id = inbox}, .after = cursor, .limit = 50},
      ListIn{.view = {.kind = K::Mailbox, .mailbox_id = inbox}, .tab = TabIn{TabKind::Custom, "x"}, .after = cursor,
             .limit = 50},
  };
  for (const auto& in : cases) {
    auto sql = paged_list_sql(in, 50);
    for (const auto& statement : {sql.pinned, sql.page}) {
      auto r = fx.store().read();
      // Only the plan is asked for, so the parameters can stay unbound here.
      auto st = r->prepare("EXPLAIN QUERY PLAN " + statement).value();
      std::string plan;
      while (st.step().value()) plan += st.text(3) + "\n";
      // SQLite reports a sort as a temporary b-tree "FOR ORDER BY"; the text is missing when the
      // index already delivers the order.
      EXPECT_EQ(plan.find("FOR ORDER BY"), std::string::npos) << statement << "\n" << plan;
      EXPECT_NE(plan.find("USING INDEX tv_"), std::string::npos) << statement << "\n" << plan;
    }
  }
}

// Each paged view reads its rows in index order and stops at the page size:
// no sort of all matching rows, whatever the size of the mailbox.
TEST_F(ListQuery, paged_views_walk_an_index_without_sorting) {
  for (int i = 0; i < 20; ++i) msg({.thread = "t" + std::to_string(i), .date_ms = 1000 + i});
  const ListCursor cursor{1010, "t10"};
  const std::vector<ListIn> views{
      unified(50, cursor),
      ListIn{.view = {.kind = ViewIn::Kind::Unified, .role = MailboxRole::Inbox},
             .tab = TabIn{TabKind::Newsletters},
             .after = cursor,
             .limit = 50},
      ListIn{.view = {.kind = ViewIn::Kind::Mailbox, .mailbox_id = inbox}, .after = cursor, .limit = 50},
      ListIn{.view = {.kind = ViewIn::Kind::Mailbox, .mailbox_id = inbox},
             .tab = TabIn{TabKind::Personal},
             .after = cursor,
             .limit = 50},
  };
  for (std::size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(v);
    const PagedListSql sql = paged_list_sql(views[v], 50);
    for (const std::string* text : {&sql.pinned, &sql.page}) {
      auto conn = fx.store().read();
      auto st = conn->prepare("EXPLAIN QUERY PLAN " + *text);
      ASSERT_TRUE(st) << st.error().message;
      int i = 0;
      for (const auto& p : sql.params) st->bind(++i, p);
      // Both statements take the shared parameters first. Only the page statement goes on to the
      // cursor's date and then its thread id, so the running index has to carry over from the loop
      // above.
      if (text == &sql.page) {
        st->bind(++i, cursor.last_date_ms);
        st->bind(++i, cursor.thread_id);
      }
      std::string plan;
      while (*st->step()) plan += st->text(3) + "\n";
      EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("FOR ORDER BY"), std::string::npos) << plan;
      // The line break in the pattern matters: it catches a bare scan of the table but lets a scan
      // that goes on with "USING INDEX" pass.
      EXPECT_EQ(plan.find("SCAN thread_views\n"), std::string::npos) << plan;
    }
  }
}

}  // namespace
}  // namespace tevra
