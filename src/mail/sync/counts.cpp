#include "mail/sync/counts.h"

namespace tevra {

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
  return j;
}

}  // namespace tevra
