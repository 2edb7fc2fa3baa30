/*
 * Turns the stored list of settings items into the ClassifyConfig that the classifier reads.
 * load_classify_items fetches and parses the stored text, read_settings_items keeps the elements
 * that can be read, and build_classify_config sorts them and hands each to apply_item, which files
 * it by kind. The sort must come first, because rule and custom-tab precedence, and which of two
 * overrides for one address survives, follow from the order of application. Bad input shrinks the
 * result instead of failing it.
 */
#include "mail/rules/classify_config.h"

#include <algorithm>
#include <compare>

#include "mail/store/kv.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra {

namespace {

// Only ASCII letters change; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // Strings from the JSON parser are valid UTF-8; a value built in memory may not be.
  return is_valid_utf8(text) ? trim_unicode_whitespace(text) : text;
}

// A text key of an object value: present only as a non-blank JSON string; trimmed.
std::optional<std::string> text_key(const Json& value, std::string_view key) {
  // Absent, non-string and blank values all look the same to the caller. The result is a copy, so
  // it does not depend on the JSON value staying alive.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  auto trimmed = trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> text_list(const Json& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    auto text = ascii_lower(trim(element.get_ref<const std::string&>()));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<ConditionField> condition_field(std::string_view name) {
  static constexpr std::pair<std::string_view, ConditionField> kFields[] = {
      {"from", ConditionField::From},
      {"domain", ConditionField::Domain},
      {"to", ConditionField::To},
      {"subject_contains", ConditionField::SubjectContains},
      {"is_newsletter", ConditionField::IsNewsletter}};
  for (auto [text, field] : kFields) {
    // Names must match exactly, including case; read_rule drops a condition whose field name is
    // unknown.
    if (text == name) return field;
  }
  return std::nullopt;
}

std::optional<RuleActionKind> action_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, RuleActionKind> kKinds[] = {
      {"move_to_folder", RuleActionKind::MoveToFolder}, {"add_label", RuleActionKind::AddLabel},
      {"put_in_tab", RuleActionKind::PutInTab},         {"mark_read", RuleActionKind::MarkRead},
      {"skip_inbox", RuleActionKind::SkipInbox},        {"mark_priority", RuleActionKind::MarkPriority},
      {"block", RuleActionKind::Block}};
  for (auto [text, kind] : kKinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

// Conditions and actions are filtered one by one, so an unreadable entry does not by itself
// discard the rule. Their order is kept, which matters for actions because classify_message runs
// them in sequence.
std::optional<MailRule> read_rule(const SettingsItem& item) {
  const Json& v = item.value;
  if (!v.is_object()) return std::nullopt;
  auto conditions = v.find("conditions");
  auto actions = v.find("actions");
  if (conditions == v.end() || !conditions->is_array() || actions == v.end() || !actions->is_array()) {
    return std::nullopt;
  }
  MailRule rule{.id = item.id};
  for (const auto& entry : *conditions) {
    if (!entry.is_object()) continue;
    auto field = entry.find("field");
    if (field == entry.end() || !field->is_string()) continue;
    auto kind = condition_field(field->get_ref<const std::string&>());
    if (!kind) continue;
    auto value = entry.find("value");
    std::string text = (value != entry.end() && value->is_string()) ? value->get<std::string>() : std::string();
    rule.conditions.push_back({*kind, std::move(text)});
  }
  for (const auto& entry : *actions) {
    if (!entry.is_object()) continue;
    auto name = entry.find("action");
    if (name == entry.end() || !name->is_string()) continue;
    auto kind = action_kind(name->get_ref<const std::string&>());
    if (!kind) continue;
    // An action without a usable argument is kept with an empty one; kinds such as mark_read need
    // none.
    rule.actions.push_back({*kind, text_key(entry, "arg")});
  }
  // Upholds the rule that a MailRule has at least one condition and one action, tested after
  // filtering because the arrays may have held only unreadable entries.
  if (rule.conditions.empty() || rule.actions.empty()) return std::nullopt;
  return rule;
}

void apply_item(ClassifyConfig& config, const SettingsItem& item) {
  const Json& v = item.value;
  if (item.kind == "blocked_sender") {
    if (auto address = text_key(v, "address")) config.blocked.push_back(ascii_lower(*address));
  } else if (item.kind == "priority_person") {
    if (auto address = text_key(v, "address")) config.priority_people.insert(ascii_lower(*address));
  } else if (item.kind == "screener_decision") {
    auto address = text_key(v, "address");
    // Only a "block" decision has an effect, and it joins the same list as the blocked_sender
    // items.
    if (address && text_key(v, "decision") == "block") config.blocked.push_back(ascii_lower(*address));
  } else if (item.kind == "sender_override") {
    auto address = text_key(v, "address");
    auto section = text_key(v, "section");
    // Assignment replaces an earlier entry: with overrides for one address at positions 1 and 2,
    // the section of position 2 remains.
    if (address && section) config.sender_overrides[ascii_lower(*address)] = parse_tab(*section);
  } else if (item.kind == "custom_tab") {
    // The tab's own id is preferred; the id of the settings item stands in when the value has
    // none.
    config.custom_tabs.push_back({.id = text_key(v, "id").value_or(item.id),
                                  .senders = text_list(v, "senders"),
                                  .domains = text_list(v, "domains")});
  } else if (item.kind == "rule") {
    if (auto rule = read_rule(item)) config.rules.push_back(std::move(*rule));
  }
}

}  // namespace

