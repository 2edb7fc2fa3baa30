/*
 * Answers why a thread has its tab by looking at one message, the newest visible one. A recognised
 * stored stage is reported as it stands; otherwise the message is classified again with the
 * configuration passed in. Nothing is written back.
 */
#include "mail/rules/explain.h"

#include "mail/rules/classify.h"
#include "mail/rules/stored_input.h"
#include "util/json.h"

namespace tevra {

StoreResult<std::optional<ClassifyExplanation>> explain_thread_classification(MailStore& store,
                                                                              std::string_view thread_id,
                                                                              const ClassifyConfig& config) {
  using Out = std::optional<ClassifyExplanation>;
  auto conn = store.read();
  auto row = TRY(load_thread_row(*conn, thread_id));
  if (!row) return Out{};
  // Later reads go by column position from 0: 1 is the sender address, 8 to 10 the stored verdict.
  // On equal dates the higher id wins.
  auto st = TRY(conn->cached(
      "SELECT from_name, from_email, to_json, cc_json, subject, list_unsubscribe, precedence, auto_submitted, "
      "classify_stage, classify_rule_id, tab FROM messages WHERE thread_id = ?1 AND (flags & 16) = 0 "
      "ORDER BY date_ms DESC, id DESC LIMIT 1"));
  st.bind(1, thread_id);
  if (!TRY(st.step())) return Out{};

  ClassifyExplanation out;
  out.address = TRY(st.get_text(1));
  const auto stored_stage = TRY(st.get_opt_text(8));
  // An unknown stage text is treated like a missing one and leads to a fresh classification.
  if (stored_stage && parse_classify_stage(*stored_stage)) {
    out.stage = *stored_stage;
    out.rule_id = TRY(st.get_opt_text(9));
    if (*stored_stage == "custom_tabs") {
      if (auto tab = TRY(st.get_opt_text(10))) {
        Tab parsed = parse_tab(*tab);
        if (parsed.kind == TabKind::Custom) out.custom_tab_id = parsed.custom_id;
      }
    }
    out.tab = row->tab;
    return Out{std::move(out)};
  }
  // Without a sender address nothing is classified, so stage and rule stay empty.
  if (out.address.empty()) {
    out.tab = row->tab;
    return Out{std::move(out)};
  }
  // The query selects no List-Id, so mail recognisable as a list by that header alone is not seen
  // as one here.
  const ClassifyInput input = TRY(read_classify_input(st, 0));
  const ClassifyOutcome outcome = classify_message(input, config);
  out.stage = std::string(classify_stage_text(outcome.stage));
  out.rule_id = outcome.rule_id;
  if (outcome.tab.kind == TabKind::Custom) out.custom_tab_id = outcome.tab.custom_id;
  // Comes from the fresh outcome and may differ from the tab in the thread's row.
  out.tab = outcome.tab.kind;
  return Out{std::move(out)};
}

nlohmann::ordered_json to_json(const ClassifyExplanation& e) {
  Json out = Json::object();
  out["stage"] = e.stage ? Json(*e.stage) : Json(nullptr);
  out["ruleId"] = e.rule_id ? Json(*e.rule_id) : Json(nullptr);
  out["customTabId"] = e.custom_tab_id ? Json(*e.custom_tab_id) : Json(nullptr);
  out["address"] = e.address;
  out["tab"] = std::string(tab_kind_text(e.tab));
  return out;
}

}  // namespace tevra
