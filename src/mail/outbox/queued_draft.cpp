/*
 * Turns the bytes of a queued message back into a draft, and stores it when the row's own draft is
 * gone or does not read. The work has two steps: `prepare_kept_message` parses the message and
 * stages its attachments ahead of the transaction, then `write_kept_message` looks at the draft
 * again on the caller's connection and inserts the rebuild. The second look decides, since the
 * draft can change between the steps. Both go through `rebuild_draft`, whose list of staged ids
 * lets `drop_kept_message` undo the files, which a database rollback does not touch.
 */
#include "mail/outbox/queued_draft.h"

#include <algorithm>
#include <span>

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/staging.h"
#include "mail/mime/parse_body.h"
#include "mail/mime/safe_name.h"
#include "mail/send/mime_encode.h"
#include "mail/store/kv.h"
#include "mail/sync/headers_parse.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/text_case.h"

namespace tevra::outbox {

namespace {

std::string bracketed(std::string_view id) { return "<" + std::string(id) + ">"; }


// A recipient as the draft's address fields hold one: "Name <addr>", the name quoted when it
// holds characters that would end it early; the bare address when the name can't be written.
std::string address_entry(const Address& a) {
  if (a.name.empty() || a.name.find_first_of("<>\r\n") != std::string::npos) return a.email;
  if (a.name.find_first_of(",;:@()[]\\\".") == std::string::npos) return a.name + " <" + a.email + ">";
  // The name `Sales, "EU"` becomes `"Sales, \"EU\""`: without the backslashes its own quote would
  // close the string early.
  std::string quoted = "\"";
  for (char c : a.name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\" <" + a.email + ">";
}

bool named_in(const std::vector<Address>& list, std::string_view email) {
  return std::any_of(list.begin(), list.end(), [&](const Address& a) { return ascii_iequals(a.email, email); });
}

// The invitation reply the builder writes: an unnamed text/calendar part of METHOD:REPLY beside
// the text. A calendar file the user attached carries its own name.
bool is_calendar_reply(const mime::ParsedAttachment& a) {
  // The default name alone is not proof, as an attached file may bear it too; the METHOD:REPLY
  // text, matched in any letter case, settles it.
  if (a.mime != "text/calendar" || a.filename != mime::default_attachment_name(a.mime)) return false;
  return to_lower_unicode(a.data).find("method:reply") != std::string::npos;
}

}  // namespace

RebuiltDraft rebuild_draft(std::string_view mime, const std::optional<Envelope>& envelope,
                           const std::filesystem::path& mail_root) {
  RebuiltDraft out;
  DraftDoc& doc = out.doc;
  std::size_t head_end = mime.find("\r\n\r\n");
  if (head_end == std::string_view::npos) head_end = mime.find("\n\n");
  const ParsedHeaders head = parse_header_fields(mime.substr(0, head_end));

  if (!head.from_name.empty()) doc.from_name = head.from_name;
  doc.from_addr = head.from_email.empty() && envelope ? envelope->from : head.from_email;
  for (const auto& a : head.to) doc.to.push_back(address_entry(a));
  for (const auto& a : head.cc) doc.cc.push_back(address_entry(a));
  // With envelope recipients a, b, c, c and a in To, b in Cc, Bcc gets c once. Without an envelope
  // Bcc stays empty, because the headers are not asked for it.
  if (envelope) {
    for (const auto& r : envelope->to) {
      const bool named = named_in(head.to, r) || named_in(head.cc, r) ||
                         std::any_of(doc.bcc.begin(), doc.bcc.end(), [&](const std::string& b) { return ascii_iequals(b, r); });
      if (!named) doc.bcc.push_back(r);
    }
  }
  doc.subject = head.subject;
  // The message keeps its own Message-ID when it has one. A new one is generated from `from_addr`,
  // so the sender must be set before this line.
  doc.message_id = head.message_id ? bracketed(*head.message_id) : generate_message_id(doc.from_addr);
  if (head.in_reply_to) doc.in_reply_to = bracketed(*head.in_reply_to);
  for (const auto& r : head.references) doc.references.push_back(bracketed(r));

  mime::ParsedBody body = mime::parse_body(mime);
  if (body.text) doc.text = send::lf_lines(*body.text);
  if (body.html) doc.html = send::lf_lines(*body.html);
  for (auto& a : body.attachments) {
    // Only the first reply found fills the field; a second one is staged below like an ordinary
    // attachment.
    if (!doc.calendar_reply && is_calendar_reply(a)) {
      doc.calendar_reply = std::move(a.data);
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(a.data.data());
    auto staged = stage_attachment_bytes(mail_root, std::span<const std::uint8_t>(bytes, a.data.size()));
    // A file that can't be staged costs the draft that attachment only; the rest of the message is
    // still rebuilt.
    if (!staged) {
      log_line("mail", "an attachment of a rebuilt draft could not be staged: " + staged.error());
      out.lost.push_back(a.filename);
      continue;
    }
    // The id is copied here before the next line moves it away; the other order would record an
    // emptied id.
    out.staged.push_back(*staged);
    doc.attachments.push_back(OutAttachment{a.filename, a.mime, std::move(*staged)});
  }
  return out;
}

StoreResult<std::optional<RebuiltDraft>> prepare_kept_message(MailStore& store, const LeavingRow& row) {
  // Every store read comes before the rebuild, so a failed read returns with no files staged.
  if (row.draft_id && !TRY(scan_drafts(store, DraftFilter::Id, *row.draft_id)).drafts.empty())
    return std::optional<RebuiltDraft>{};
  std::optional<Envelope> envelope;
  if (auto stored = TRY(kv_get(store, std::string(kEnvelopeKey) + row.outbox_id))) envelope = parse_envelope(*stored);
  return std::optional<RebuiltDraft>(rebuild_draft(row.mime, envelope, store.folder));
}

StoreResult<std::optional<std::string>> write_kept_message(sqlite::Connection& conn, const LeavingRow& row,
                                                            std::optional<RebuiltDraft>& kept,
                                                            const std::filesystem::path& mail_root,
                                                            std::string_view cause, std::int64_t now_ms) {
  // A gone draft takes its thread with it: the message comes back under the row's account alone.
  std::string account_id = row.account_id;
  std::optional<std::string> thread_id;
  // Holds for a row that names no draft and for one whose draft is not found; only a draft found
  // unreadable changes it.
  std::string_view why = kRebuiltMissingNote;
  if (row.draft_id) {
    auto sel = TRY(conn.cached("SELECT account_id, thread_id, json FROM drafts WHERE id = ?1"));
    sel.bind(1, *row.draft_id);
    if (TRY(sel.step())) {
      // A draft that reads wins even over a rebuild already in `kept`; its staged files then
      // remain for the caller to remove.
      if (read_draft_json(TRY(sel.get_text(2)))) return std::optional<std::string>{};
      account_id = TRY(sel.get_text(0));
      thread_id = TRY(sel.get_opt_text(1));
      why = kRebuiltNote;
    }
  }
  if (!kept) {
    std::optional<Envelope> envelope;
    auto env = TRY(conn.cached("SELECT value FROM kv WHERE key = ?1"));
    env.bind(1, std::string(kEnvelopeKey) + row.outbox_id);
    if (TRY(env.step())) envelope = parse_envelope(TRY(env.get_text(0)));
    kept = rebuild_draft(row.mime, envelope, mail_root);
  }
  const RebuiltDraft& rebuilt = *kept;
  // A copy, so `kept` still lists its staged files if the insert or the caller's transaction
  // fails.
  DraftDoc doc = rebuilt.doc;
  std::string note = std::string(cause) + std::string(why);
  if (!rebuilt.lost.empty()) {
    note += "; attachments not kept:";
    for (const auto& name : rebuilt.lost) note += " " + name;
  }
  doc.last_error = std::move(note);
  const std::string id = new_id();
  auto ins = TRY(conn.cached(
      "INSERT INTO drafts (id, account_id, thread_id, json, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
  ins.bind(1, id).bind(2, account_id).bind(3, thread_id).bind(4, serialize_draft_doc(doc)).bind(5, now_ms);
  TRY(ins.run());
  // This note is set only inside the `draft_id` branch above, so the id dereferenced here has a
  // value.
  if (why == kRebuiltNote)
    log_line("mail", "draft " + *row.draft_id + " could not be read; its queued message was kept as draft " + id);
  else
    log_line("mail", "outbox " + row.outbox_id + " had no draft; its message was kept as draft " + id);
  return std::optional<std::string>(id);
}

// For a rebuild that was not stored only: a stored draft's attachments refer to these same files.
// A failed removal is ignored and the remaining ones are still tried.
void drop_kept_message(const RebuiltDraft& rebuilt, const std::filesystem::path& mail_root) {
  for (const auto& id : rebuilt.staged) (void)unstage_attachment(mail_root, id);
}

}  // namespace tevra::outbox
