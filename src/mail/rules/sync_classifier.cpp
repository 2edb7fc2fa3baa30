/*
 * Classifies new mail from its parsed headers, and later once more from the store to find the
 * operations its rules ask for. The rule_effect flag links the two passes: to_classification sets
 * it, and rule_actions_hook reads it to pass over messages without rule work. Both passes use a
 * copied configuration, so a change to the shared one does not reach them midway.
 */
#include "mail/rules/sync_classifier.h"

#include <set>

#include "mail/rules/rule_actions.h"
#include "mail/rules/stored_input.h"

namespace tevra {

ClassifyInput classify_input_from_headers(const ParsedHeaders& h) {
  ClassifyInput in;
  in.from_name = h.from_name;
  in.from_email = h.from_email;
  in.to = h.to;
  in.cc = h.cc;
  in.subject = h.subject;
  in.list_unsubscribe = h.list_unsubscribe;
  in.list_id = h.list_id;
  // The header parser already lower-cases these; doing it again keeps the input sound on its own.
  if (h.precedence) in.precedence = ascii_lower_copy(*h.precedence);
  if (h.auto_submitted) in.auto_submitted = ascii_lower_copy(*h.auto_submitted);
  return in;
}

Classification to_classification(const ClassifyOutcome& o) {
  Classification c;
  c.tab = format_tab(o.tab);
  c.priority = o.priority;
  c.stage = std::string(classify_stage_text(o.stage));
  c.rule_id = o.rule_id;
  c.rule_action = o.block;  // a blocked message is filed as personal
  // Labels are tested apart because outcome_actionable leaves them out; without this, a label-only
  // outcome would be skipped by the hook.
  c.rule_effect = outcome_actionable(o) || !o.labels.empty();
  return c;
}

Classifier make_classifier(ClassifyConfig config) {
  // Copies of the returned function share this one configuration.
  auto snapshot = std::make_shared<const ClassifyConfig>(std::move(config));
  return [snapshot](const ParsedHeaders& headers) {
    return to_classification(classify_message(classify_input_from_headers(headers), *snapshot));
  };
}

std::function<Classifier()> classifier_source(std::shared_ptr<SharedClassifyConfig> shared) {
  return [shared] { return shared ? make_classifier(shared->copy()) : Classifier{}; };
}

std::function<std::vector<SystemOpRequest>(MailStore&, const std::vector<ClassifiedMessage>&)> rule_actions_hook(
    std::shared_ptr<SharedClassifyConfig> shared) {
  return [shared](MailStore& store, const std::vector<ClassifiedMessage>& classified) {
    std::vector<SystemOpRequest> none;
    if (!shared) return none;
    const ClassifyConfig config = shared->copy();
    std::vector<std::pair<std::string, ClassifyOutcome>> items;
    std::set<std::string> seen;
    for (const auto& m : classified) {
      // The flag is tested before the insert, so a message without effect does not use up its
      // thread: if the first message has none and the second has one, the second still brings the
      // thread in.
      if (!m.classification.rule_effect || !seen.insert(m.thread_id).second) continue;
      std::optional<ClassifyInput> input;
      {
        // The block ends the read access before classifying and before resolve_rule_actions, whose
        // lookups take the store's lock themselves.
        auto conn = store.read();
        auto read = latest_classify_input(*conn, m.thread_id);
        if (!read) continue;
        input = std::move(*read);
      }
      if (!input) continue;
      auto outcome = classify_message(*input, config);
      // Tested again, since the newest message may not be the one that set the flag.
      if (outcome_actionable(outcome) || !outcome.labels.empty()) items.emplace_back(m.thread_id, std::move(outcome));
    }
    if (items.empty()) return none;
    return resolve_rule_actions(items, store);
  };
}

}  // namespace tevra
