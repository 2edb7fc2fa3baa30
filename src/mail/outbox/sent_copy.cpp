/*
 * Keeps delivered messages whose Sent copy has not been saved yet, and shows them to the page.
 * hold_for_sent_copy records a refusal on an outbox row in state 'sent', sets the next try and
 * removes the row's draft, in one transaction. list_held_sent_copies later picks up such rows by
 * their raised copy_attempts and takes subject, recipients and text from the stored message bytes.
 * held_sent_copy_json turns each result into the listing's JSON.
 */
#include "mail/outbox/sent_copy.h"

#include "mail/drafts/drafts_table.h"
#include "mail/mime/parse_body.h"
#include "mail/send/mime_encode.h"
#include "mail/sync/headers_parse.h"

namespace tevra::outbox {

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string shown_address(const Address& a) { return a.name.empty() ? a.email : a.name + " <" + a.email + ">"; }

}  // namespace

StoreResult<std::set<std::string>> hold_for_sent_copy(MailStore& store, std::string_view outbox_id,
                                                      const std::optional<std::string>& draft_id, std::string_view error,
                                                      std::int64_t now_ms, const CopyRetryDelays& delays) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  std::int64_t refusals = 0;
  {
    auto read = TRY(conn->cached("SELECT copy_attempts FROM outbox WHERE id = ?1 AND state = 'sent'"));
    read.bind(1, outbox_id);
    // Leaving here drops the transaction uncommitted, and the draft is not touched.
    if (!TRY(read.step())) return std::set<std::string>{};  // settled meanwhile
    // The count includes the refusal being recorded: a row at 0 becomes 1, and the next try is
    // worked out from 1. Being above 0 is also what makes list_held_sent_copies pick the row up.
    refusals = read.int64(0) + 1;
    read.reset();
  }
  auto st = TRY(conn->cached(
      "UPDATE outbox SET copy_attempts = ?2, copy_due_ms = ?4, draft_id = NULL,\n"
      // A search that could not be made says less than the refusal before it.
      "copy_error = CASE WHEN ?3 = ?5 AND copy_error IS NOT NULL THEN copy_error ELSE ?3 END WHERE id = ?1"));
  st.bind(1, outbox_id).bind(2, refusals).bind(3, error).bind(4, delays.due(refusals, now_ms));
  // Lets the CASE recognise the "could not search" marker. A row with an earlier error keeps that
  // error; a row without one takes the marker itself.
  st.bind(5, kSentCopyUnchecked);
  TRY(st.run());
  std::set<std::string> threads;
  // The message is out: its draft goes as it would with the copy saved, so it is never sent again.
  if (draft_id) threads = TRY(delete_draft_on(*conn, *draft_id)).threads;
  TRY(tx.commit());
  return threads;
}

StoreResult<std::vector<HeldSentCopy>> list_held_sent_copies(MailStore& store, std::string_view account_id) {
  std::vector<HeldSentCopy> out;
  // Runs parallel to `out`: each row pushes once to both, so mimes[i] holds the bytes of out[i].
  std::vector<std::string> mimes;
  {
    // The block gives the read connection back before the messages are parsed, which needs no
    // database.
    auto conn = store.read();
    auto st = TRY(conn->cached(
        "SELECT id, account_id, mime, created_at_ms, copy_attempts, copy_error, copy_due_ms FROM outbox\n"
        "WHERE state = 'sent' AND copy_attempts > 0 AND (?1 = '' OR account_id = ?1) ORDER BY created_at_ms"));
    st.bind(1, account_id);
    while (TRY(st.step())) {
      HeldSentCopy h;
      h.id = st.text(0);
      h.account_id = st.text(1);
      mimes.push_back(st.blob(2));
      h.sent_at_ms = st.int64(3);
      h.copy_attempts = st.int64(4);
      h.copy_error = st.opt_text(5);
      h.copy_due_ms = st.opt_int64(6);
      out.push_back(std::move(h));
    }
    st.reset();
  }
  // What the message says is read from the bytes that went: its draft is gone.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string_view mime = mimes[i];
    std::size_t head_end = mime.find("\r\n\r\n");
    // With neither kind of blank line head_end stays npos, and substr then hands the whole message
    // over as headers.
    if (head_end == std::string_view::npos) head_end = mime.find("\n\n");
    const ParsedHeaders head = parse_header_fields(mime.substr(0, head_end));
    out[i].subject = head.subject;
    for (const auto& a : head.to) out[i].to.push_back(shown_address(a));
    const mime::ParsedBody body = mime::parse_body(mime);
    // Plain text wins; HTML is converted only when there is no text part, and with neither the
    // text stays empty.
    if (body.text) out[i].text = send::lf_lines(*body.text);
    else if (body.html) out[i].text = mime::html_to_text(*body.html);
  }
  return out;
}

Json held_sent_copy_json(const HeldSentCopy& held) {
  Json j = Json::object();
  j["id"] = held.id;
  j["accountId"] = held.account_id;
  j["draftId"] = nullptr;
  j["subject"] = held.subject;
  j["to"] = held.to;
  j["state"] = "sent";
  j["attempts"] = 0;
  j["lastError"] = nullptr;
  j["notBeforeMs"] = held.sent_at_ms;
  j["sentText"] = held.text;
  j["copyAttempts"] = held.copy_attempts;
  j["copyError"] = opt_json(held.copy_error);
  j["copyRetryAtMs"] = held.copy_due_ms ? Json(*held.copy_due_ms) : Json(nullptr);
  return j;
}

}  // namespace tevra::outbox
