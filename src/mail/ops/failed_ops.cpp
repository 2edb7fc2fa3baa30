#include "mail/ops/failed_ops.h"

#include "mail/ops/restore.h"

namespace tevra::ops {
namespace {

std::optional<std::string> move_destination(const Args& args) {
  if (args.effect && args.effect->add_to) return args.effect->add_to;
  for (const auto& s : args.steps) {
    if (s.action.type == StepAction::Type::MoveTo || s.action.type == StepAction::Type::CopyTo) {
      return s.action.mailbox_id;
    }
  }
  return std::nullopt;
}

// An unreadable row's own image, when that much of it can be read: discarding it still takes its
// local change back. Otherwise none, and the row goes without it.
StoreResult<Snapshot> readable_undo_image(sqlite::Connection& conn, const std::string& op_id) {
  auto st = TRY(conn.cached("SELECT undo_json FROM ops WHERE id = ?1"));
  st.bind(1, op_id);
  if (!TRY(st.step())) return Snapshot{};
  auto text = st.get_text(0);
  if (!text) return Snapshot{};
  return parse_snapshot_json(*text).value_or(Snapshot{});
}

}  // namespace

Json op_view_json(const OpView& v) {
  Json j = Json::object();
  j["opId"] = v.op_id;
  j["kind"] = v.kind;
  j["threadIds"] = v.thread_ids;
  j["state"] = v.state;
  j["attempts"] = v.attempts;
  j["lastError"] = v.last_error ? Json(*v.last_error) : Json(nullptr);
  j["createdAtMs"] = v.created_at_ms;
  j["subject"] = v.subject ? Json(*v.subject) : Json(nullptr);
  j["targetName"] = v.target_name ? Json(*v.target_name) : Json(nullptr);
  return j;
}

StoreResult<std::optional<OpView>> describe_op(MailStore& store, const std::string& op_id) {
  auto conn = store.write();
  auto row = TRY(conn->cached(
      "SELECT id, account_id, kind, thread_ids_json, args_json, undo_json, state, attempts,\n"
      "       not_before_ms, created_at_ms, last_error FROM ops WHERE id = ?1"));
  row.bind(1, op_id);
  if (!TRY(row.step())) return std::optional<OpView>{};
  // A row that can't be read is described from what can: it must stay visible, and discardable,
  // rather than hide every other failed action behind its error.
  const auto read = read_op_row(row);
  OpView v;
  v.op_id = op_id;
  const OpKind kind = parse_op_kind(row.get_text(2).value_or(std::string())).value_or(OpKind::Move);
  v.kind = std::string(op_kind_name(kind));
  const std::string state = row.get_text(6).value_or(std::string());
  v.state = (state == "pending" || state == "in_flight" || state == "done") ? state : "failed";
  v.attempts = row.get_int64(7).value_or(0);
  v.created_at_ms = row.get_int64(9).value_or(0);
  v.last_error = row.get_opt_text(10).value_or(std::nullopt);
  std::optional<Args> args;
  if (read) {
    v.thread_ids = read->thread_ids;
    args = read->args;
  } else {
    // The executor's words for a row it can't run, so the page shows one cause for both.
    v.last_error = "bad plan: " + read.error().detail;
    if (auto ids = row.get_text(3); ids)
      if (auto parsed = parse_thread_ids_json(*ids); parsed) v.thread_ids = std::move(*parsed);
    if (auto text = row.get_text(4); text)
      if (auto parsed = parse_args_json(*text); parsed) args = std::move(*parsed);
  }
  row.reset();
  if (kind == OpKind::Move && args) {
    if (auto dest = move_destination(*args)) {
      auto name = TRY(conn->cached("SELECT name FROM mailboxes WHERE id = ?1"));
      name.bind(1, *dest);
      if (TRY(name.step())) v.target_name = TRY(name.get_text(0));
    }
  }
  if (!v.thread_ids.empty()) {
    auto subject = TRY(conn->cached(
        "SELECT subject FROM messages WHERE thread_id = ?1 AND subject != ''\n"
        "         ORDER BY date_ms LIMIT 1"));
    subject.bind(1, v.thread_ids.front());
    if (TRY(subject.step())) v.subject = TRY(subject.get_text(0));
  }
  return std::optional<OpView>(std::move(v));
}

StoreResult<std::vector<OpView>> list_failed_ops(MailStore& store) {
  // Only the ids here: each row is read when it is described, so one that can't be read is
  // described as such instead of failing the list.
  std::vector<std::string> ids;
  {
    auto conn = store.write();
    auto st = TRY(conn->cached("SELECT id FROM ops WHERE state = 'failed' ORDER BY created_at_ms, rowid"));
    while (TRY(st.step()))
      if (auto id = st.get_text(0); id) ids.push_back(std::move(*id));  // a row without an id can't be named
  }
  std::vector<OpView> out;
  for (const auto& id : ids) {
    auto view = TRY(describe_op(store, id));
    if (view) out.push_back(std::move(*view));
  }
  return out;
}

StoreResult<void> retry_failed_op(MailStore& store, const std::string& op_id, std::int64_t now_ms) {
  auto conn = store.write();
  auto s = TRY(conn->cached(
      "UPDATE ops SET state = 'pending', attempts = 0, not_before_ms = ?2, created_at_ms = ?2\n"
      "         WHERE id = ?1 AND state = 'failed'"));
  s.bind(1, op_id).bind(2, now_ms);
  TRY(s.run());
  return {};
}

StoreResult<bool> discard_failed_op(MailStore& store, const std::string& op_id) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  const OpScan scan = TRY(scan_ops(*conn, "id = ?1 AND state = 'failed'", {op_id}));
  Snapshot image;
  if (!scan.rows.empty()) image = scan.rows.front().undo.value_or(Snapshot{});
  else if (!scan.unreadable.empty()) image = TRY(readable_undo_image(*conn, op_id));
  else return false;
  auto del = TRY(conn->cached("DELETE FROM ops WHERE id = ?1"));
  del.bind(1, op_id);
  TRY(del.run());
  TRY(restore_snapshot(*conn, image));
  TRY(tx.commit());
  return true;
}

}  // namespace tevra::ops
