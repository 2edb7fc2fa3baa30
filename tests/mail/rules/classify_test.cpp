/*
 * Pins down how one message gets its tab, stage and side actions, from the sender matching and
 * rule conditions up to the full classification. A blocked sender is settled before the rules can
 * claim anything; overrides and custom tabs sort by sender, and a message that nothing claims is
 * sorted by its headers. The input is built by hand and the configuration from settings JSON, so
 * no mail store is needed. A result also names the stage that decided, and the rule if one did,
 * which the tests check along with the tab.
 */
#include <gtest/gtest.h>

#include "mail/rules/classify.h"
#include "mail/rules/classify_config.h"

namespace tevra {
namespace {

ClassifyConfig build(std::string_view items_json) {
  return build_classify_config(read_settings_items(Json::parse(items_json)));
}

// Fills in the sender alone. Recipients, subject and list headers keep their defaults, so a test
// sets just the ones it is about.
ClassifyInput from(std::string email, std::string name = "") {
  ClassifyInput in;
  in.from_email = std::move(email);
  in.from_name = std::move(name);
  return in;
}

TEST(SenderMatches, addresses_domains_and_subdomains) {
  struct Case {
    const char* entry;
    const char* address;
    bool matches;
  };
  const Case cases[] = {
      {"a@x.com", "a@x.com", true},
      {" A@X.com ", "a@x.com", true},        // trimmed and lower-cased
      {"a@x.com", "b@x.com", false},          // a full address blocks only itself
      {"x.com", "a@x.com", true},
      {"@x.com", "a@x.com", true},
      {"@@x.com", "a@mail.x.com", true},      // subdomain
      {"x.com", "a@evilx.com", false},        // same letters without a dot
      {"x.com", "a@x.com.evil", false},
      {"@", "a@x.com", false},
      {"", "", true},                          // byte-equal empty texts
      {"", "a@x.com", false},
      {"x.com", "a.x.com", false},            // an address without "@" has no domain
  };
  // An entry with a local part is compared as a whole address. Otherwise leading "@" signs are
  // dropped and the address's domain must equal the entry or end in a dot plus the entry:
  // mail.x.com ends in ".x.com", evilx.com does not.
  for (const auto& c : cases) EXPECT_EQ(sender_matches(c.entry, c.address), c.matches) << c.entry << " / " << c.address;
}

TEST(ConditionsMatch, each_field_by_table) {
  // The capitals are deliberate: they show which comparisons fold case and which take the sender's
  // address as given.
  ClassifyInput in = from("Boss@Corp.example", "Anna Ölund");
  in.to = {{"", "me@home.example"}};
  // The parent domain corp.example occurs among the recipients here alone, so a To condition that
  // holds for it must have looked at the copy recipients as well.
  in.cc = {{"", "team@lists.corp.example"}};
  in.subject = "Quarterly RÉSUMÉ";
  struct Case {
    ConditionField field;
    const char* value;
    bool holds;
  };
  const Case cases[] = {
      {ConditionField::From, "", true},                  // empty value is in every name
      {ConditionField::From, "ölund", true},             // part of the display name, Unicode lower-cased
      {ConditionField::From, "corp.example", false},     // the address is compared as given (capital B, C)
      {ConditionField::Domain, "@other.example", false},
      {ConditionField::To, "corp.example", true},        // only among the copy recipients, as a parent domain
      {ConditionField::To, "ME@home.example", true},
      {ConditionField::To, "you@home.example", false},
      {ConditionField::SubjectContains, "résumé", true},
      {ConditionField::SubjectContains, "  ", false},    // empty after trimming matches nothing
      {ConditionField::IsNewsletter, "False", true},     // lower-cased first: not a list
      {ConditionField::IsNewsletter, "yes", false},
      {ConditionField::IsNewsletter, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conditions_match({{c.field, c.value}}, in), c.holds) << static_cast<int>(c.field) << " " << c.value;
  // No conditions means no match; otherwise an empty rule would apply to all mail.
  EXPECT_FALSE(conditions_match({}, in));
  // Turns the same message into list mail, so the "yes" that failed in the table now holds.
  in.precedence = "bulk";
  EXPECT_TRUE(conditions_match({{ConditionField::IsNewsletter, "yes"}}, in));
  // Conditions are joined by "and": the first holds, the second does not, and the whole fails.
  EXPECT_FALSE(conditions_match({{ConditionField::IsNewsletter, "yes"}, {ConditionField::From, "nobody"}}, in));
}

TEST(ClassifyMessage, header_heuristics) {
  struct Case {
    const char* from;
    std::optional<std::string> list_unsubscribe, precedence, auto_submitted;
    TabKind tab;
  };
  // The local part must be a known word, alone or followed by "+" or "-" and more text:
  // "noreply+tag" counts and "noreplyer" does not. An address without "@" is taken as a local
  // part. An auto-submitted value of "no" says that a person sent the message, so it does not
  // count as automatic.
  const Case cases[] = {
      {"anna@x.com", {}, {}, {}, TabKind::Personal},
      {"noreply+tag@x.com", {}, {}, {}, TabKind::Notifications},
      {"alerts-eu@x.com", {}, {}, {}, TabKind::Notifications},
      {"mailer-daemon", {}, {}, {}, TabKind::Notifications},
      {"Noreply@x.com", {}, {}, {}, TabKind::Personal},          // case-sensitive
      {"noreplyer@x.com", {}, {}, {}, TabKind::Personal},
      {"anna@x.com", {}, {}, "no", TabKind::Personal},
      {"anna@x.com", {}, {}, "auto-generated", TabKind::Notifications},
      {"anna@x.com", {}, "junk", {}, TabKind::Notifications},
      {"anna@x.com", {}, "list", {}, TabKind::Newsletters},
      {"noreply@x.com", "<mailto:u@x.com>", {}, {}, TabKind::Newsletters},  // lists come first
  };
  for (const auto& c : cases) {
    ClassifyInput in = from(c.from);
    in.list_unsubscribe = c.list_unsubscribe;
    in.precedence = c.precedence;
    in.auto_submitted = c.auto_submitted;
    // The empty configuration leaves nothing that could claim the message earlier, so the headers
    // decide in every case.
    const auto out = classify_message(in, ClassifyConfig{});
    EXPECT_EQ(out.tab.kind, c.tab) << c.from;
    EXPECT_EQ(out.stage, ClassifyStage::HeaderHeuristics);
    EXPECT_FALSE(out.rule_id);
  }
}

TEST(ClassifyMessage, block_list_wins_and_keeps_priority) {
  auto config = build(R"([
    {"id":"p","kind":"priority_person","value":{"address":"vip@spam.example"},"position":0},
    {"id":"b","kind":"blocked_sender","value":{"address":"@spam.example"},"position":1},
    {"id":"r","kind":"rule","value":{"conditions":[{"field":"from","value":""}],
      "actions":[{"action":"put_in_tab","arg":"newsletters"}]},"position":2}])");
  // The sender is a priority person, falls under the blocked domain and fits the rule, whose empty
  // "from" value is found in any name.
  const auto out = classify_message(from("vip@spam.example"), config);
  EXPECT_TRUE(out.block);
  // Priority is reported next to the decision and not in place of it, so a block does not erase
  // it.
  EXPECT_TRUE(out.priority);
  EXPECT_EQ(out.stage, ClassifyStage::Block);
  // The rule's newsletters tab never arrives: the block list leaves the default tab and, since no
  // rule decided, no rule id.
  EXPECT_EQ(out.tab, Tab{});
  EXPECT_FALSE(out.rule_id);
}

TEST(ClassifyMessage, rules_claim_exclusive_actions_in_order) {
  auto config = build(R"([
    {"id":"r1","kind":"rule","value":{"conditions":[{"field":"domain","value":"x.com"}],
      "actions":[{"action":"put_in_tab","arg":"notifications"},{"action":"add_label","arg":"Work"},
                 {"action":"move_to_folder","arg":"A"},{"action":"move_to_folder","arg":"B"}]},"position":1},
    {"id":"r2","kind":"rule","value":{"conditions":[{"field":"from","value":"x.com"}],
      "actions":[{"action":"put_in_tab","arg":"custom:c9"},{"action":"add_label","arg":"Work"},
                 {"action":"add_label","arg":"Other"},{"action":"move_to_folder","arg":"C"},
                 {"action":"mark_read"},{"action":"skip_inbox"}]},"position":2}])");
  // Both rules match. The tab and the folder can be claimed by one rule, the first to ask, while
  // labels and flags are gathered from both.
  const auto out = classify_message(from("a@x.com"), config);
  EXPECT_EQ(out.stage, ClassifyStage::Rules);
  EXPECT_EQ(out.tab.kind, TabKind::Notifications);  // the first rule's tab
  EXPECT_EQ(out.rule_id, "r1");
  // r1 names A and then B, and B stays. r2's C comes from a later rule and is refused.
  EXPECT_EQ(out.move_to, "B");  // repeated inside one rule: the later one wins; r2 may not claim it
  // "Work" is asked for by both rules and kept once, in the order of first mention.
  EXPECT_EQ(out.labels, (std::vector<std::string>{"Work", "Other"}));
  // Comes from r2, which still contributes its flags after losing the tab and the folder.
  EXPECT_TRUE(out.mark_read);
  EXPECT_TRUE(out.skip_inbox);
}

TEST(ClassifyMessage, block_action_of_a_rule_beats_a_later_tab) {
  auto config = build(R"([
    {"id":"blocker","kind":"rule","value":{"conditions":[{"field":"from","value":"a@x.com"}],
      "actions":[{"action":"block"},{"action":"mark_read"}]},"position":1},
    {"id":"tabber","kind":"rule","value":{"conditions":[{"field":"from","value":"a@x.com"}],
      "actions":[{"action":"put_in_tab","arg":"newsletters"}]},"position":2}])");
  const auto out = classify_message(from("a@x.com"), config);
  EXPECT_TRUE(out.block);
  EXPECT_TRUE(out.mark_read);
  // The stage is the same as for a blocked sender, but the rule id below tells the two apart.
  EXPECT_EQ(out.stage, ClassifyStage::Block);
  // The second rule matches as well, yet its tab is not applied to a blocked message.
  EXPECT_EQ(out.tab, Tab{});
  EXPECT_EQ(out.rule_id, "blocker");
}

