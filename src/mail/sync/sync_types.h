#pragma once
// The records one mailbox sync pass works with: its context, its answer, its
// error, and the seams to classification and operations, which live elsewhere.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/mail_event.h"
#include "mail/session/folder_door.h"
#include "mail/store/mail_store.h"
#include "mail/sync/headers_parse.h"
#include "net/imap/client.h"

namespace tevra {

// What header storage needs of the classifier's verdict on one new message.
struct Classification {
  std::string tab = "personal";  // "personal", "notifications", "newsletters", "custom[:id]"
  bool priority = false;
  std::string stage = "header_heuristics";
  std::optional<std::string> rule_id;
  bool rule_action = false;  // a rule acts on the message (its tab becomes personal)
  bool rule_effect = false;  // any effect: action, folder, labels, done, mark-read
  bool screened = false;     // the sender waits for screening
};

// The classifier as the pass sees it: a snapshot taken once per pass.
using Classifier = std::function<Classification(const ParsedHeaders&)>;
// Every message personal, no rule effects: used until classification is configured.
Classification default_classification(const ParsedHeaders& parsed);

struct ClassifiedMessage {
  std::string thread_id;
  Classification classification;
};

// An operation the program itself asks for (rules, muted threads).
struct SystemOpRequest {
  std::string kind;  // operation kind name: "done", "move", "spam", …
  std::vector<std::string> thread_ids;
  std::optional<std::string> mailbox_id;
  std::optional<std::string> label;
};

// Hooks into the operations subsystem. Each may be empty: the pass then skips
// that step (nothing to repair, no rule actions, requests not submitted).
struct SyncOpsHooks {
  // A mailbox's UIDVALIDITY changed: rebind or fail the waiting operations on it.
  std::function<StoreResult<void>(MailStore&, const std::string& mailbox_id)> rebind_after_reset;
  // Fill in target UIDs and re-apply the local effects of waiting operations.
  std::function<StoreResult<void>(MailStore&)> resolve_pending_targets;
  // The same inside the caller's transaction: the server's flags are written with the waiting
  // changes put back over them, so no reader ever finds them undone.
  std::function<StoreResult<void>(sqlite::Connection&)> reapply_pending_on;
  // The operations that rules demand for newly classified messages.
  std::function<std::vector<SystemOpRequest>(MailStore&, const std::vector<ClassifiedMessage>&)> rule_actions;
  // Submits one system operation (fresh id, local effect, `ops` row).
  std::function<StoreResult<void>(MailStore&, const SystemOpRequest&, std::int64_t now_ms)> submit_op;
};

// Which fetched messages are server copies of drafts that were discarded or sent and wait for
// their deletion on the server: asked with the Message-ID, and the mailboxes the message would be
// filed in (asked for only when the Message-ID is one of them).
using HiddenDraftCopies = std::function<bool(const std::optional<std::string>& message_id,
                                             const std::function<std::vector<std::string>()>& mailboxes)>;

// Hooks into the drafts subsystem; each may be empty (nothing is hidden).
struct SyncDraftHooks {
  // Read once per stored batch, so a sync never puts such a copy back into its conversation.
  std::function<StoreResult<HiddenDraftCopies>(MailStore&, const std::string& account_id)> hidden_copies;
};

struct SyncContext {
  std::optional<std::int64_t> since_ms;  // start of the history window; none: no limit
  std::optional<std::int64_t> depth_days;  // the history depth since_ms was computed from; none: all
  MailStoreHandle store;
  std::string account_id;
  Classifier classify;                            // the pass's snapshot; empty: defaults
  std::function<Classifier()> classify_source;    // where a single-mailbox pass takes its snapshot
  std::shared_ptr<MailEventBus> events;           // may be null: nothing is announced
  std::shared_ptr<std::atomic<bool>> cancelled;   // backfill cancel flag; may be null
  SyncOpsHooks ops;
  SyncDraftHooks drafts;
};

struct SyncChanges {
  std::vector<std::uint32_t> fetched_uids;   // ascending
  std::vector<std::uint32_t> vanished_uids;  // ascending
  std::vector<ClassifiedMessage> classified;
  std::uint64_t flag_changes = 0;
  std::set<std::string> touched_threads;
  std::set<std::string> new_mail_threads;
  std::set<std::string> inbox_new_threads;
  bool uidvalidity_reset = false;
  bool backfill_pending = false;
  // Asked for and left unanswered by the server, ascending: kept as withheld and asked again later.
  std::vector<std::uint32_t> withheld_uids;
  // The mailbox's withheld UIDs changed (some joined, came or were forgotten): the account's
  // count of them did too, which the page reads again on the counts event.
  bool withheld_changed = false;
};

struct SyncErrorImap {
  std::string text;     // begins "imap:"
  std::string command;  // the folder's command it came from ("SELECT", …), when known
  // What went wrong, when it came from a command: whether the folder's work broke the session is
  // read from it, never from the words.
  std::optional<imap::ImapError::Kind> kind;
};
struct SyncErrorCancelled {};
// A command the server refused for one folder (a tagged NO), or answered in step without the
// answer it needed: the connection is fine, so it costs that folder's work alone.
struct SyncErrorFolder {
  std::string command;  // "SELECT", "STATUS", "UID SEARCH", "UID FETCH"
  std::string words;    // the server's words, or what was missing
  bool refused = true;  // a NO; else an answer that never came or could not be read
  std::string text;     // as the connection's error would read: begins "imap:"
  bool held = false;    // nothing was sent: the folder's gate holds it while it waits out a fault
};
using SyncError = std::variant<SyncErrorImap, MailStoreError, SyncErrorCancelled, SyncErrorFolder>;
template <class T>
using SyncResult = std::expected<T, SyncError>;

// "imap: …", the store error's text, or "cancelled".
[[nodiscard]] std::string fmt_sync_error(const SyncError& error);

// The error of `command` failing on the selected or named folder. A refusal (NO), an answer that
// never came or could not be read while the stream stayed in step, and a command that could not be
// sent for its folder's name are the folder's; anything else (BAD, a time-out, a lost connection, a
// stream out of step) is the connection's.
[[nodiscard]] SyncError folder_command_error(std::string_view command, const imap::ImapError& error);

// The error of a folder's door that did not open for `command`: the gate's hold (nothing sent), or
// what the command met (folder_command_error).
[[nodiscard]] SyncError folder_shut_error(std::string_view command, const FolderShut& shut);


}  // namespace tevra
