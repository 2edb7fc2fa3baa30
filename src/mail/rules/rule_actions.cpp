/*
 * Groups classifier outcomes by what they ask for, so that threads sharing an operation and a
 * target end up in one request. resolve_rule_actions walks the outcomes in order and looks up
 * label and move names in the store, each under the account of the thread at hand, so one name can
 * give different mailbox ids for different threads. A lookup that fails or finds nothing drops
 * that step without an error.
 */
#include "mail/rules/rule_actions.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "mail/store/text.h"

namespace tevra {

namespace {

// The Gmail label folder of the thread's account; none for other providers.
std::optional<std::string> find_label_mailbox(MailStore& store, std::string_view thread_id, std::string_view label) {
  auto conn = store.read();
  auto st = conn->cached(
      "SELECT mb.id FROM mailboxes mb JOIN accounts a ON a.id = mb.account_id "
      "WHERE mb.account_id = (SELECT account_id FROM messages WHERE thread_id = ?1 LIMIT 1) "
      "AND a.provider IN ('gmail', 'google_workspace') AND mb.role = 'custom' "
      "AND (mb.path = ?2 COLLATE NOCASE OR mb.name = ?2 COLLATE NOCASE) ORDER BY mb.path LIMIT 1");
  if (!st) return std::nullopt;
  st->bind_all(std::string(thread_id), std::string(text::trim(label)));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->opt_text(0);
}

}  // namespace

std::optional<std::string> find_target_mailbox(MailStore& store, std::string_view thread_id, std::string_view name) {
  auto conn = store.read();
  // An exact path sorts first, since the comparison gives 1 for it and 0 for the rest: with paths
  // 'Work' and 'work', the name 'work' gets 'work'. A thread without messages makes the account
  // subquery null, and then no row matches.
  auto st = conn->cached(
      "SELECT mb.id FROM mailboxes mb "
      "WHERE mb.account_id = (SELECT account_id FROM messages WHERE thread_id = ?1 LIMIT 1) "
      "AND (mb.path = ?2 COLLATE NOCASE OR mb.name = ?2 COLLATE NOCASE "
      "OR (mb.role != 'custom' AND mb.role = lower(?2))) ORDER BY mb.path = ?2 DESC, mb.path LIMIT 1");
  if (!st) return std::nullopt;
  st->bind_all(std::string(thread_id), std::string(text::trim(name)));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->opt_text(0);
}

bool outcome_actionable(const ClassifyOutcome& o) { return o.block || o.mark_read || o.skip_inbox || o.move_to; }

std::vector<SystemOpRequest> resolve_rule_actions(const std::vector<std::pair<std::string, ClassifyOutcome>>& items,
                                                  MailStore& store) {
  using Key = std::pair<std::string, std::optional<std::string>>;  // kind, target
  std::map<Key, SystemOpRequest> merged;
  std::map<Key, std::set<std::string>> seen;
  auto add = [&](std::string kind, std::optional<std::string> target, const std::string& thread) {
    // The key takes copies, because kind and target are moved into the request below while `seen`
    // still needs the key afterwards.
    Key key{kind, target};
    auto [it, fresh] = merged.try_emplace(key);
    if (fresh) {
      it->second.kind = std::move(kind);
      it->second.mailbox_id = std::move(target);
    }
    if (seen[key].insert(thread).second) it->second.thread_ids.push_back(thread);
  };
  for (const auto& [thread, outcome] : items) {
    // A block outweighs the outcome's other requests: none of them is added.
    if (outcome.block) {
      add("delete", std::nullopt, thread);
      continue;
    }
    if (outcome.mark_read) add("mark_read", std::nullopt, thread);
    for (const auto& label : outcome.labels)
      if (auto mailbox = find_label_mailbox(store, thread, label)) add("label_add", std::move(mailbox), thread);
    if (outcome.move_to) {
      // Only a move that found its mailbox replaces done. With move_to 'Receipts' and skip_inbox
      // set, the thread gets move if the mailbox exists and done if it does not.
      if (auto mailbox = find_target_mailbox(store, thread, *outcome.move_to)) {
        add("move", std::move(mailbox), thread);
        continue;
      }
    }
    if (outcome.skip_inbox) add("done", std::nullopt, thread);
  }
  // std::map orders by kind bytes, then target with none first.
  std::vector<SystemOpRequest> out;
  out.reserve(merged.size());
  for (auto& [key, request] : merged) out.push_back(std::move(request));
  return out;
}

}  // namespace tevra
