/*
 * Turns a view, an optional tab and an optional cursor into a page of thread rows.
 * list_threads_query sends unified, mailbox and snoozed views through check_paged_input to paged,
 * which runs the statements built by paged_list_sql. Follow-ups and new senders are collected from
 * key prefixes and finished by finish_unpaged, while the outbox is read straight from its own
 * table; these three give no cursor. Except in the outbox, an overlay is applied to the rows last.
 * The reader and writer are not held together: follow_ups releases the reader before it deletes an
 * entry.
 */
#include "mail/store/list_query.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mail/drafts/drafts_table.h"
#include "mail/store/json_read.h"
#include "mail/store/kv.h"
#include "mail/store/text.h"
#include "util/ids.h"
#include "util/log.h"

namespace tevra {

using nlohmann::ordered_json;

// The `next` member is present on every page, as null when no cursor follows, and members keep the
// order in which they are added here.
ordered_json to_json(const ThreadPage& page) {
  ordered_json rows = ordered_json::array();
  for (const auto& r : page.rows) rows.push_back(thread_row_json(r));
  ordered_json j = ordered_json::object();
  j["rows"] = std::move(rows);
  if (page.next) {
    ordered_json c = ordered_json::object();
    c["lastDateMs"] = page.next->last_date_ms;
    c["threadId"] = page.next->thread_id;
    j["next"] = std::move(c);
  } else {
    j["next"] = nullptr;
  }
  return j;
}

namespace {

// Built once on first use, since paged_list_sql joins it into two statements on each call.
const std::string& columns() {
  static const std::string c(THREAD_ROW_COLUMNS);
  return c;
}

// Appends without clearing, so paged can put the pinned rows and the page rows into one vector.
StoreResult<void> read_rows(sqlite::Statement& st, std::vector<ThreadRow>& out) {
  while (TRY(st.step())) out.push_back(TRY(read_thread_row(st)));
  return {};
}

// Runs both queries and loads the overlay under one reader lock. `n` must be at least 1, which
// list_threads_query ensures: with 0 an empty result would count as a full page and back() would
// have no row.
StoreResult<ThreadPage> paged(const ListIn& in, MailStore& store, std::uint32_t n) {
  const PagedListSql sql = paged_list_sql(in, n);
  const auto& params = sql.params;
  ThreadPage page;
  auto conn = store.read();
  if (!in.after) {
    auto st = TRY(conn->cached(sql.pinned));
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    TRY(read_rows(st, page.rows));
  }
  // Pinned rows do not use up the page size: with 3 pinned and n = 50, a full first page holds 53
  // rows, and only the 50 decide whether a cursor follows.
  const std::size_t pinned = page.rows.size();
  auto st = TRY(conn->cached(sql.page));
  // The placeholders are unnumbered, so binding order is everything: the view's value if it has
  // one, the tab, then the cursor's date and thread id.
  int i = 0;
  for (const auto& p : params) st.bind(++i, p);
  if (in.after) {
    st.bind(++i, in.after->last_date_ms);
    st.bind(++i, in.after->thread_id);
  }
  TRY(read_rows(st, page.rows));
  // A full page gets a cursor even when nothing is left; the next request then returns no rows and
  // no cursor.
  if (page.rows.size() - pinned == n) {
    page.next = ListCursor{page.rows.back().last_date_ms, page.rows.back().thread_id};
  }
  auto overlay = TRY(load_thread_overlay(*conn));
  // Runs after the cursor was copied, so the cursor keeps the values the query sorted by whatever
  // the overlay changes.
  for (auto& r : page.rows) apply_thread_overlay(overlay, r);
  return page;
}

// Same order as the paged SQL: newest first, equal dates by descending thread id. The cut comes
// after the sort, so the oldest rows are the ones dropped.
void order_rows(std::vector<ThreadRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ThreadRow& a, const ThreadRow& b) {
    if (a.last_date_ms != b.last_date_ms) return a.last_date_ms > b.last_date_ms;
    return a.thread_id > b.thread_id;
  });
  if (rows.size() > kMaxPageRows) rows.resize(kMaxPageRows);
}

