/*
 * Loads one conversation from the mail database and turns it into the JSON the page shows.
 * build_thread_view has assemble read the summary row, the messages and their attachments under
 * one hold of the reader connection, then checks whether bodies are missing and, if so, starts a
 * fetch without waiting for it. The answer therefore shows what was stored at that moment. The
 * to_json functions work on the finished structs and touch no database.
 */
#include "mail/store/reader_view.h"

#include <nlohmann/json.hpp>

#include "mail/mime/safe_name.h"
#include "mail/store/preview.h"
#include "mail/store/text.h"

namespace tevra {

using nlohmann::ordered_json;

namespace {

// Lets through only the states the page is told about; an unknown value in the column becomes
// "none".
std::string known_body_state(std::string s) {
  if (s == "none" || s == "text_only" || s == "full" || s == "evicted" || s == "too_large") return s;
  // The beginning of a large message: to the page, an excerpt.
  if (s == "partial") return "text_only";
  return "none";
}

// One row of the message statement; its `m.id` goes to `ids`.
sqlite::DbResult<MessageView> read_message_view(const sqlite::Statement& st, std::vector<std::int64_t>& ids) {
  MessageView v;
  // The numbers are positions in the SELECT list in assemble, so a column added or moved there
  // must be renumbered here.
  const std::int64_t row_id = TRY(st.get_int64(0));
  v.id = TRY(st.get_text(1));
  v.message_id = TRY(st.get_opt_text(2)).value_or("");
  v.from.name = TRY(st.get_text(3));
  v.from.email = TRY(st.get_text(4));
  v.to = TRY(parse_address_list(5, TRY(st.get_text(5))));
  v.cc = TRY(parse_address_list(6, TRY(st.get_text(6))));
  v.date_ms = TRY(st.get_int64(7));
  v.subject = TRY(st.get_text(8));
  v.snippet = TRY(st.get_text(9));  // replaced by the preview later
  // The lowest flag bit marks a read message: flags 5 is read, flags 4 is unread.
  v.unread = (TRY(st.get_int64(10)) & 1) == 0;
  v.body_state = known_body_state(TRY(st.get_text(11)));
  // Columns 12 to 15 come from the LEFT JOIN and are NULL when the message has no body row, hence
  // the optional reads.
  v.html = TRY(st.get_opt_text(12));
  v.text = TRY(st.get_opt_text(13));
  v.quote_offset = TRY(st.get_opt_int64(14));
  v.tracker_count = TRY(st.get_opt_int64(15)).value_or(0);
  v.list_unsubscribe = TRY(st.get_opt_text(16));
  v.has_invite = TRY(st.get_int64(17)) != 0;
  v.size = TRY(st.get_int64(18));
  v.row = row_id;
  // Comes after every read that can fail and keeps ids[i] the row id of messages[i], which the
  // attachment loop relies on.
  ids.push_back(row_id);
  return v;
}

StoreResult<std::optional<ThreadDetail>> assemble(sqlite::Connection& conn, std::string_view thread_id) {
  auto row = TRY(load_thread_row(conn, thread_id));
  // No list row is an empty answer, not an error.
  if (!row) return std::optional<ThreadDetail>{};
  ThreadDetail d;
  d.row = std::move(*row);
  auto overlay = TRY(load_thread_overlay(conn));
  apply_thread_overlay(overlay, d.row);

  std::vector<std::int64_t> ids;
  {
    // Oldest first, so the last element is the latest message, whose sender decides about images
    // below. Messages with flag 16 are left out.
    auto st = TRY(conn.cached(
        "SELECT m.id, m.ext_id, m.message_id, m.from_name, m.from_email, m.to_json, m.cc_json,\n"
        "               m.date_ms, m.subject, m.snippet, m.flags, m.body_state, b.html, b.text,\n"
        "               b.quote_offset, b.tracker_count, m.list_unsubscribe, m.has_invite, m.size\n"
        "             FROM messages m LEFT JOIN bodies b ON b.message_id = m.id\n"
        "             WHERE m.thread_id = ?1 AND (m.flags & 16) = 0 ORDER BY m.date_ms"));
    st.bind(1, thread_id);
    while (TRY(st.step())) d.messages.push_back(TRY(read_message_view(st, ids)));
  }
  for (auto& v : d.messages) {
    // An absent or blank text, as with a message that has only HTML, falls back to the stored
    // snippet as the preview's source.
    const bool body_text = v.text && !text::trim(*v.text).empty();
    v.snippet = message_preview(body_text ? std::string_view(*v.text) : std::string_view(v.snippet), v.subject);
  }
  {
    // This statement does not filter on flag 16, so attachments of left-out messages come up too;
    // they match no entry in `ids` and are dropped.
    auto st = TRY(conn.cached(
        "SELECT a.message_id, a.id, a.filename, a.mime, a.size, a.is_inline, a.content_id,\n"
        "             a.blob_hash IS NOT NULL AND a.stored_bytes > 0, a.stored_bytes\n"
        "             FROM attachments a JOIN messages m ON m.id = a.message_id\n"
        "             WHERE m.thread_id = ?1 ORDER BY a.id"));
    st.bind(1, thread_id);
    while (TRY(st.step())) {
      const std::int64_t message = st.int64(0);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != message) continue;
        // Read before the file name, because the default name is made from it.
        auto mime = TRY(st.get_text(3));
        // Rows stored before names were made safe are answered safe too: the page saves under this name.
        auto filename = mime::safe_attachment_name(TRY(st.get_text(2)), mime::default_attachment_name(mime));
        auto content_id = TRY(st.get_opt_text(6));
        // With size 1000 and 987 bytes stored under a blob hash, the page gets 987 marked exact;
        // with nothing stored it gets 1000 marked as not exact.
        const bool held = st.int64(7) != 0;
        d.messages[i].attachments.push_back(AttachmentView{st.int64(1), std::move(filename), std::move(mime),
                                                           held ? st.int64(8) : st.int64(4), st.int64(5) != 0,
                                                           std::move(content_id), held});
        break;
      }
    }
  }
  if (!d.messages.empty() && !d.messages.back().from.email.empty()) {
    auto st = TRY(conn.cached("SELECT EXISTS(SELECT 1 FROM kv WHERE key = ?1)"));
    // Only the key's presence counts, its value is not read. Without a sender address the lookup
    // is skipped and images stay blocked.
    st.bind(1, image_allow_key(d.messages.back().from.email));
    d.images_allowed = TRY(st.step()) && st.int64(0) != 0;
  }
  return std::optional<ThreadDetail>(std::move(d));
}

