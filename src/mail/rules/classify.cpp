/*
 * Decides a message's tab as a cascade in classify_message: each source that settles the tab
 * returns at once, so an earlier source hides the later ones. Rules differ in that the whole list
 * is walked, because they also gather labels, flags and a target folder. sender_matches is the
 * shared comparison behind block entries, address conditions and custom-tab domains. It
 * lower-cases the entry but takes the address as given, so sender and recipient addresses must
 * arrive in lower case to match.
 */
#include "mail/rules/classify.h"

#include <algorithm>
#include <array>
#include <set>

#include "mail/store/text.h"

namespace tevra {

namespace {

// Indexed by the numeric value of ClassifyStage, so the order must follow the enum: "custom_tabs"
// sits at index 3 because CustomTabs is 3. Both text conversions below depend on this.
constexpr std::array<std::string_view, 6> kStageTexts = {"block",       "rules",         "sender_override",
                                                         "custom_tabs", "known_contact", "header_heuristics"};

std::string_view domain_of(std::string_view address) {
  // The last "@" counts. An address without one gets an empty domain, which no domain entry
  // matches in sender_matches.
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The local part names of automated senders.
bool automated_local_part(std::string_view from) {
  const auto at = from.find('@');
  const std::string_view local = at == std::string_view::npos ? from : from.substr(0, at);
  static constexpr std::array<std::string_view, 9> kNames = {"noreply",      "no-reply",     "donotreply",
                                                             "do-not-reply", "notifications", "notification",
                                                             "alerts",       "mailer-daemon", "postmaster"};
  for (auto name : kNames) {
    if (local == name) return true;
    // A longer local part counts only when "+" or "-" follows the name: "alerts-eu" matches,
    // "alertsteam" does not. The size test comes first so that the index stays in range.
    if (local.size() > name.size() && local.starts_with(name) &&
        (local[name.size()] == '+' || local[name.size()] == '-'))
      return true;
  }
  return false;
}

bool condition_holds(const RuleCondition& c, const ClassifyInput& input) {
  const std::string v = ascii_lower_copy(text::trim(c.value));
  switch (c.field) {
    case ConditionField::From:
      return sender_matches(v, input.from_email) || contains(text::to_lower(input.from_name), v);
    case ConditionField::Domain: {
      std::string_view d = v;
      if (d.starts_with('@')) d.remove_prefix(1);
      return sender_matches(d, input.from_email);
    }
    case ConditionField::To:
      return std::any_of(input.to.begin(), input.to.end(), [&](const Address& a) { return sender_matches(v, a.email); }) ||
             std::any_of(input.cc.begin(), input.cc.end(), [&](const Address& a) { return sender_matches(v, a.email); });
    case ConditionField::SubjectContains:
      // An empty text is found in every subject, so a blank value is refused here.
      return !v.empty() && contains(text::to_lower(input.subject), v);
    case ConditionField::IsNewsletter:
      // Only the text "false" inverts the test; every other value, a blank one included, asks for
      // list mail.
      return v == "false" ? !is_list(input) : is_list(input);
  }
  return false;
}

Tab header_heuristics(const ClassifyInput& input) {
  // List mail is tested first, so a newsletter sent from a "noreply" address lands in Newsletters
  // and not in Notifications.
  if (is_list(input)) return Tab{TabKind::Newsletters, std::nullopt};
  if (automated_local_part(input.from_email)) return Tab{TabKind::Notifications, std::nullopt};
  if (input.auto_submitted && *input.auto_submitted != "no") return Tab{TabKind::Notifications, std::nullopt};
  if (input.precedence && *input.precedence == "junk") return Tab{TabKind::Notifications, std::nullopt};
  return Tab{};
}

}  // namespace

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string_view classify_stage_text(ClassifyStage stage) { return kStageTexts[static_cast<std::size_t>(stage)]; }

std::optional<ClassifyStage> parse_classify_stage(std::string_view text) {
  for (std::size_t i = 0; i < kStageTexts.size(); ++i)
    if (kStageTexts[i] == text) return static_cast<ClassifyStage>(i);
  return std::nullopt;
}

bool sender_matches(std::string_view entry, std::string_view address) {
  const std::string e = ascii_lower_copy(text::trim(entry));
  if (e == address) return true;
  std::string_view s = e;
  while (s.starts_with('@')) s.remove_prefix(1);
  // Once the exact comparison has failed only a domain can still match, so an entry that keeps an
  // inner "@" is a different full address.
  if (s.empty() || contains(s, "@")) return false;
  const std::string_view d = domain_of(address);
  if (d == s) return true;
  // The character before the suffix must be a dot. For "mail.example.com" (16) and "example.com"
  // (11) index 4 is ".", a match; for "badexample.com" (14) index 2 is "d", no match.
  return d.size() > s.size() && d.ends_with(s) && d[d.size() - s.size() - 1] == '.';
}

bool is_list(const ClassifyInput& input) {
  if (input.list_unsubscribe || input.list_id) return true;
  return input.precedence && (*input.precedence == "bulk" || *input.precedence == "list");
}

bool conditions_match(const std::vector<RuleCondition>& conditions, const ClassifyInput& input) {
  // std::all_of is true for an empty range, so without this test a rule with no conditions would
  // match every message.
  if (conditions.empty()) return false;
  return std::all_of(conditions.begin(), conditions.end(),
                     [&](const RuleCondition& c) { return condition_holds(c, input); });
}

ClassifyOutcome classify_message(const ClassifyInput& input, const ClassifyConfig& config) {
  ClassifyOutcome out;
  const std::string& from = input.from_email;
  // Set before the block check, so a blocked sender still carries the flag. The lookup needs the
  // exact address; domains do not count here.
  out.priority = config.priority_people.contains(from);

  for (const auto& entry : config.blocked) {
    if (sender_matches(entry, from)) {
      out.block = true;
      out.stage = ClassifyStage::Block;
      return out;
    }
  }

  // Even-numbered kinds are claimed by the first matching rule that uses them.
  std::set<RuleActionKind> claimed;
  std::optional<Tab> rules_tab;
  std::optional<std::string> tab_rule;
  // Odd kinds add up over all matching rules, even kinds go to the first. If rule A puts in a tab
  // and rule B puts in another tab and adds a label, B's tab is skipped but its label is kept.
  for (const auto& rule : config.rules) {
    if (!conditions_match(rule.conditions, input)) continue;
    // Kinds are claimed only after the rule's whole action list has run. Two actions of the same
    // even kind within one rule therefore both apply, and the later one wins.
    std::set<RuleActionKind> noted;
    for (const auto& action : rule.actions) {
      const bool exclusive = static_cast<int>(action.kind) % 2 == 0;
      if (exclusive) {
        if (claimed.contains(action.kind)) continue;
        noted.insert(action.kind);
      }
      switch (action.kind) {
        case RuleActionKind::MoveToFolder:
          out.move_to = action.arg;
          break;
        case RuleActionKind::AddLabel:
          if (action.arg && std::find(out.labels.begin(), out.labels.end(), *action.arg) == out.labels.end())
            out.labels.push_back(*action.arg);
          break;
        case RuleActionKind::PutInTab:
          // A missing argument selects the default tab and still counts as a decision, so the
          // later sources are not consulted.
          rules_tab = action.arg ? parse_tab(*action.arg) : Tab{};
          tab_rule = rule.id;
          break;
        case RuleActionKind::MarkRead:
          out.mark_read = true;
          break;
        case RuleActionKind::SkipInbox:
          out.skip_inbox = true;
          break;
        case RuleActionKind::MarkPriority:
          out.priority = true;
          break;
        case RuleActionKind::Block:
          out.block = true;
          out.stage = ClassifyStage::Block;
          out.rule_id = rule.id;
          break;
      }
    }
    claimed.insert(noted.begin(), noted.end());
  }
  // A blocking rule overrides any tab chosen by a rule, whichever came first, while labels, folder
  // and flags gathered in the loop stay in the outcome.
  if (out.block) {
    out.tab = Tab{};
    return out;
  }
  out.rule_id.reset();

  if (rules_tab) {
    out.tab = *rules_tab;
    out.stage = ClassifyStage::Rules;
    out.rule_id = tab_rule;
    return out;
  }

  const std::string d(domain_of(from));
  // The full address wins over its domain. These are exact map lookups, so an override for
  // "example.com" does not cover "mail.example.com", unlike in sender_matches.
  for (const std::string& key : {from, d, "@" + d}) {
    if (auto it = config.sender_overrides.find(key); it != config.sender_overrides.end()) {
      out.tab = it->second;
      out.stage = ClassifyStage::SenderOverride;
      return out;
    }
  }

  // Tabs are tried in configuration order up to this bound: with five tabs min(5, 3) is 3 and
  // indexes 0 to 2 are visited.
  const std::size_t examined = std::min<std::size_t>(config.custom_tabs.size(), 3);
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& tab = config.custom_tabs[i];
    const bool by_sender = std::any_of(tab.senders.begin(), tab.senders.end(), [&](const std::string& s) {
      return s.size() == from.size() && ascii_lower_copy(s) == ascii_lower_copy(from);
    });
    const bool by_domain = std::any_of(tab.domains.begin(), tab.domains.end(),
                                       [&](const std::string& dom) { return sender_matches(dom, from); });
    if (by_sender || by_domain) {
      out.tab = Tab{TabKind::Custom, tab.id};
      out.stage = ClassifyStage::CustomTabs;
      return out;
    }
  }

  // Reached when no configured source settled the tab. The stage is HeaderHeuristics even if no
  // header check applied and the default tab came back.
  out.tab = header_heuristics(input);
  out.stage = ClassifyStage::HeaderHeuristics;
  return out;
}

}  // namespace tevra
