#pragma once
// Sorting one message into a tab: block entries, rules, sender overrides,
// custom tabs, then the built-in header checks. Pure functions over a
// configuration copy; nothing here takes a lock or fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/address.h"
#include "mail/rules/classify_config.h"
#include "mail/store/thread_row.h"

namespace tevra {

// The header facts the classifier reads about one message.
struct ClassifyInput {
  std::string from_name;
  std::string from_email;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::string subject;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_id;  // only known while new headers are processed
  std::optional<std::string> precedence;      // lower-cased
  std::optional<std::string> auto_submitted;  // lower-cased
};

enum class ClassifyStage { Block = 0, Rules = 1, SenderOverride = 2, CustomTabs = 3, KnownContact = 4, HeaderHeuristics = 5 };

// "block", "rules", "sender_override", "custom_tabs", "known_contact", "header_heuristics".
[[nodiscard]] std::string_view classify_stage_text(ClassifyStage stage);
// The stage of one of those six texts exactly; none otherwise.
[[nodiscard]] std::optional<ClassifyStage> parse_classify_stage(std::string_view text);

struct ClassifyOutcome {
  std::vector<std::string> labels;
  Tab tab;
  std::optional<std::string> rule_id;
  std::optional<std::string> move_to;
  bool block = false;
  bool priority = false;
  bool mark_read = false;
  bool skip_inbox = false;
  ClassifyStage stage = ClassifyStage::HeaderHeuristics;
};

// A block entry, custom-tab domain or condition value against an address: the
// exact address, or a domain (leading "@"s ignored) equal to the address's
// domain or a parent of it.
[[nodiscard]] bool sender_matches(std::string_view entry, std::string_view address);
// List-Unsubscribe or List-Id present, or Precedence "bulk" or "list".
[[nodiscard]] bool is_list(const ClassifyInput& input);
// Every condition holds; an empty list never matches.
[[nodiscard]] bool conditions_match(const std::vector<RuleCondition>& conditions, const ClassifyInput& input);
[[nodiscard]] ClassifyOutcome classify_message(const ClassifyInput& input, const ClassifyConfig& config);

// Lower-cases A to Z only.
[[nodiscard]] std::string ascii_lower_copy(std::string_view text);

}  // namespace tevra
