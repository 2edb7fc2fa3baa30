/*
 * Applies one rule to messages already stored, and can put their tabs back. apply_rule_to_existing
 * collects the matching messages, reduces them to distinct threads, moves those to the rule's tab
 * in blocks and then runs the rule's other operations in blocks through the caller's RuleOpsSeam.
 * One action id ties the run together: each tab block adds the old values to an undo record under
 * that id before overwriting them. Restoring reads this record, and a failure midway uses the same
 * path to take back the blocks already committed.
 */
#include "mail/rules/apply_existing.h"

#include <algorithm>
#include <set>
#include <utility>

#include "mail/rules/classify.h"
#include "mail/rules/rule_actions.h"
#include "mail/rules/stored_input.h"
#include "mail/store/kv.h"
#include "mail/store/thread_views.h"
#include "util/ids.h"
#include "util/json.h"

namespace tevra {

namespace {

// One matching message, not one thread: a thread with three matching messages appears three times.
struct Candidate {
  std::string thread_id;
  ClassifyInput input;
};

// SQL narrows the rows to messages without flag bit 16 whose thread has a view outside trash and
// spam; the rule's conditions are then tested here on each row. The newest messages come first,
// and later steps keep that order.
StoreResult<std::vector<Candidate>> matching_messages(MailStore& store, const MailRule& rule) {
  std::vector<Candidate> out;
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT m.thread_id, m.from_name, m.from_email, m.to_json, m.cc_json, m.subject, m.list_unsubscribe, "
      "m.precedence, m.auto_submitted FROM messages m WHERE (m.flags & ?1) = 0 AND EXISTS (SELECT 1 FROM "
      "thread_views tv WHERE tv.thread_id = m.thread_id AND tv.role NOT IN ('trash', 'spam')) "
      "ORDER BY m.date_ms DESC, m.id DESC"));
  st.bind(1, std::int64_t{16});
  while (TRY(st.step())) {
    auto id = TRY(st.get_text(0));
    // The 1 is the column where the classify fields begin, after thread_id. The SELECT's column
    // order has to stay in step with what read_classify_input expects.
    auto input = TRY(read_classify_input(st, 1));
    Candidate c{std::move(id), std::move(input)};
    if (conditions_match(rule.conditions, c.input)) out.push_back(std::move(c));
  }
  return out;
}

StoreResult<std::optional<std::string>> kv_value(sqlite::Connection& conn, const std::string& key) {
  auto st = TRY(conn.cached("SELECT value FROM kv WHERE key = ?1"));
  st.bind(1, key);
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>{TRY(st.get_text(0))};
}

