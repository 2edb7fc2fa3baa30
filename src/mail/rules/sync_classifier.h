#pragma once
// The classifier as the header synchronisation uses it: a snapshot of the
// running configuration turned into the pass's `Classifier`, and the hook that
// turns rule outcomes of new mail into system operations.
#include <functional>
#include <memory>
#include <vector>

#include "mail/rules/classify.h"
#include "mail/sync/sync_types.h"

namespace tevra {

[[nodiscard]] ClassifyInput classify_input_from_headers(const ParsedHeaders& headers);
// What header storage keeps of an outcome.
[[nodiscard]] Classification to_classification(const ClassifyOutcome& outcome);

// Classifies with its own copy of `config`; holds no lock while classifying.
[[nodiscard]] Classifier make_classifier(ClassifyConfig config);
// A fresh snapshot of the shared configuration each time it is called.
[[nodiscard]] std::function<Classifier()> classifier_source(std::shared_ptr<SharedClassifyConfig> shared);

// For `SyncOpsHooks::rule_actions`: classifies the newest visible message of
// each named thread again from the store (List-Id is not stored, so it reads as
// absent) and resolves the actions. Threads whose message can't be read are skipped.
[[nodiscard]] std::function<std::vector<SystemOpRequest>(MailStore&, const std::vector<ClassifiedMessage>&)>
rule_actions_hook(std::shared_ptr<SharedClassifyConfig> shared);

}  // namespace tevra
