#pragma once
// The `drafts` table: reading drafts with their queued flag, saving, deleting (with the pending
// deletion of a server copy), and the draft_changed event.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/drafts/draft_doc.h"
#include "mail/store/mail_store.h"

namespace tevra {

struct MailHostState;

inline constexpr const char* kDraftIsSending = "draft_is_sending";
inline constexpr std::string_view kGeneratedMessageIdDomain = "tevra.local";

// The two selections of the drafts query. `value` is bound as ?1.
enum class DraftFilter {
  Id,              // d.id = ?1
  AccountOrAll,    // (?1 = '' OR d.account_id = ?1)
};

// Most recently saved first. One stored document that does not read fails the whole call with
// "corrupt draft <id>: <reader error>".
[[nodiscard]] StoreResult<std::vector<DraftRecord>> query_drafts(MailStore& store, DraftFilter filter,
                                                                 std::string_view value);
[[nodiscard]] StoreResult<std::optional<DraftRecord>> load_draft(MailStore& store, std::string_view draft_id);

// The same selection for work that must go on past a bad row: readable drafts, and the drafts
// whose stored document does not read.
struct UnreadableDraft {
  std::string id;
  std::string account_id;
  std::optional<std::string> thread_id;
  std::int64_t updated_at_ms = 0;
  std::optional<std::int64_t> server_uid;
  bool queued = false;
  std::string error;
};
struct DraftScan {
  std::vector<DraftRecord> drafts;
  std::vector<UnreadableDraft> unreadable;
};
[[nodiscard]] StoreResult<DraftScan> scan_drafts(MailStore& store, DraftFilter filter, std::string_view value);

// What a draft whose document does not read is called wherever drafts are shown (the thread and
// outbox lists, the draft commands).
inline constexpr std::string_view kUnreadableDraftSubject = "(unreadable draft)";
// The record every reader of drafts shows for it: that subject, the reader's error as lastError,
// nothing else of the document; its row's own columns as they are.
[[nodiscard]] DraftRecord unreadable_draft_record(const UnreadableDraft& draft);
// The drafts as the page is shown them: most recently saved first, an unreadable one as its
// unreadable_draft_record instead of failing the whole list.
[[nodiscard]] StoreResult<std::vector<DraftRecord>> list_shown_drafts(MailStore& store, DraftFilter filter,
                                                                      std::string_view value);

// Stores a new draft (fresh id when none is given) or replaces one; answers the id. An empty
// Message-ID keeps the stored one, else a new one is generated from the sender's domain. A draft
// saved under another account moves there, in one transaction ("draft_is_sending" while queued).
// Every save moves updated_at_ms forward by at least one millisecond.
[[nodiscard]] StoreResult<std::string> save_draft(MailStore& store, const std::optional<std::string>& draft_id,
                                                  std::string_view account_id,
                                                  const std::optional<std::string>& thread_id, DraftDoc doc,
                                                  std::int64_t now_ms);

// What deleting a draft did beside its row.
struct DraftDeletion {
  bool deleted = false;           // the row was there
  std::set<std::string> threads;  // conversations that showed a copy of it, now redrawn without
};

// In one transaction: deletes the row and its upload marker, removes what the store holds of the
// draft's server copies (see held_copies.h), and records the deletion of each copy on the server:
// the one it uploaded (server_uid, in the account's Drafts mailbox as it is now) and any other the
// Drafts mailboxes hold under its Message-ID.
[[nodiscard]] StoreResult<DraftDeletion> delete_draft(MailStore& store, const DraftRecord& draft);

// Deletes the draft whether or not its document reads; `deleted` false when there is none. A draft
// that does not read has no Message-ID to check its server copies by, so they are left alone.
[[nodiscard]] StoreResult<DraftDeletion> delete_draft_by_id(MailStore& store, std::string_view draft_id);
// The same on the writer inside the caller's transaction, the draft read there: a change that also
// settles other rows (a sent message's outbox row) goes whole or not at all.
[[nodiscard]] StoreResult<DraftDeletion> delete_draft_on(sqlite::Connection& conn, std::string_view draft_id);

// Sends draft_changed {draftId, serverUid: null}; having no listener is not an error.
void emit_draft_changed(MailHostState& host, std::string_view draft_id);

// The key of a pending server-copy deletion: the prefix, the account id, ":" and the UID.
[[nodiscard]] std::string server_delete_key(std::string_view account_id, std::int64_t uid);
// The key of the upload marker of a draft.
[[nodiscard]] std::string draft_uploaded_key(std::string_view draft_id);

// "<" + a new UUID + "@" + domain + ">", the domain taken from the sender's address (after the
// first "@", trimmed); "tevra.local" when there is none or it could break the header.
[[nodiscard]] std::string generate_message_id(std::string_view from_addr);

}  // namespace tevra