Result<SettingsItem> read_settings_item(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "SettingsItem", 4));
  SettingsItem item;
  item.id = TRY(reader.text("id"));
  item.kind = TRY(reader.text("kind"));
  item.value = *TRY(reader.required("value"));
  // An absent position leaves the default 0, but one that is present and unreadable fails the
  // whole item.
  if (const Json* position = TRY(reader.next("position"))) item.position = TRY(read_f64(*position));
  return item;
}

std::vector<SettingsItem> read_settings_items(const Json& array) {
  std::vector<SettingsItem> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (auto item = read_settings_item(element)) out.push_back(std::move(*item));
  }
  return out;
}

ClassifyConfig build_classify_config(const std::vector<SettingsItem>& items) {
  // Sorts pointers, so the caller's items are neither copied nor reordered. They must stay alive
  // until the configuration is built.
  std::vector<const SettingsItem*> order;
  order.reserve(items.size());
  for (const auto& item : items) order.push_back(&item);
  // IEEE total order, so -0.0 sorts before 0 and NaN has a fixed place.
  std::stable_sort(order.begin(), order.end(), [](const SettingsItem* a, const SettingsItem* b) {
    // std::stable_sort requires a strict weak ordering, which a plain "<" on doubles breaks once a
    // NaN appears.
    auto by_position = std::strong_order(a->position, b->position);
    if (by_position != 0) return by_position < 0;
    // Ids break ties: positions 2, 1, 1 with ids "c", "b", "a" are applied as a, b, c. Items equal
    // in both keep their list order.
    return a->id < b->id;
  });
  ClassifyConfig config;
  for (const auto* item : order) apply_item(config, *item);
  return config;
}

std::vector<SettingsItem> load_classify_items(MailStore& store) {
  auto stored = kv_get(store, kv_keys::kClassifyItems);
  if (!stored) {
    log_line("mail", "classify items unreadable, using defaults: " + stored.error().text());
    return {};
  }
  if (!*stored) return {};
  auto parsed = parse_json(**stored);
  // Valid JSON of another type is turned into a parse failure here, so that the branch below logs
  // and handles both cases.
  if (parsed && !parsed->is_array()) parsed = fail(invalid_type(*parsed, "a sequence"));
  if (!parsed) {
    log_line("mail", "classify items unreadable, using defaults: " +
                         mail_error_msg("classify items: " + parsed.error()).text());
    return {};
  }
  return read_settings_items(*parsed);
}

}  // namespace tevra
