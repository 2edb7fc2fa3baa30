/*
 * Runs the key-value helpers against fresh stores: put, get and delete of one key, deletion and
 * scanning by prefix, and a sweep of old records, plus the lookup of an account by id. Rows are
 * seeded through the fixture, changed by the helper under test, then read back by another helper
 * or by plain SQL. The seeded keys sit just beside the wanted prefix, so a match that is too loose
 * shows up as a wrong list.
 */
#include <gtest/gtest.h>

#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using test::MailFixture;

TEST(Kv, get_put_delete_round_trip) {
  MailFixture fx;
  auto& s = fx.store();
  EXPECT_EQ(kv_get(s, "missing").value(), std::nullopt);
  ASSERT_TRUE(kv_put(s, "k", "one"));
  // A second put on the same key replaces the value instead of failing on the duplicate.
  ASSERT_TRUE(kv_put(s, "k", "two"));
  EXPECT_EQ(kv_get(s, "k").value(), "two");
  ASSERT_TRUE(kv_delete(s, "k"));
  // Deleting a key that is already gone still succeeds.
  ASSERT_TRUE(kv_delete(s, "k"));
  EXPECT_EQ(kv_get(s, "k").value(), std::nullopt);
}

// Prefix deletion is an exact, case-sensitive byte match: pattern characters
// of LIKE mean nothing and neighbouring accounts are untouched.
TEST(Kv, delete_prefix_matches_exact_bytes_only) {
  struct Case {
    std::string prefix;
    std::vector<std::string> survivors;
  } cases[] = {
      {"flagdiff:A|", {"FLAGDIFF:A|INBOX", "flagdiff:AB|INBOX", "x%_y", "x%zz", "xa_y", "é1", "éa"}},
      {"x%_", {"FLAGDIFF:A|INBOX", "flagdiff:AB|INBOX", "flagdiff:A|INBOX", "x%zz", "xa_y", "é1", "éa"}},
      {"é", {"FLAGDIFF:A|INBOX", "flagdiff:AB|INBOX", "flagdiff:A|INBOX", "x%_y", "x%zz", "xa_y"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Deletion destroys the rows, so each case starts from a new store with the full set of keys.
    MailFixture fx;
    for (const char* k : {"flagdiff:A|INBOX", "flagdiff:AB|INBOX", "FLAGDIFF:A|INBOX", "x%_y", "x%zz", "xa_y", "é1", "éa"}) {
      fx.kv(k, "1");
    }
    ASSERT_TRUE(kv_delete_prefix(fx.store(), c.prefix));
    auto all = kv_prefix_scan(fx.store(), "").value();  // empty prefix scans nothing
    EXPECT_TRUE(all.empty());
    // The survivors are read with plain SQL because a scan with the empty prefix returns nothing,
    // even when rows remain.
    std::vector<std::string> left;
    auto r = fx.store().read();
    // Keys come back in byte order, so the expected lists put capitals before small letters and
    // the accented keys last.
    auto st = r->prepare("SELECT key FROM kv ORDER BY key").value();
    while (st.step().value()) left.push_back(st.text(0));
    EXPECT_EQ(left, c.survivors);
  }
}

TEST(Kv, prefix_scan_reads_one_prefix_in_key_order) {
  MailFixture fx;
  fx.kv("followup:b", "2");
  fx.kv("followup:a", "1");
  // The semicolon is the byte right after the colon, so this key is the first one past the prefix
  // range.
  fx.kv("followup;", "no");
  fx.kv("followuq:a", "no");
  fx.kv("followup", "no");
  auto rows = kv_prefix_scan(fx.store(), "followup:").value();
  ASSERT_EQ(rows.size(), 2u);
  // The scan cuts the prefix off: "followup:a" comes back as "a".
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"b", "2"}));
}

TEST(Kv, account_exists_answers_by_row) {
  MailFixture fx;
  fx.account("imap:me@x.org");
  EXPECT_TRUE(account_exists(fx.store(), "imap:me@x.org").value());
  EXPECT_FALSE(account_exists(fx.store(), "imap:ME@x.org").value());
}

}  // namespace
}  // namespace tevra

namespace tevra {
namespace {

// Housekeeping of one-day records: the prefix is taken literally and values
// that are not JSON do not stop the sweep.
TEST(Kv, delete_prefix_older_than_sweeps_one_prefix) {
  test::MailFixture fx;
  fx.kv("retab_undo:old", R"({"at":100,"threads":[]})");
  fx.kv("retab_undo:new", R"({"at":200})");
  fx.kv("retab_undo:noat", R"({"x":1})");
  fx.kv("retab_undo:bad", "not json");
  // In a LIKE pattern the underscore would match this X, and the record is old enough to be swept.
  fx.kv("retabXundo:old", R"({"at":1})");
  fx.kv("retab_undo;", R"({"at":1})");
  {
    auto w = fx.store().write();
    // With the limit at 150 the record at 100 goes and the one at 200 stays; records without a
    // readable "at" stay too.
    ASSERT_TRUE(kv_delete_prefix_older_than(*w, "retab_undo:", 150));
  }
  std::vector<std::string> left;
  // The shorter prefix also brings in the neighbouring keys, each shown without its leading
  // "retab".
  auto rows = kv_prefix_scan(fx.store(), "retab").value();
  for (auto& [k, v] : rows) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"Xundo:old", "_undo:bad", "_undo:new", "_undo:noat", "_undo;"}));
}

}  // namespace
}  // namespace tevra