// Locks the reader itself, so the caller must have released it. Sorting and cutting come first, so
// the overlay touches only rows that stay.
StoreResult<void> finish_unpaged(MailStore& store, ThreadPage& page) {
  order_rows(page.rows);
  auto conn = store.read();
  auto overlay = TRY(load_thread_overlay(*conn));
  for (auto& r : page.rows) apply_thread_overlay(overlay, r);
  return {};
}

// `baseline` lists the ext_id values of messages that do not count as an answer even when dated
// after `armed_at_ms`.
struct FollowUpRecord {
  std::int64_t due_ms = 0;
  std::int64_t armed_at_ms = 0;
  std::vector<std::string> baseline;
};

// Accepts an object or a positional array: {"dueMs":200,"armedAtMs":100} and [200,100] give the
// same record with an empty baseline. A missing or non-integer time, a baseline that is not an
// array (null included) or one entry in it that is not text refuses the whole record.
std::optional<FollowUpRecord> read_follow_up(std::string_view text) {
  auto parsed = json_read::parse_checked(text, {"dueMs", "armedAtMs", "baseline"});
  if (!parsed.error.empty()) return std::nullopt;
  const auto& v = parsed.value;
  const nlohmann::json* due = nullptr;
  const nlohmann::json* armed = nullptr;
  const nlohmann::json* baseline = nullptr;
  if (v.is_object()) {
    auto d = v.find("dueMs"), a = v.find("armedAtMs"), b = v.find("baseline");
    if (d != v.end()) due = &*d;
    if (a != v.end()) armed = &*a;
    if (b != v.end()) baseline = &*b;
  } else if (v.is_array() && v.size() >= 2 && v.size() <= 3) {
    due = &v[0];
    armed = &v[1];
    if (v.size() == 3) baseline = &v[2];
  } else {
    return std::nullopt;
  }
  if (!due || !armed) return std::nullopt;
  FollowUpRecord r;
  auto d = json_read::as_int64(*due);
  auto a = json_read::as_int64(*armed);
  if (!d || !a) return std::nullopt;
  r.due_ms = *d;
  r.armed_at_ms = *a;
  if (baseline) {
    if (!baseline->is_array()) return std::nullopt;
    for (const auto& e : *baseline) {
      if (!e.is_string()) return std::nullopt;
      r.baseline.push_back(e.get<std::string>());
    }
  }
  return r;
}

// An entry whose record cannot be read is skipped and stays in the table. An answered one is
// deleted whether or not it is due, and the remaining ones are shown once their due time has come.
StoreResult<ThreadPage> follow_ups(MailStore& store, std::int64_t now) {
  ThreadPage page;
  for (const auto& [thread, value] : TRY(kv_prefix_scan(store, kv_keys::kFollowUp))) {
    auto rec = read_follow_up(value);
    if (!rec) continue;
    bool answered = false;
    {
      // This lock ends with the block, because kv_delete below takes the writer and the two must
      // not be held together.
      auto conn = store.read();
      auto st = TRY(conn->cached(
          "SELECT m.ext_id FROM messages m WHERE m.thread_id = ?1 AND m.internal_date_ms > ?2\n"
          "               AND (m.flags & 16) = 0 AND m.from_email != ''\n"
          "               AND lower(m.from_email) NOT IN (SELECT lower(address) FROM accounts)\n"
          "               AND NOT EXISTS (SELECT 1 FROM message_mailboxes mm JOIN mailboxes b ON b.id = mm.mailbox_id\n"
          "                               WHERE mm.message_id = m.id AND b.role IN (?3, ?4))"));
      st.bind_all(thread, rec->armed_at_ms, "sent", "drafts");
      while (TRY(st.step())) {
        const std::string ext = st.text(0);
        // With baseline ["a"], a later message "a" changes nothing, while "b" marks the thread
        // answered.
        if (std::find(rec->baseline.begin(), rec->baseline.end(), ext) == rec->baseline.end()) answered = true;
      }
    }
    if (answered) {
      TRY(kv_delete(store, std::string(kv_keys::kFollowUp) + thread));
      continue;
    }
    if (rec->due_ms <= now) {
      auto conn = store.read();
      // A thread that has no row any more is left out of the page, but its entry remains.
      if (auto row = TRY(load_thread_row(*conn, thread))) page.rows.push_back(std::move(*row));
    }
  }
  TRY(finish_unpaged(store, page));
  return page;
}

