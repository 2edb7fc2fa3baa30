/*
 * Checks how stored settings items become the classifier's configuration. An item is first read on
 * its own, where a wrong shape drops just that item; the readable ones are then ordered and sorted
 * by kind into lists, sets and maps. Order matters because a later item can replace an earlier one
 * with the same key. The last test reads the list from the kv table, where an unreadable list
 * yields no items and a line on stderr.
 */
#include <gtest/gtest.h>

#include "mail/rules/classify_config.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

ClassifyConfig build(std::string_view items_json) {
  return build_classify_config(read_settings_items(Json::parse(items_json)));
}

TEST(ClassifyConfig, items_are_read_strictly_and_unreadable_ones_dropped) {
  struct Case {
    const char* json;
    bool readable;
    double position;
  };
  // A null value counts as present, but a missing one does not. A missing position falls back to
  // 0, while one of the wrong type drops the item.
  const Case cases[] = {
      {R"({"id":"a","kind":"k","value":1,"position":2.5})", true, 2.5},
      {R"({"id":"a","kind":"k","value":null})", true, 0},      // position absent: 0
      {R"(["a","k",{"x":1},3])", true, 3},                      // array form
      {R"({"id":"a","kind":"k"})", false, 0},                   // value required
      {R"({"id":1,"kind":"k","value":1})", false, 0},
      {R"({"id":"a","kind":"k","value":1,"position":"1"})", false, 0},
      {R"(1)", false, 0},
  };
  for (const auto& c : cases) {
    auto item = read_settings_item(Json::parse(c.json));
    EXPECT_EQ(item.has_value(), c.readable) << c.json;
    if (item) EXPECT_EQ(item->position, c.position) << c.json;
  }
}

TEST(ClassifyConfig, order_is_position_then_id_with_negative_zero_first) {
  auto config = build(R"([
    {"id":"b","kind":"blocked_sender","value":{"address":"b@x"},"position":1},
    {"id":"a","kind":"blocked_sender","value":{"address":"a@x"},"position":1},
    {"id":"z","kind":"blocked_sender","value":{"address":"zero@x"},"position":0},
    {"id":"y","kind":"blocked_sender","value":{"address":"negzero@x"},"position":-0.0},
    {"id":"ab","kind":"blocked_sender","value":{"address":"ab@x"},"position":1}
  ])");
  // Position decides first, so z at 0 comes before a at 1. Among the three at position 1 the ids
  // compare as text: a, ab, b.
  EXPECT_EQ(config.blocked, (std::vector<std::string>{"negzero@x", "zero@x", "a@x", "ab@x", "b@x"}));
}

TEST(ClassifyConfig, each_kind_reads_its_keys) {
  auto config = build(R"([
    {"id":"1","kind":"sender_override","value":{"address":"Boss@X.org","section":"newsletters"},"position":2},
    {"id":"2","kind":"sender_override","value":{"address":"boss@x.org","section":"custom:t1"},"position":1},
    {"id":"3","kind":"sender_override","value":{"address":"only@x.org"}},
    {"id":"4","kind":"priority_person","value":{"address":"  VIP@x.org "}},
    {"id":"5","kind":"priority_person","value":{"address":"   "}},
    {"id":"6","kind":"screener_decision","value":{"address":"s@x","decision":" block "}},
    {"id":"7","kind":"screener_decision","value":{"address":"t@x","decision":"Block"}},
    {"id":"8","kind":"custom_tab","value":{"id":"   ","senders":[" A@x ",1,""],"domains":"x.org"}},
    {"id":"9","kind":"custom_tab","value":"not an object"},
    {"id":"10","kind":"Blocked_sender","value":{"address":"case@x"}},
    {"id":"11","kind":"blocked_sender","value":{"address":"\u00C4@X"}}
  ])");
  // Items 1 and 2 fold to the same address and share one entry; item 3 has no section and makes
  // none.
  ASSERT_EQ(config.sender_overrides.size(), 1u);
  // Position 2 comes later and wins; the key is lower-cased.
  EXPECT_EQ(config.sender_overrides.at("boss@x.org"), (Tab{TabKind::Newsletters, std::nullopt}));
  // Addresses are trimmed and lower-cased, and one that is blank after trimming is dropped.
  EXPECT_EQ(config.priority_people, (std::set<std::string>{"vip@x.org"}));
  // ASCII-only lower-casing leaves other letters alone; equal positions order by id bytes ("11" < "6").
  EXPECT_EQ(config.blocked, (std::vector<std::string>{"\u00C4@x", "s@x"}));
  ASSERT_EQ(config.custom_tabs.size(), 2u);
  // A blank tab id falls back to the item's own id. The number and the empty text are left out of
  // the senders, and a domains value that is not an array reads as empty.
  EXPECT_EQ(config.custom_tabs[0], (CustomTab{"8", {"a@x"}, {}}));
  // Even a value that is not an object yields a tab, with the item's id and nothing to match.
  EXPECT_EQ(config.custom_tabs[1], (CustomTab{"9", {}, {}}));
}