StoreResult<void> kv_upsert(sqlite::Connection& conn, const std::string& key, const std::string& value) {
  auto st = TRY(conn.cached(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.bind_all(key, value);
  TRY(st.run());
  return {};
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Parses an undo record, turning a parse exception into a store error. Only the outer shape is
// checked, an object with two arrays; the entries are checked where they are used.
StoreResult<Json> read_image(const std::string& text) {
  Json image;
  try {
    image = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(mail_error_msg(std::string("ops json: ") + e.what()));
  }
  if (!image.is_object() || !image.contains("threads") || !image["threads"].is_array() ||
      !image.contains("messages") || !image["messages"].is_array())
    return std::unexpected(mail_error_msg("ops json: retab undo image is malformed"));
  return image;
}

// One block of the re-tab, in its own transaction.
StoreResult<void> retab_block(MailStore& store, std::span<const std::string> threads, const std::string& key,
                              const std::string& tab, const std::string& rule_id, std::int64_t started_ms) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  Json image;
  // The first block creates the record and later blocks add to it under the same key, so one
  // record covers the run.
  if (auto existing = TRY(kv_value(*conn, key))) {
    image = TRY(read_image(*existing));
  } else {
    image = Json::object();
    image["at"] = started_ms;
    image["threads"] = Json::array();
    image["messages"] = Json::array();
  }
  // Old values of the whole block are collected before the update below replaces them.
  for (const auto& thread : threads) {
    auto st = TRY(conn->cached("SELECT id, tab, classify_stage, classify_rule_id FROM messages WHERE thread_id = ?1"));
    st.bind(1, thread);
    while (TRY(st.step())) {
      auto id = TRY(st.get_int64(0));
      // Inside this loop tab and rule_id are the message's old values and hide the parameters of
      // the same names, which the update further down uses.
      auto tab = TRY(st.get_opt_text(1));
      auto stage = TRY(st.get_opt_text(2));
      auto rule_id = TRY(st.get_opt_text(3));
      image["messages"].push_back(Json::array({id, nullable(tab), nullable(stage), nullable(rule_id)}));
    }
    image["threads"].push_back(thread);
  }
  // "at" leads the record.
  Json ordered = Json::object();
  ordered["at"] = started_ms;
  ordered["threads"] = std::move(image["threads"]);
  ordered["messages"] = std::move(image["messages"]);
  // Written in the same transaction as the tab changes, so no block is committed without its undo
  // data.
  TRY(kv_upsert(*conn, key, json_text(ordered)));
  for (const auto& thread : threads) {
    auto st = TRY(conn->cached(
        "UPDATE messages SET tab = ?2, classify_stage = ?3, classify_rule_id = ?4 WHERE thread_id = ?1"));
    st.bind_all(thread, tab, std::string("rules"), rule_id);
    TRY(st.run());
    // Rebuilt after the thread's messages have their new tab, so that the views are made from the
    // new values.
    TRY(rebuild_thread_views(*conn, thread));
  }
  TRY(tx.commit());
  return {};
}

// Undoes a run that failed partway: first the tabs from the undo record, then the operations
// recorded under the same action id.
void take_back(MailStore& store, const std::string& action_id, const RuleOpsSeam& ops) {
  (void)restore_retab_undo(store, action_id);  // best effort: the job reports its own failure
  if (ops.undo_op) ops.undo_op(store, action_id);
}

}  // namespace

// Puts the old tab, stage and rule id back within the caller's transaction. Answers false when the
// action has no undo record, true once it is restored. After an error the caller must not commit,
// since the record is already deleted and some messages may be updated.
StoreResult<bool> restore_retab_undo_on(sqlite::Connection& conn, std::string_view action_id) {
  const std::string key = std::string(kv_keys::kRetabUndo) + std::string(action_id);
  auto text = TRY(kv_value(conn, key));
  if (!text) return false;
  // Deleting the record makes the undo work once: a second call finds no key and answers false.
  auto del = TRY(conn.cached("DELETE FROM kv WHERE key = ?1"));
  del.bind(1, key);
  TRY(del.run());
  auto image = read_image(*text);
  if (!image) return std::unexpected(mail_error_msg("corrupt op row: " + image.error().detail));
  const Json& messages = (*image)["messages"];
  // Goes backwards so that the earliest entry wins if a message was recorded twice: with "a"
  // recorded first and "b" later, "b" is written and then "a", the value from before the run.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& m = *it;
    if (!m.is_array() || m.size() != 4 || !m[0].is_number_integer())
      return std::unexpected(mail_error_msg("corrupt op row: retab undo image is malformed"));
    auto st = TRY(conn.cached("UPDATE messages SET tab = ?2, classify_stage = ?3, classify_rule_id = ?4 WHERE id = ?1"));
    st.bind(1, m[0].get<std::int64_t>());
    // Elements 1 to 3 go to parameters ?2 to ?4; anything that is not a string, such as a stored
    // null, is written as NULL.
    for (int i = 1; i <= 3; ++i) {
      if (m[i].is_string()) st.bind(i + 1, m[i].get<std::string>());
      else st.bind_null(i + 1);
    }
    TRY(st.run());
  }
  for (const auto& t : (*image)["threads"])
    if (t.is_string()) TRY(rebuild_thread_views(conn, t.get<std::string>()));
  return true;
}

StoreResult<void> restore_retab_undo(MailStore& store, std::string_view action_id) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  // With no undo record nothing was changed, so the transaction is left uncommitted and the call
  // still succeeds.
  if (!TRY(restore_retab_undo_on(*conn, action_id))) return {};
  TRY(tx.commit());
  return {};
}

