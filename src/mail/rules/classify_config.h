#pragma once
// The classifier configuration: the compiled form of the page's classify items
// (priority people, sender overrides, screener decisions, blocks, custom tabs,
// rules). The running host keeps one behind a read-write lock; readers copy it
// and classify on the copy.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/thread_row.h"  // Tab, parse_tab
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct MailStore;

// One classify item as the page stores it.
struct SettingsItem {
  std::string id;
  std::string kind;
  Json value;
  double position = 0;
};

// Reads one element of the stored list: id, kind and value required, position 0 when absent.
[[nodiscard]] Result<SettingsItem> read_settings_item(const Json& value);
// The readable elements of an array, in order; unreadable elements are dropped.
[[nodiscard]] std::vector<SettingsItem> read_settings_items(const Json& array);

enum class ConditionField { From = 0, Domain = 1, To = 2, SubjectContains = 3, IsNewsletter = 4 };

struct RuleCondition {
  ConditionField field = ConditionField::From;
  std::string value;  // as stored; trimmed and lower-cased only when evaluated
  bool operator==(const RuleCondition&) const = default;
};

// The numbering matters to the classifier: even kinds claim the message.
enum class RuleActionKind {
  MoveToFolder = 0,
  AddLabel = 1,
  PutInTab = 2,
  MarkRead = 3,
  SkipInbox = 4,
  MarkPriority = 5,
  Block = 6
};

struct RuleAction {
  RuleActionKind kind = RuleActionKind::MoveToFolder;
  std::optional<std::string> arg;
  bool operator==(const RuleAction&) const = default;
};

struct MailRule {
  std::string id;
  std::vector<RuleCondition> conditions;  // never empty
  std::vector<RuleAction> actions;        // never empty
  bool operator==(const MailRule&) const = default;
};

struct CustomTab {
  std::string id;
  std::vector<std::string> senders;  // lower-cased
  std::vector<std::string> domains;  // lower-cased
  bool operator==(const CustomTab&) const = default;
};

struct ClassifyConfig {
  std::vector<std::string> blocked;  // addresses, bare domains or "@domain", in item order
  std::vector<MailRule> rules;
  std::vector<CustomTab> custom_tabs;
  std::map<std::string, Tab> sender_overrides;
  std::set<std::string> priority_people;
  bool operator==(const ClassifyConfig&) const = default;
};

// Never fails: items it cannot use are skipped.
[[nodiscard]] ClassifyConfig build_classify_config(const std::vector<SettingsItem>& items);
// A deep copy (the configuration is a plain value).
[[nodiscard]] inline ClassifyConfig clone_classify_config(const ClassifyConfig& config) { return config; }

// The running host's configuration, shared with the account tasks. Writers hold
// the lock only to swap; readers only to copy.
class SharedClassifyConfig {
 public:
  explicit SharedClassifyConfig(ClassifyConfig config) : config_(std::move(config)) {}
  [[nodiscard]] ClassifyConfig copy() const {
    std::shared_lock lock(mutex_);
    return config_;
  }
  void replace(ClassifyConfig config) {
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
  }

 private:
  mutable std::shared_mutex mutex_;
  ClassifyConfig config_;
};

// The stored list under "classify_items_v1" for a host start. A read error or a
// value that is not a JSON array writes "[mail] classify items unreadable, using
// defaults: " and the cause, and gives the empty list; an absent key gives the
// empty list silently; unreadable elements are dropped one by one.
[[nodiscard]] std::vector<SettingsItem> load_classify_items(MailStore& store);

}  // namespace tevra