// Shows a screened thread only while it has an inbox row in thread_views; the others are passed
// over and their entries kept.
StoreResult<ThreadPage> new_senders(MailStore& store) {
  ThreadPage page;
  for (const auto& [thread, value] : TRY(kv_prefix_scan(store, kv_keys::kScreened))) {
    auto conn = store.read();
    auto st = TRY(conn->cached("SELECT EXISTS(SELECT 1 FROM thread_views WHERE thread_id = ?1 AND role = 'inbox')"));
    st.bind(1, thread);
    // SELECT EXISTS yields a row either way, so the answer is its value, not whether a row came.
    if (!TRY(st.step()) || st.int64(0) == 0) continue;
    if (auto row = TRY(load_thread_row(*conn, thread))) page.rows.push_back(std::move(*row));
  }
  TRY(finish_unpaged(store, page));
  return page;
}

// Needs no finish_unpaged: the SQL sorts the rows by creation time and the loop stops at
// kMaxPageRows.
StoreResult<ThreadPage> outbox(MailStore& store) {
  ThreadPage page;
  auto conn = store.read();
  // The LEFT JOIN keeps entries whose draft is gone. Their draft columns are NULL, so the row has
  // empty texts and "outbox:" plus the id as its thread id.
  auto st = TRY(conn->cached(
      "SELECT o.id, o.account_id, o.created_at_ms, d.thread_id, d.json, o.state\n"
      "             FROM outbox o LEFT JOIN drafts d ON d.id = o.draft_id\n"
      "             WHERE o.state IN ('pending', 'in_flight', 'unconfirmed')\n"
      "             ORDER BY o.created_at_ms DESC, o.id DESC"));
  while (page.rows.size() < kMaxPageRows && TRY(st.step())) {
    const std::string id = st.text(0);
    OutboxDraft doc;
    if (auto json_text = st.opt_text(4)) {
      auto d = read_outbox_draft(*json_text);
      if (d) {
        doc = std::move(*d);
      } else {
        log_line("mail", "outbox " + id + ": unreadable draft: " + d.error());
        // One unreadable draft must not cost the user the whole view, so its row stays under a
        // fixed subject.
        doc.subject = kUnreadableDraftSubject;
      }
    }
    ThreadRow r;
    r.thread_id = st.opt_text(3).value_or("outbox:" + id);
    r.account_id = st.text(1);
    r.subject = doc.subject;
    // Cut before folding, so a long draft is not folded as a whole; the snippet may end up shorter
    // than the cut.
    r.snippet = text::fold_white_space(text::cut_chars(doc.text, 140));
    for (auto& to : doc.to) r.senders.push_back(Address{"", std::move(to)});
    r.last_date_ms = st.int64(2);
    r.message_count = 1;
    r.has_attachments = doc.has_attachments;
    r.has_invite = doc.has_calendar_reply;
    r.outbox_state = st.text(5);
    page.rows.push_back(std::move(r));
  }
  return page;
}

// Runs before the store is looked up, so bad input gets its own error even when mail is not
// running.
Status check_paged_input(const ListIn& in) {
  if (in.view.kind == ViewIn::Kind::Mailbox) TRY(check_id_len(in.view.mailbox_id));
  if (in.tab && in.tab->kind == TabKind::Custom) {
    if (!in.tab->custom_tab_id) return fail("custom_tab_requires_id");
    TRY(check_id_len(*in.tab->custom_tab_id));
  }
  return {};
}

}  // namespace

