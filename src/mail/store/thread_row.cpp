/*
 * Turns rows of thread_views into ThreadRow values, adds what other tables know about the thread,
 * and writes the result as JSON. A row comes from read_thread_row; load_thread_overlay gathers the
 * additions for all threads at once, and apply_thread_overlay then fills each row from memory
 * without a query. The rest are helpers that check thread ids and build the tab text, the image
 * key and the full-text search term.
 */
#include "mail/store/thread_row.h"

#include <nlohmann/json.hpp>

#include "mail/store/json_read.h"
#include "mail/store/kv.h"
#include "mail/store/text.h"
#include "util/text.h"

namespace tevra {

using nlohmann::ordered_json;

Tab parse_tab(std::string_view t) {
  if (t == "custom") return {TabKind::Custom, std::nullopt};
  // Cuts off the seven characters of "custom:", so "custom:7" gives the id "7". A bare "custom:"
  // gives an empty id, which format_tab writes back as "custom:".
  if (t.starts_with("custom:")) return {TabKind::Custom, std::string(t.substr(7))};
  if (t == "notifications") return {TabKind::Notifications, std::nullopt};
  if (t == "newsletters") return {TabKind::Newsletters, std::nullopt};
  return {TabKind::Personal, std::nullopt};
}

std::string_view tab_kind_text(TabKind kind) {
  switch (kind) {
    case TabKind::Personal: return "personal";
    case TabKind::Custom: return "custom";
    case TabKind::Notifications: return "notifications";
    case TabKind::Newsletters: return "newsletters";
  }
  return "personal";
}

std::string format_tab(const Tab& tab) {
  if (tab.kind == TabKind::Custom && tab.custom_id) return "custom:" + *tab.custom_id;
  return std::string(tab_kind_text(tab.kind));
}

// Reads by position, so the indexes have to match the order of THREAD_ROW_COLUMNS; a column added
// in the middle shifts the ones after it.
sqlite::DbResult<ThreadRow> read_thread_row(const sqlite::Statement& st) {
  ThreadRow r;
  r.thread_id = TRY(st.get_text(0));
  r.account_id = TRY(st.get_text(1));
  r.subject = TRY(st.get_text(2));
  r.snippet = TRY(st.get_text(3));
  r.senders = TRY(parse_address_list(4, TRY(st.get_text(4))));
  r.last_date_ms = TRY(st.get_int64(5));
  r.message_count = TRY(st.get_int64(6));
  r.unread = TRY(st.get_int64(7)) > 0;
  r.pinned = TRY(st.get_int64(8)) != 0;
  r.has_attachments = TRY(st.get_int64(9)) != 0;
  r.has_invite = TRY(st.get_int64(10)) != 0;
  r.tab = parse_tab(TRY(st.get_text(11))).kind;
  r.priority = TRY(st.get_int64(12)) != 0;
  r.muted = TRY(st.get_int64(13)) != 0;
  r.snoozed_until_ms = TRY(st.get_opt_int64(14));
  return r;
}

StoreResult<std::optional<ThreadRow>> load_thread_row(sqlite::Connection& conn, std::string_view thread_id) {
  // The comparison yields 1 or 0, so DESC puts an inbox row first, and mailbox_id settles the
  // choice among the rest.
  static const std::string sql = "SELECT " + std::string(THREAD_ROW_COLUMNS) +
                                 " FROM thread_views WHERE thread_id = ?1\n"
                                 "         ORDER BY (role = 'inbox') DESC, mailbox_id LIMIT 1";
  auto st = TRY(conn.cached(sql));
  st.bind(1, thread_id);
  if (!TRY(st.step())) return std::optional<ThreadRow>{};
  return std::optional<ThreadRow>(TRY(read_thread_row(st)));
}

namespace {

// Ranks the outbox states of a thread with several outgoing drafts; any other text, pending
// included, ranks lowest.
int outbox_level(std::string_view state) {
  if (state == "unconfirmed") return 2;
  if (state == "in_flight") return 1;
  return 0;
}

}  // namespace

StoreResult<ThreadOverlay> load_thread_overlay(sqlite::Connection& conn) {
  ThreadOverlay o;
  for (auto& [thread, value] : TRY(kv_range(conn, kv_keys::kFollowUp))) {
    // Only dueMs is read here; the other members are the follow-up view's concern.
    auto parsed = json_read::parse_checked(value, {"dueMs"});
    // An unreadable follow-up is skipped, so one bad entry does not fail the whole overlay.
    if (!parsed.error.empty() || !parsed.value.is_object()) continue;
    auto due = parsed.value.find("dueMs");
    if (due == parsed.value.end()) continue;
    if (auto ms = json_read::as_int64(*due)) o.follow_ups[thread] = *ms;
  }
  for (auto& [thread, value] : TRY(kv_range(conn, kv_keys::kReturned))) {
    if (value == "reply" || value == "snooze") o.returned[thread] = value;
  }
  auto st = TRY(conn.cached(
      "SELECT d.thread_id, o.state FROM outbox o JOIN drafts d ON d.id = o.draft_id\n"
      "             WHERE o.state IN ('pending', 'in_flight', 'unconfirmed') AND d.thread_id IS NOT NULL"));
  while (TRY(st.step())) {
    std::string thread = st.text(0), state = st.text(1);
    // Keeps the highest level per thread: with pending, unconfirmed and in_flight read in that
    // order, the entry goes from pending to unconfirmed and stays there.
    auto it = o.outbox.find(thread);
    if (it == o.outbox.end()) {
      o.outbox.emplace(std::move(thread), std::move(state));
    } else if (outbox_level(state) > outbox_level(it->second)) {
      it->second = std::move(state);
    }
  }
  return o;
}

void apply_thread_overlay(const ThreadOverlay& o, ThreadRow& row) {
  auto f = o.follow_ups.find(row.thread_id);
  // Follow-up and reason are overwritten even when the overlay has none, so applying a newer
  // overlay clears old values. outbox_state is different: a value already in the row stays.
  row.follow_up_at_ms = f == o.follow_ups.end() ? std::nullopt : std::optional<std::int64_t>(f->second);
  auto r = o.returned.find(row.thread_id);
  row.return_reason = r == o.returned.end() ? std::nullopt : std::optional<std::string>(r->second);
  if (!row.outbox_state) {
    auto b = o.outbox.find(row.thread_id);
    if (b != o.outbox.end()) row.outbox_state = b->second;
  }
}

namespace {

// 1 to 512 bytes, no character below U+0020 nor from U+007F to U+009F.
Status check_id_text(std::string_view id) {
  if (id.empty() || id.size() > 512) return fail("invalid_id");
  // Decodes characters because bytes alone cannot tell: U+0085 is stored as C2 85, yet the byte 85
  // also ends the letter U+00C5 (C3 85).
  std::size_t i = 0;
  while (i < id.size()) {
    char32_t c = text::next_char(id, i);
    if (is_control(c)) return fail("invalid_id");
  }
  return {};
}

}  // namespace

Status validate_thread_ids(std::span<const std::string> ids) {
  if (ids.empty() || ids.size() > 500) return fail("invalid_thread_ids");
  for (const auto& id : ids) TRY(check_id_text(id));
  return {};
}

std::string image_allow_key(std::string_view address) {
  std::string out(kv_keys::kImagesAllow);
  for (char c : text::trim(address)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

std::optional<std::string> fts_prefix_term(std::optional<std::string_view> column, std::string_view raw) {
  std::string kept;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t start = i;
    char32_t c = text::next_char(raw, i);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    kept.append(raw.substr(start, i - start));
  }
  // Trimmed after the control characters are gone, so text made only of those and blanks ends up
  // empty and gives no term.
  std::string_view t = text::trim(kept);
  if (t.empty()) return std::nullopt;
  std::string term = "\"";
  for (char c : t) {
    // A quote inside an FTS5 string is written twice; single, it would end the phrase and the rest
    // would be read as query syntax. For column subject, a"b becomes subject : "a""b"*.
    if (c == '"') term += '"';
    term += c;
  }
  term += "\"*";
  if (column) return std::string(*column) + " : " + term;
  return term;
}

ordered_json thread_row_json(const ThreadRow& r) {
  ordered_json senders = ordered_json::array();
  for (const auto& a : r.senders) {
    ordered_json o = ordered_json::object();
    o["name"] = a.name;
    o["email"] = a.email;
    senders.push_back(std::move(o));
  }
  // Missing values are written as null, so these keys are present in every row.
  auto opt_int = [](const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  auto opt_text = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json j = ordered_json::object();
  j["threadId"] = r.thread_id;
  j["accountId"] = r.account_id;
  j["subject"] = r.subject;
  j["snippet"] = r.snippet;
  j["senders"] = std::move(senders);
  j["lastDateMs"] = r.last_date_ms;
  j["messageCount"] = r.message_count;
  j["unread"] = r.unread;
  j["pinned"] = r.pinned;
  j["hasAttachments"] = r.has_attachments;
  j["hasInvite"] = r.has_invite;
  j["tab"] = std::string(tab_kind_text(r.tab));
  j["priority"] = r.priority;
  j["muted"] = r.muted;
  j["snoozedUntilMs"] = opt_int(r.snoozed_until_ms);
  j["followUpAtMs"] = opt_int(r.follow_up_at_ms);
  j["returnReason"] = opt_text(r.return_reason);
  j["outboxState"] = opt_text(r.outbox_state);
  return j;
}

std::string serialize_thread_row(const ThreadRow& row) { return json_read::dump(thread_row_json(row)); }

}  // namespace tevra
