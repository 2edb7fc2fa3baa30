/*
 * Exercises the SQLite wrapper on throwaway in-memory databases: cached statements, error texts,
 * transactions and type-checked column reads. Two further tests use a full mail store, one for the
 * search index row of a message and one for connections whose lock was poisoned. Several checks
 * compare complete error messages, so a change of wording in the wrapper shows up here.
 */
#include <gtest/gtest.h>

#include "mail/store/fts_index.h"
#include "mail/store/kv.h"
#include "mail/store/sqlite/sqlite.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using sqlite::Connection;
using sqlite::OpenMode;

// Each call opens a separate empty database; `cache` is the number of idle statements the
// connection may keep.
Connection memory_db(std::size_t cache = 16) {
  auto c = Connection::open(":memory:", OpenMode::ReadWrite, cache).value();
  EXPECT_TRUE(c.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  return c;
}

// A statement given back mid-iteration is reset, so it holds no read
// transaction open and comes back with its bindings cleared.
TEST(Sqlite, cached_statements_return_reset_with_bindings_cleared) {
  auto c = memory_db();
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  const char* sql = "SELECT count(*), ?1 IS NULL FROM t WHERE k >= coalesce(?1, 0)";
  {
    // Binding 2 counts only the second row. The statement goes back at the end of the block
    // without being stepped to its end.
    auto st = c.cached(sql).value();
    st.bind(1, std::int64_t{2});
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.int64(0), 1);
  }
  // The same text may get the same statement back. With the binding cleared, ?1 is null, coalesce
  // gives 0, both rows count and the second column reads 1; a leftover 2 would give 1 and 0.
  auto again = c.cached(sql).value();
  ASSERT_TRUE(again.step().value());
  EXPECT_EQ(again.int64(0), 2);
  EXPECT_EQ(again.int64(1), 1);
}

TEST(Sqlite, cache_keeps_its_capacity_and_outstanding_statements_stay_valid) {
  auto c = memory_db(2);
  // Taken before ten other texts pass through a cache of two, so evicting idle statements must not
  // finalize one that is still in use.
  auto held = c.cached("SELECT 1").value();
  for (int i = 0; i < 10; ++i) {
    auto st = c.cached("SELECT " + std::to_string(i + 10)).value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.int64(0), i + 10);
  }
  ASSERT_TRUE(held.step().value());
  EXPECT_EQ(held.int64(0), 1);
}

TEST(Sqlite, errors_carry_the_engine_text) {
  auto c = memory_db();
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  auto st = c.prepare("SELECT ?1").value();
  // A failed bind reports nothing by itself; the error is held and comes out of the next step.
  st.bind(5, std::int64_t{1});
  auto r = st.step();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parameter 5"), std::string::npos);
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1, 'a')"));
  auto dup = c.exec("INSERT INTO t VALUES (1, 'b')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");
}

TEST(Sqlite, transaction_rolls_back_unless_committed) {
  auto c = memory_db();
  {
    // Leaving the block without commit() undoes the insert, which lets the next block use key 1
    // again.
    auto tx = sqlite::Transaction::begin(c).value();
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1, 'a')"));
  }
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = sqlite::Transaction::begin(c).value();
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1, 'a')"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t").value(), 1);
  // A query without rows is an error, not 0.
  EXPECT_FALSE(c.query_int64("SELECT k FROM t WHERE k = 9"));
}

TEST(Sqlite, checked_reads_name_type_and_column) {
  auto c = memory_db();
  auto st = c.prepare("SELECT NULL AS a, 1.5 AS b, 'x' AS c, 7 AS d").value();
  ASSERT_TRUE(st.step().value());
  // The checked getters never convert: 1.5 is not cut to 1, and null passes only through the
  // optional getters, which still refuse other wrong types.
  EXPECT_EQ(st.get_text(0).error().message, "Invalid column type Null at index: 0, name: a");
  EXPECT_EQ(st.get_int64(1).error().message, "Invalid column type Real at index: 1, name: b");
  EXPECT_EQ(st.get_opt_text(0).value(), std::nullopt);
  EXPECT_EQ(st.get_opt_int64(2).error().message, "Invalid column type Text at index: 2, name: c");
  EXPECT_EQ(st.get_int64(3).value(), 7);
}

TEST(FtsIndex, writes_sender_recipients_body_and_attachment_names) {
  test::MailFixture fx;
  fx.account("a");
  auto mb = fx.mailbox("a", "INBOX", "inbox");
  auto m = fx.message({.account = "a", .thread = "t", .mailboxes = {mb}, .from_name = "Ann", .from_email = "ann@x.org",
                       .subject = "Budget", .to_json = R"([{"name":"Bob","email":"bob@y.org"}])",
                       .cc_json = R"([{"name":"","email":"carol@z.org"}])"});
  fx.attachment(m, "forecast.xlsx");
  {
    auto w = fx.store().write();
    ASSERT_TRUE(index_message(*w, m, "quarterly numbers"));
    // The second call has no body, so "quarterly" must stop matching while the other words match
    // once, not twice.
    ASSERT_TRUE(index_message(*w, m, std::nullopt)) << "rewriting replaces the row";
  }
  struct Case {
    std::string match;
    std::int64_t hits;
  } cases[] = {{"subject : budget", 1}, {"from_t : ann", 1}, {"to_t : bob", 1}, {"to_t : carol", 1},
               {"attachments : forecast", 1}, {"quarterly", 0}, {"from_t : bob", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '" + c.match + "'"), c.hits)
        << c.match;
  }
  auto w = fx.store().write();
  // Indexing a message that isn't stored fails instead of writing an empty row.
  EXPECT_EQ(index_message(*w, 999, std::nullopt).error().text(), "mail store: Query returned no rows");
}

TEST(MailStoreLocks, connections_are_used_after_a_holder_failed) {
  test::MailFixture fx;
  // Both connections are poisoned, so whichever one the calls below take, they have to work
  // despite it.
  fx.store().writer.poison_for_test();
  fx.store().reader.poison_for_test();
  ASSERT_TRUE(kv_put(fx.store(), "k", "v"));
  EXPECT_EQ(kv_get(fx.store(), "k").value(), "v");
}

}  // namespace
}  // namespace tevra
