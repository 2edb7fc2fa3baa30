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
      "SELECT kind, thread_ids_json, state, attempts, last_error, created_at_ms, args_json\n"
      "         FROM ops WHERE id = ?1"));
  row.bind(1, op_id);
  if (!TRY(row.step())) return std::optional<OpView>{};
  OpView v;
  v.op_id = op_id;
  const OpKind kind = parse_op_kind(TRY(row.get_text(0))).value_or(OpKind::Move);
  v.kind = std::string(op_kind_name(kind));
  v.thread_ids = TRY(parse_thread_ids_json(TRY(row.get_text(1))));
  const std::string state = TRY(row.get_text(2));
  v.state = (state == "pending" || state == "in_flight" || state == "done") ? state : "failed";
  v.attempts = TRY(row.get_int64(3));
  v.last_error = TRY(row.get_opt_text(4));
  v.created_at_ms = TRY(row.get_int64(5));
  const std::string args_json = TRY(row.get_text(6));
  row.reset();
  if (kind == OpKind::Move) {
    const Args args = TRY(parse_args_json(args_json));
    if (auto dest = move_destination(args)) {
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
  std::vector<OpRow> rows;
  {
    auto conn = store.write();
    auto tx = TRY(sqlite::Transaction::begin(*conn));
    rows = TRY(query_ops(*conn, "state = 'failed'"));
    TRY(tx.commit());
  }
  std::vector<OpView> out;
  for (const auto& r : rows) {
    auto view = TRY(describe_op(store, r.id));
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
  const auto rows = TRY(query_ops(*conn, "id = ?1 AND state = 'failed'", {op_id}));
  if (rows.empty()) return false;
  TRY(restore_snapshot(*conn, rows.front().undo.value_or(Snapshot{})));
  auto del = TRY(conn->cached("DELETE FROM ops WHERE id = ?1"));
  del.bind(1, op_id);
  TRY(del.run());
  TRY(tx.commit());
  return true;
}

}  // namespace tevra::ops
