#pragma once
// A queued message whose draft no longer reads, or is gone, has one readable copy left: the message
// bytes and the envelope fixed when the user sent. When such a message leaves the queue unsent
// (refused for good, undone, its unconfirmed send dropped), a readable draft is written back from
// them in the same transaction, so the user finds the message in Drafts. A damaged draft is left as
// it is, shown as "(unreadable draft)" for the user to discard.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/drafts/draft_doc.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/store/mail_store.h"

namespace tevra::outbox {

// What the rebuilt draft's lastError says after its cause: its draft did not read, or was gone.
inline constexpr std::string_view kRebuiltNote =
    "; rebuilt from the queued message because its draft could not be read";
inline constexpr std::string_view kRebuiltMissingNote = "; rebuilt from the queued message because its draft was gone";
inline constexpr std::string_view kUndoneCause = "Sending was undone";
inline constexpr std::string_view kDroppedUnconfirmedCause = "Dropped from the outbox while its delivery was unknown";

// A draft read back from a message this program built: sender, To and Cc (Bcc: the envelope's
// recipients that To and Cc do not name), subject, text, HTML, Message-ID, the reply headers, the
// invitation reply and the attachments, each staged again as a file. What can't be read stays
// empty; an attachment that can't be staged is named in `lost`.
struct RebuiltDraft {
  DraftDoc doc;
  std::vector<std::string> staged;  // ids of the files staged for it
  std::vector<std::string> lost;    // attachment names that could not be kept
};
[[nodiscard]] RebuiltDraft rebuild_draft(std::string_view mime, const std::optional<Envelope>& envelope,
                                         const std::filesystem::path& mail_root);

// A row about to leave the queue, as read before its transaction.
struct LeavingRow {
  std::string outbox_id;
  std::string account_id;
  std::optional<std::string> draft_id;
  std::string mime;
};

// The rebuild of the row's message when its draft does not read or is gone (or the row names none);
// none while the draft reads (files are staged here, outside any lock held across the transaction).
[[nodiscard]] StoreResult<std::optional<RebuiltDraft>> prepare_kept_message(MailStore& store, const LeavingRow& row);

// On the writer inside the caller's transaction: when the row's draft does not read, or is gone,
// stores the rebuild as a new draft (of the damaged draft's account and thread, or of the row's
// account), its lastError the cause and the note that says why; answers its id. None when the draft
// reads. A draft that broke or went after `kept` was prepared is rebuilt here, under the lock, into
// `kept`, so the caller's clean-up covers its files too.
[[nodiscard]] StoreResult<std::optional<std::string>> write_kept_message(sqlite::Connection& conn,
                                                                          const LeavingRow& row,
                                                                          std::optional<RebuiltDraft>& kept,
                                                                          const std::filesystem::path& mail_root,
                                                                          std::string_view cause, std::int64_t now_ms);

// Removes the staged files of a rebuild that was not stored.
void drop_kept_message(const RebuiltDraft& rebuilt, const std::filesystem::path& mail_root);

}  // namespace tevra::outbox