TEST(ClassifyConfig, rules_keep_valid_entries_and_need_one_of_each) {
  auto config = build(R"([
    {"id":" r1 ","kind":"rule","value":{
      "conditions":[{"field":"from","value":" A@x "},{"field":"From","value":"x"},{"field":"subject_contains","value":5}],
      "actions":[{"action":"put_in_tab","arg":" custom:t "},{"action":"explode"},{"action":"mark_read","arg":"  "}]}},
    {"id":"r2","kind":"rule","value":{"conditions":[{"field":"to","value":"x"}],"actions":[{"action":"nope"}]}},
    {"id":"r3","kind":"rule","value":{"conditions":{"field":"to"},"actions":[{"action":"block"}]}}
  ])");
  // r2 loses its one action as unknown, and r3's conditions are an object where a list is needed.
  // A rule left without a condition or without an action is not kept.
  ASSERT_EQ(config.rules.size(), 1u);
  const auto& rule = config.rules[0];
  // The rule id keeps its spaces, unlike the action arguments below.
  EXPECT_EQ(rule.id, " r1 ");
  // Condition values stay untrimmed. Field names are case-sensitive, so "From" is dropped, while
  // the number 5 keeps its condition and reads as an empty text.
  EXPECT_EQ(rule.conditions, (std::vector<RuleCondition>{{ConditionField::From, " A@x "},
                                                         {ConditionField::SubjectContains, ""}}));
  // Arguments are trimmed, and one that is blank becomes absent instead of an empty text.
  EXPECT_EQ(rule.actions, (std::vector<RuleAction>{{RuleActionKind::PutInTab, "custom:t"},
                                                   {RuleActionKind::MarkRead, std::nullopt}}));
}

TEST(ClassifyItemsAtStart, stored_list_is_read_with_a_line_when_unreadable) {
  struct Case {
    // No value means the key is not written at all, which is a normal start and logs nothing.
    std::optional<std::string> stored;
    std::size_t items;
    std::string log;
  };
  // A bad entry inside a readable list is skipped silently. The line appears when the text is not
  // valid JSON or is not a list.
  const Case cases[] = {
      {std::nullopt, 0, ""},
      {R"([{"id":"a","kind":"k","value":1}, 1, {"id":"b","kind":"k","value":2}])", 2, ""},
      {" \t[]\n", 0, ""},
      {R"({"id":"a"})", 0, "[mail] classify items unreadable, using defaults: mail store: classify items: "},
      {"[1,", 0, "[mail] classify items unreadable, using defaults: mail store: classify items: "},
  };
  for (const auto& c : cases) {
    // A new store per case keeps one case's stored list out of the next.
    test::MailFixture db;
    if (c.stored) db.kv("classify_items_v1", *c.stored);
    // Capture has to start before the load and is ended by the read right after it, so the log
    // holds just this load's output.
    testing::internal::CaptureStderr();
    auto items = load_classify_items(db.store());
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(items.size(), c.items) << c.stored.value_or("<absent>");
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // Compares the start alone, since the rest of the line is the detail of the particular
      // failure.
      EXPECT_TRUE(log.starts_with(c.log)) << log;
    }
  }
}

}  // namespace
}  // namespace tevra