TEST(ClassifyMessage, overrides_then_first_three_custom_tabs) {
  auto config = build(R"([
    {"id":"o1","kind":"sender_override","value":{"address":"over.example","section":"newsletters"},"position":0},
    {"id":"o2","kind":"sender_override","value":{"address":"@at.example","section":"custom:z"},"position":0},
    {"id":"t1","kind":"custom_tab","value":{"id":"one","senders":["nobody@x"]},"position":1},
    {"id":"t2","kind":"custom_tab","value":{"id":"two","domains":["team.example"]},"position":2},
    {"id":"t3","kind":"custom_tab","value":{"id":"three","senders":["Mixed@Case.example"]},"position":3},
    {"id":"t4","kind":"custom_tab","value":{"id":"four","senders":["late@x.com"]},"position":4}])");
  struct Case {
    const char* from;
    ClassifyStage stage;
    Tab tab;
  };
  // An override may be written with or without a leading "@" and matches that domain alone. A
  // custom tab's domain also takes subdomains, so eu.team.example reaches "two", and its senders
  // match whatever the case on either side.
  const Case cases[] = {
      {"a@over.example", ClassifyStage::SenderOverride, {TabKind::Newsletters, {}}},
      {"a@sub.over.example", ClassifyStage::HeaderHeuristics, {}},  // overrides: exact domain only
      {"a@at.example", ClassifyStage::SenderOverride, {TabKind::Custom, "z"}},
      {"a@eu.team.example", ClassifyStage::CustomTabs, {TabKind::Custom, "two"}},
      {"MIXED@case.example", ClassifyStage::CustomTabs, {TabKind::Custom, "three"}},
      {"late@x.com", ClassifyStage::HeaderHeuristics, {}},  // the fourth tab is never examined
  };
  for (const auto& c : cases) {
    const auto out = classify_message(from(c.from), config);
    EXPECT_EQ(out.stage, c.stage) << c.from;
    EXPECT_EQ(out.tab, c.tab) << c.from;
    // Overrides and custom tabs are not rules, so a tab chosen by them carries no rule id.
    EXPECT_FALSE(out.rule_id) << c.from;
  }
}

TEST(ClassifyStageText, round_trips_and_rejects_others) {
  // Relies on the stages being numbered from 0 to 5 without gaps. A stage added after them is not
  // covered until this bound is raised.
  for (int i = 0; i <= 5; ++i) {
    const auto stage = static_cast<ClassifyStage>(i);
    EXPECT_EQ(parse_classify_stage(classify_stage_text(stage)), stage);
  }
  // Stored stage texts are matched with their exact case, and an empty text is no stage at all.
  EXPECT_FALSE(parse_classify_stage("Rules"));
  EXPECT_FALSE(parse_classify_stage(""));
}

}  // namespace
}  // namespace tevra
