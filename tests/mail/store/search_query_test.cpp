/*
 * Checks how parse_search_query turns JSON into a typed query. A query may come as an object with
 * named keys or as an array read by position, and fields left out take their defaults. Values of
 * the wrong type or out of range are refused with an error that names the culprit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/store/search_query.h"

namespace tevra {
namespace {

using nlohmann::json;

TEST(SearchQuery, empty_object_reads_defaults) {
  auto q = parse_search_query(json::object()).value();
  EXPECT_TRUE(q.words.empty() && q.from.empty() && q.to.empty() && q.subject.empty());
  EXPECT_FALSE(q.has_attachment || q.is_unread || q.is_pinned);
  EXPECT_FALSE(q.in_role || q.in_mailbox_id || q.before_ms || q.after_ms || q.account_id);
  EXPECT_EQ(q.limit, 0u);
}

// The unknown keys "query" and "folder" are ignored, and the largest 64-bit time and 32-bit limit
// are still accepted.
TEST(SearchQuery, object_and_array_forms) {
  auto q = parse_search_query(json::parse(
                                  R"({"words":["inv"],"from":["ann"],"isUnread":true,"inRole":"inbox",)"
                                  R"("beforeMs":9223372036854775807,"afterMs":-5,"limit":4294967295,"query":{"x":1},"folder":7})"))
               .value();
  EXPECT_EQ(q.words, std::vector<std::string>{"inv"});
  EXPECT_EQ(q.from, std::vector<std::string>{"ann"});
  EXPECT_TRUE(q.is_unread);
  EXPECT_EQ(q.in_role, MailboxRole::Inbox);
  EXPECT_EQ(q.before_ms, INT64_MAX);
  EXPECT_EQ(q.after_ms, -5);
  EXPECT_EQ(q.limit, 4294967295u);

  // Nine of the thirteen positions are given; the rest, such as the limit, fall back to defaults.
  auto a = parse_search_query(json::parse(R"([["w"], [], ["t"], [], true, false, true, null, "mb"])")).value();
  EXPECT_EQ(a.words, std::vector<std::string>{"w"});
  EXPECT_EQ(a.to, std::vector<std::string>{"t"});
  EXPECT_TRUE(a.has_attachment);
  EXPECT_TRUE(a.is_pinned);
  EXPECT_EQ(a.in_mailbox_id, "mb");
  EXPECT_EQ(a.limit, 0u);
}

// The numeric cases sit one past each bound, and the last array has fourteen entries, one too
// many.
TEST(SearchQuery, refusals_name_the_offending_key_or_value) {
  struct Case {
    std::string text;
    std::string needle;  // must appear in the error
  } cases[] = {
      {R"({"inRole":"Inbox"})", "Inbox"},
      {R"({"isUnread":null})", "isUnread"},
      {R"({"words":null})", "words"},
      {R"({"words":["a", 1]})", "words"},
      {R"({"beforeMs":1.5})", "beforeMs"},
      {R"({"afterMs":9223372036854775808})", "afterMs"},
      {R"({"limit":-1})", "limit"},
      {R"({"limit":4294967296})", "limit"},
      {R"({"limit":null})", "limit"},
      {R"({"accountId":5})", "accountId"},
      {R"("inbox")", "SearchQuery"},
      {R"(null)", "SearchQuery"},
      {R"([[],[],[],[],false,false,false,null,null,null,null,null,0,1])", "SearchQuery"},
  };
  for (const auto& c : cases) {
    auto r = parse_search_query(json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
  }
  // Null means "not set" for an optional field, though it is refused for lists, flags and the
  // limit.
  EXPECT_FALSE(parse_search_query(json::parse(R"({"inRole":null})")).value().in_role);
}

}  // namespace
}  // namespace tevra
