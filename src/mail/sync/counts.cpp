#include "mail/sync/counts.h"

namespace tevra {

namespace {

// The user's actions (not the system's) still on their way that have failed at least once. Texts
// that are not JSON (a damaged row the executor has not marked failed yet) are read past, as in the
// count, so that one row can't fail the counts.
constexpr std::string_view kWaitingOpsSql =
    "SELECT o.id, o.kind, o.attempts, o.last_error, o.not_before_ms,\n"
    "  (SELECT m.subject FROM messages m WHERE m.subject != '' AND m.thread_id =\n"
    "     CASE WHEN json_valid(o.thread_ids_json) THEN json_extract(o.thread_ids_json, '$[0]') END\n"
    "   ORDER BY m.date_ms LIMIT 1)\n"
    "FROM ops o WHERE o.state IN ('pending', 'in_flight') AND o.attempts > 0 AND o.last_error IS NOT NULL\n"
    "AND COALESCE(CASE WHEN json_valid(o.args_json) THEN json_extract(o.args_json, '$.system') END, 0) = 0\n"
    "ORDER BY o.created_at_ms, o.rowid LIMIT ?1";

StoreResult<std::vector<WaitingOp>> waiting_ops(sqlite::Connection& conn) {
  auto st = TRY(conn.cached(kWaitingOpsSql));
  st.bind(1, kWaitingOpsNamed);
  std::vector<WaitingOp> out;
  while (TRY(st.step())) {
    WaitingOp op;
    op.op_id = st.get_text(0).value_or(std::string());
    op.kind = st.get_text(1).value_or(std::string());
    op.attempts = st.get_int64(2).value_or(0);
    op.last_error = st.get_text(3).value_or(std::string());
    op.not_before_ms = st.get_int64(4).value_or(0);
    op.subject = st.get_opt_text(5).value_or(std::nullopt);
    out.push_back(std::move(op));
  }
  return out;
}

Json waiting_op_json(const WaitingOp& op) {
  Json j = Json::object();
  j["opId"] = op.op_id;
  j["kind"] = op.kind;
  j["subject"] = op.subject ? Json(*op.subject) : Json(nullptr);
  j["attempts"] = op.attempts;
  j["lastError"] = op.last_error;
  j["notBeforeMs"] = op.not_before_ms;
  return j;
}

}  // namespace

StoreResult<MailCounts> compute_counts(MailStore& store) {
  auto conn = store.read();
  MailCounts out;
  {
    auto st = TRY(conn->cached(kUnreadCountsSql));
    while (TRY(st.step())) {
      const std::string mailbox = TRY(st.get_text(0));
      const std::string tab = TRY(st.get_text(1));
      const std::string role = TRY(st.get_text(2));
      const std::int64_t n = TRY(st.get_int64(3));
      out.by_view_key["mailbox:" + mailbox] += n;
      out.by_view_key["mailbox:" + mailbox + "|" + tab] += n;
      out.by_view_key["unified:" + role] += n;
      out.by_view_key["unified:" + role + "|" + tab] += n;
    }
  }
  if (auto it = out.by_view_key.find("unified:inbox|personal"); it != out.by_view_key.end()) out.badge = it->second;
  out.outbox = TRY(conn->query_int64("SELECT COUNT(*) FROM outbox WHERE state IN ('pending', 'in_flight', 'unconfirmed')\n"
                                      // A delivered message stays in view until its Sent copy is saved.
                                      "OR (state = 'sent' AND copy_attempts > 0)"));
  // A row whose arguments are not JSON counts as an ordinary operation: json_extract would fail the
  // whole count (and with it every sync pass) until the executor has marked that row failed.
  out.pending_ops = TRY(conn->query_int64(
      "SELECT COUNT(*) FROM ops WHERE state IN ('pending', 'in_flight')\n"
      "AND COALESCE(CASE WHEN json_valid(args_json) THEN json_extract(args_json, '$.system') END, 0) = 0"));
  out.waiting_ops = TRY(waiting_ops(*conn));
  return out;
}

Json serialize_mail_counts(const MailCounts& counts) {
  Json by_key = Json::object();
  for (const auto& [key, n] : counts.by_view_key) by_key[key] = n;
  Json j = Json::object();
  j["byViewKey"] = std::move(by_key);
  j["badge"] = counts.badge;
  j["outbox"] = counts.outbox;
  j["pendingOps"] = counts.pending_ops;
  Json waiting = Json::array();
  for (const WaitingOp& op : counts.waiting_ops) waiting.push_back(waiting_op_json(op));
  j["waitingOps"] = std::move(waiting);
  return j;
}

StoreResult<std::vector<MailboxView>> list_mailboxes(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(kMailboxListSql));
  st.bind(1, account_id);
  std::vector<MailboxView> out;
  while (TRY(st.step())) {
    MailboxView v;
    v.id = TRY(st.get_text(0));
    v.account_id = TRY(st.get_text(1));
    v.name = TRY(st.get_text(2));
    v.path = TRY(st.get_text(3));
    v.role = parse_mailbox_role(TRY(st.get_text(4))).value_or(MailboxRole::Custom);
    v.unread = TRY(st.get_int64(5));
    v.total = TRY(st.get_int64(6));
    out.push_back(std::move(v));
  }
  return out;
}

Json mailbox_view_json(const MailboxView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["accountId"] = v.account_id;
  j["name"] = v.name;
  j["path"] = v.path;
  j["role"] = std::string(mailbox_role_text(v.role));
  j["unread"] = v.unread;
  j["total"] = v.total;
  j["lastError"] = v.last_error ? Json(*v.last_error) : Json(nullptr);
  j["tryPending"] = v.try_pending;
  return j;
}

}  // namespace tevra