PagedListSql paged_list_sql(const ListIn& in, std::uint32_t n) {
  PagedListSql out;
  std::string filter;
  switch (in.view.kind) {
    case ViewIn::Kind::Unified:
      filter = "role = ?";
      out.params.emplace_back(mailbox_role_text(in.view.role));
      break;
    case ViewIn::Kind::Mailbox:
      filter = "mailbox_id = ?";
      out.params.push_back(in.view.mailbox_id);
      break;
    // Meant for Snoozed, which adds no parameter; list_threads_query passes no unpaged kind here.
    default:
      filter = "snoozed_until_ms IS NOT NULL";
      break;
  }
  if (in.tab) {
    filter += " AND tab = ?";
    // An id sent along with a tab that is not custom is dropped, so it cannot alter the text
    // compared.
    out.params.push_back(
        format_tab(Tab{in.tab->kind, in.tab->kind == TabKind::Custom ? in.tab->custom_tab_id : std::nullopt}));
  }
  // INDEXED BY makes the statement fail when tv_pinned is missing or unusable, so this text and
  // the schema must change together. DISTINCT merges equal rows when a thread matches the filter
  // more than once.
  out.pinned = "SELECT DISTINCT " + columns() + " FROM thread_views INDEXED BY tv_pinned WHERE pinned = 1 AND " +
               filter + "\n                 ORDER BY last_date_ms DESC, thread_id DESC LIMIT " +
               std::to_string(kMaxPinnedRows);
  // Pairs compare date first, then id: after (100, "b") come (100, "a") and (99, "z"), but not
  // (100, "c"). This must match the ORDER BY, or pages would skip or repeat threads.
  const std::string cursor = in.after ? " AND (last_date_ms, thread_id) < (?, ?)" : "";
  out.page = "SELECT DISTINCT " + columns() + " FROM thread_views WHERE " + filter + " AND pinned = 0" + cursor +
             "\n             ORDER BY last_date_ms DESC, thread_id DESC LIMIT " + std::to_string(n);
  return out;
}

// A missing or null member keeps its default, while a wrong type in any checked member fails the
// whole draft. An empty `attachments` array counts as none; for `calendarReply` any value but null
// counts as present.
Result<OutboxDraft> read_outbox_draft(std::string_view json_text) {
  auto parsed = json_read::parse_checked(json_text, {"subject", "text", "to", "attachments", "calendarReply"});
  if (!parsed.error.empty()) return fail(parsed.error);
  const auto& v = parsed.value;
  if (!v.is_object()) return fail("invalid type: expected struct DraftDoc");
  OutboxDraft d;
  auto text_member = [&](const char* key, std::string& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(std::string("invalid type: expected a string at `") + key + "`");
    out = it->get<std::string>();
    return {};
  };
  TRY(text_member("subject", d.subject));
  TRY(text_member("text", d.text));
  if (auto it = v.find("to"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type: expected a sequence at `to`");
    for (const auto& e : *it) {
      // Entries are address texts; an Address object gives its email.
      if (e.is_string()) {
        d.to.push_back(e.get<std::string>());
      } else if (e.is_object() && e.contains("email") && e["email"].is_string()) {
        d.to.push_back(e["email"].get<std::string>());
      } else {
        return fail("invalid type: expected an address at `to`");
      }
    }
  }
  if (auto it = v.find("attachments"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type: expected a sequence at `attachments`");
    d.has_attachments = !it->empty();
  }
  if (auto it = v.find("calendarReply"); it != v.end() && !it->is_null()) d.has_calendar_reply = true;
  return d;
}

Result<ThreadPage> list_threads_query(const ListIn& in, MailHostState& host, std::int64_t now) {
  using K = ViewIn::Kind;
  const K kind = in.view.kind;
  if (kind == K::Unified || kind == K::Mailbox || kind == K::Snoozed) {
    TRY(check_paged_input(in));
    auto store = TRY(running_mail_store(host));
    const std::uint32_t n = in.limit == 0 ? 1 : std::min(in.limit, kMaxPageRows);
    return TRY(paged(in, *store, n));
  }
  auto store = TRY(running_mail_store(host));
  // Kept unopened until the cursor test below, so a request with a cursor gets the empty page even
  // when the view failed.
  StoreResult<ThreadPage> page = kind == K::FollowUps    ? follow_ups(*store, now)
                                 : kind == K::NewSenders ? new_senders(*store)
                                                         : outbox(*store);
  // Unpaged views have no later pages: the work is done (answered follow-ups
  // are removed all the same) and a cursor gets the empty page.
  if (in.after) return ThreadPage{};
  if (!page) return fail(page.error().text());
  return std::move(*page);
}

}  // namespace tevra