StoreResult<RuleApplyResult> apply_rule_to_existing(MailStore& store, const ClassifyConfig& config,
                                                    std::string_view rule_id, bool dry_run, std::int64_t now_ms,
                                                    const RuleOpsSeam& ops) {
  auto rule_it = std::find_if(config.rules.begin(), config.rules.end(),
                              [&](const MailRule& r) { return r.id == rule_id; });
  if (rule_it == config.rules.end()) return std::unexpected(mail_error_msg("rule_not_found"));
  const MailRule& rule = *rule_it;

  const auto candidates = TRY(matching_messages(store, rule));
  std::vector<std::string> threads;
  {
    std::set<std::string> seen;
    // Keeps each thread's first appearance, so the list stays ordered by its newest matching
    // message.
    for (const auto& c : candidates)
      if (seen.insert(c.thread_id).second) threads.push_back(c.thread_id);
  }
  RuleApplyResult result;
  result.count = threads.size();
  // A dry run stops here with the number of threads, not of messages, and without writing.
  if (threads.empty() || dry_run) return result;

  // The operations are worked out first, so a missing operations side refuses before anything changes.
  ClassifyConfig only_rule;
  // Classifying against this rule alone keeps the configuration's other rules from deciding the
  // outcome.
  only_rule.rules.push_back(rule);
  std::vector<std::pair<std::string, ClassifyOutcome>> actionable;
  for (const auto& c : candidates) {
    auto outcome = classify_message(c.input, only_rule);
    if (outcome_actionable(outcome)) actionable.emplace_back(c.thread_id, std::move(outcome));
  }
  const auto requests = actionable.empty() ? std::vector<SystemOpRequest>{} : resolve_rule_actions(actionable, store);
  if (!requests.empty() && !ops.apply_op) return std::unexpected(mail_error_msg("operations_unavailable"));

  const std::string action_id = new_id();
  bool changed = false;
  auto put_in_tab = std::find_if(rule.actions.begin(), rule.actions.end(),
                                 [](const RuleAction& a) { return a.kind == RuleActionKind::PutInTab; });
  if (put_in_tab != rule.actions.end()) {
    // A rule that names no tab uses the default Tab value.
    const std::string tab = format_tab(put_in_tab->arg ? parse_tab(*put_in_tab->arg) : Tab{});
    const std::string key = std::string(kv_keys::kRetabUndo) + action_id;
    // Each block is its own write transaction, so the writer is free between blocks. If the block
    // size were 100, 250 threads would go as 100, 100 and 50.
    for (std::size_t at = 0; at < threads.size(); at += kRuleBlockThreads) {
      const auto block = std::span<const std::string>(threads).subspan(at, std::min(kRuleBlockThreads, threads.size() - at));
      if (auto done = retab_block(store, block, key, tab, rule.id, now_ms); !done) {
        // When the first block fails its transaction was never committed, so there is nothing to
        // take back.
        if (changed) take_back(store, action_id, ops);
        return std::unexpected(done.error());
      }
      changed = true;
    }
  }
  for (const auto& request : requests) {
    for (std::size_t at = 0; at < request.thread_ids.size(); at += kRuleBlockThreads) {
      // Copies the request for its other fields, then narrows the thread ids to this block.
      SystemOpRequest part = request;
      const auto end = std::min(request.thread_ids.size(), at + kRuleBlockThreads);
      part.thread_ids.assign(request.thread_ids.begin() + static_cast<std::ptrdiff_t>(at),
                             request.thread_ids.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto done = ops.apply_op(store, part, action_id, now_ms); !done) {
        // Runs even if this was the first change tried. Without a tab change the restore finds no
        // undo record, which leaves only undo_op to act.
        take_back(store, action_id, ops);
        return std::unexpected(done.error());
      }
      changed = true;
    }
  }
  // The id is answered only if something changed. A rule with neither a tab nor operations gives a
  // count and no id.
  if (changed) result.op_ids.push_back(action_id);
  return result;
}

}  // namespace tevra
