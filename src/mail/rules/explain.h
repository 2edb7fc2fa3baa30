#pragma once
// Why a thread sits in its tab: the stored verdict of its newest visible
// message, or a fresh classification when none was stored.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mail/rules/classify_config.h"
#include "mail/store/mail_store.h"

namespace tevra {

struct ClassifyExplanation {
  std::optional<std::string> stage;
  std::optional<std::string> rule_id;
  std::optional<std::string> custom_tab_id;
  std::string address;
  TabKind tab = TabKind::Personal;
};

// None when the thread has no list row or no visible message. Holds the
// reader's lock for the whole lookup.
[[nodiscard]] StoreResult<std::optional<ClassifyExplanation>> explain_thread_classification(
    MailStore& store, std::string_view thread_id, const ClassifyConfig& config);

// {stage, ruleId, customTabId, address, tab}.
[[nodiscard]] nlohmann::ordered_json to_json(const ClassifyExplanation& explanation);

}  // namespace tevra