bool needs_bodies(MailStore& store, std::string_view thread_id) {
  auto conn = store.read();
  // "partial" counts as done here although the page sees it as "text_only", so opening a large
  // message does not start a fetch each time.
  auto st = conn->cached(
      "SELECT EXISTS(SELECT 1 FROM messages WHERE thread_id = ?1 AND body_state NOT IN ('full', 'partial', 'too_large')\n"
      "AND (flags & 16) = 0)");
  if (!st) return false;
  st->bind(1, thread_id);
  auto row = st->step();
  return row && *row && st->int64(0) != 0;
}

ordered_json address_json(const Address& a) {
  ordered_json o = ordered_json::object();
  o["name"] = a.name;
  o["email"] = a.email;
  return o;
}

ordered_json address_list_json(const std::vector<Address>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& a : list) arr.push_back(address_json(a));
  return arr;
}

template <class T>
ordered_json opt(const std::optional<T>& v) {
  // An absent value is written as null, so its key is still in the object.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

Result<std::optional<ThreadDetail>> build_thread_view(MailStore& store, std::string_view thread_id,
                                                      const BodyFetchStarter& start_fetch) {
  StoreResult<std::optional<ThreadDetail>> detail;
  {
    // The inner block ends this hold on the reader before needs_bodies asks for its own.
    auto conn = store.read();
    detail = assemble(*conn, thread_id);
  }
  if (!detail) return fail(detail.error().text());
  if (!*detail) return std::optional<ThreadDetail>{};
  // A failed check only means no fetch is started; the answer stands.
  if (start_fetch && needs_bodies(store, thread_id)) start_fetch((*detail)->row.account_id, std::string(thread_id));
  return std::move(*detail);
}

ordered_json to_json(const MessageView& v) {
  ordered_json atts = ordered_json::array();
  for (const auto& a : v.attachments) {
    ordered_json o = ordered_json::object();
    // Sent as a string, so a large 64-bit id survives a reader that keeps numbers as doubles.
    o["id"] = std::to_string(a.id);
    o["filename"] = a.filename;
    o["mime"] = a.mime;
    o["size"] = a.size;
    o["isInline"] = a.is_inline;
    o["contentId"] = opt(a.content_id);
    o["sizeExact"] = a.size_exact;
    atts.push_back(std::move(o));
  }
  ordered_json j = ordered_json::object();
  j["id"] = v.id;
  j["messageId"] = v.message_id;
  j["from"] = address_json(v.from);
  j["to"] = address_list_json(v.to);
  j["cc"] = address_list_json(v.cc);
  j["dateMs"] = v.date_ms;
  j["subject"] = v.subject;
  j["snippet"] = v.snippet;
  j["unread"] = v.unread;
  j["bodyState"] = v.body_state;
  j["html"] = opt(v.html);
  j["text"] = opt(v.text);
  j["quoteOffset"] = opt(v.quote_offset);
  j["trackerCount"] = v.tracker_count;
  j["attachments"] = std::move(atts);
  j["listUnsubscribe"] = opt(v.list_unsubscribe);
  j["hasInvite"] = v.has_invite;
  j["size"] = v.size;
  // build_thread_view leaves both fields unset, so they are null unless a caller fills them in
  // before this.
  j["bodyMissing"] = opt(v.body_missing);
  j["bodyMissingWords"] = opt(v.body_missing_words);
  return j;
}

ordered_json to_json(const ThreadDetail& d) {
  ordered_json msgs = ordered_json::array();
  for (const auto& m : d.messages) msgs.push_back(to_json(m));
  ordered_json j = ordered_json::object();
  j["row"] = thread_row_json(d.row);
  j["messages"] = std::move(msgs);
  j["imagesAllowed"] = d.images_allowed;
  return j;
}

ordered_json to_json(const std::optional<ThreadDetail>& d) { return d ? to_json(*d) : ordered_json(nullptr); }

}  // namespace tevra
