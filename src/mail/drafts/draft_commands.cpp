/*
 * Runs the page's draft and attachment-staging commands: each gets the running mail store, hands
 * the work to the drafts table or the staging functions, and answers with JSON or an error text.
 * Saving and discarding send draft_changed after the store call has succeeded, so a failed command
 * announces nothing.
 */
#include "mail/drafts/draft_commands.h"

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/held_copies.h"
#include "mail/drafts/staging.h"
#include "mail/host/host_state.h"
#include "util/ids.h"
#include "util/time.h"

namespace tevra {

namespace {

// A store error as the page sees it.
template <class T>
Result<T> page_error(StoreResult<T> r) {
  if (!r) return fail(mail_error_text(std::move(r.error())));
  // A void result has no value to move out, so that branch has to be chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

Result<Json> run_save_draft(MailHostState& host, SaveDraftIn input) {
  auto store = TRY(running_mail_store(host));
  if (input.draft_id) TRY(check_id_len(*input.draft_id));
  TRY(check_id_len(input.account_id));
  if (input.thread_id) TRY(check_id_len(*input.thread_id));
  const DraftDoc& doc = input.doc;
  // The limit counts the three lists together and is inclusive: 300 to, 150 cc and 50 bcc pass,
  // one more is refused.
  if (doc.to.size() + doc.cc.size() + doc.bcc.size() > kMaxDraftRecipients) return fail(kTooManyRecipients);
  if (doc.attachments.size() > kMaxDraftAttachments) return fail(kTooManyAttachments);
  for (const auto& attachment : doc.attachments) {
    // Checked before anything is stored, so one attachment without a staged path leaves the saved
    // draft as it was.
    if (!staged_attachment_path(store->folder, attachment.id)) return fail(kInvalidAttachment);
  }
  // The id comes from save_draft because the input may carry none. `doc` refers to input.doc,
  // which is moved from here, so it must not be read after this call.
  const std::string id = TRY(page_error(
      save_draft(*store, input.draft_id, input.account_id, input.thread_id, std::move(input.doc), now_ms())));
  emit_draft_changed(host, id);
  Json out = Json::object();
  out["draftId"] = id;
  return out;
}

// A draft whose document does not read is shown as "(unreadable draft)" by every command, as the
// thread and outbox lists show it, and can be discarded: one damaged row never hides the others
// nor stays stuck.
Result<Json> run_get_draft(MailHostState& host, const std::string& draft_id) {
  TRY(check_id_len(draft_id));
  auto store = TRY(running_mail_store(host));
  auto drafts = TRY(page_error(list_shown_drafts(*store, DraftFilter::Id, draft_id)));
  if (drafts.empty()) return Json(nullptr);
  return serialize_draft_record(drafts.front());
}

Result<Json> run_list_drafts(MailHostState& host, const std::optional<std::string>& account_id) {
  if (account_id) TRY(check_id_len(*account_id));
  auto store = TRY(running_mail_store(host));
  auto drafts = TRY(page_error(list_shown_drafts(*store, DraftFilter::AccountOrAll, account_id.value_or(""))));
  Json out = Json::array();
  for (const auto& d : drafts) out.push_back(serialize_draft_record(d));
  return out;
}

Result<Json> run_discard_draft(MailHostState& host, const std::string& draft_id) {
  TRY(check_id_len(draft_id));
  auto store = TRY(running_mail_store(host));
  // Scans rather than lists, because the steps below need to know whether the row's document
  // reads. The queued flag is taken from whichever list holds the row, so a damaged draft that is
  // being sent is refused as well.
  auto scan = TRY(page_error(scan_drafts(*store, DraftFilter::Id, draft_id)));
  const bool queued = (!scan.drafts.empty() && scan.drafts.front().queued) ||
                      (!scan.unreadable.empty() && scan.unreadable.front().queued);
  if (scan.drafts.empty() && scan.unreadable.empty()) return Json(nullptr);
  // A queued draft belongs to its send: undo the send or drop the unconfirmed row first.
  if (queued) return fail(mail_error_text(mail_error_msg(kDraftIsSending)));
  DraftDeletion deleted;
  // A readable draft is deleted by its record; a damaged one has no record to pass, so its id has
  // to do.
  if (!scan.drafts.empty()) deleted = TRY(page_error(delete_draft(*store, scan.drafts.front())));
  else deleted = TRY(page_error(delete_draft_by_id(*store, draft_id)));
  emit_draft_changed(host, draft_id);
  // Runs after the deletion, with the threads it reported; a host without an event sink skips it.
  if (host.events) announce_copies_gone(*store, *host.events, deleted.threads);
  return Json(nullptr);
}

Result<Json> run_stage_attachment_bytes(MailHostState& host, const std::vector<std::uint8_t>& bytes) {
  auto store = TRY(running_mail_store(host));
  return Json(TRY(stage_attachment_bytes(store->folder, bytes)));
}

Result<Json> run_unstage_attachment(MailHostState& host, const std::string& id) {
  auto store = TRY(running_mail_store(host));
  // Staging errors go up as they are; page_error is for store results.
  TRY(unstage_attachment(store->folder, id));
  return Json(nullptr);
}

Result<Json> stage_picked_files(const std::filesystem::path& mail_root,
                                const std::vector<std::filesystem::path>& chosen) {
  Json out = Json::array();
  // A failure drops the array built so far: the caller gets the error and not the entries of files
  // already staged.
  for (const auto& path : chosen) out.push_back(staged_attachment_json(TRY(stage_attachment_file(mail_root, path))));
  return out;
}

}  // namespace tevra
