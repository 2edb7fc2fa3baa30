#pragma once
// Single-key access to the `kv` table of the mail database. Each routine locks
// one connection for its one statement.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/store/mail_store.h"

namespace tevra {

// Key prefixes and keys of the mail side's `kv` entries.
namespace kv_keys {
inline constexpr std::string_view kAccountEndpoints = "account_endpoints:";
inline constexpr std::string_view kMailSendGraph = "mail_send_graph:";
inline constexpr std::string_view kDraftUploaded = "mail_draft_uploaded:";
inline constexpr std::string_view kDraftServerDelete = "mail_draft_server_delete:";
inline constexpr std::string_view kDraftAsked = "mail_draft_asked:";
inline constexpr std::string_view kFlagDiff = "flagdiff:";
inline constexpr std::string_view kFlagRecheck = "flagcheck:";
inline constexpr std::string_view kFolderFaults = "folder_faults:";
inline constexpr std::string_view kBackfillOwed = "backfill_owed:";
inline constexpr std::string_view kHeaderBreaks = "header_breaks:";
inline constexpr std::string_view kMessageBreaks = "message_breaks:";
inline constexpr std::string_view kPlaceholderCopiesFrom = "placeholder_copies_from:";
inline constexpr std::string_view kRetabUndo = "retab_undo:";
inline constexpr std::string_view kSnoozeReply = "snooze_reply:";
inline constexpr std::string_view kReturned = "returned:";
inline constexpr std::string_view kFollowUp = "followup:";
inline constexpr std::string_view kImagesAllow = "images_allow:";
inline constexpr std::string_view kScreened = "screened:";
inline constexpr std::string_view kReaderPrefs = "reader_prefs_v1";
inline constexpr std::string_view kClassifyItems = "classify_items_v1";
inline constexpr std::string_view kLegacyMigration = "legacy_migration_v1";
}  // namespace kv_keys

// Reader. None when the key is absent.
[[nodiscard]] StoreResult<std::optional<std::string>> kv_get(MailStore& store, std::string_view key);
// Writer. Inserts or replaces.
[[nodiscard]] StoreResult<void> kv_put(MailStore& store, std::string_view key, std::string_view value);
// Writer. A missing key is not an error.
[[nodiscard]] StoreResult<void> kv_delete(MailStore& store, std::string_view key);
// Writer. Deletes every key that begins with the prefix: exact bytes, case
// sensitive, no pattern characters; the empty prefix deletes every key.
[[nodiscard]] StoreResult<void> kv_delete_prefix(MailStore& store, std::string_view prefix);
// Reader.
[[nodiscard]] StoreResult<bool> account_exists(MailStore& store, std::string_view account_id);

// (key without the prefix, value) of every key that begins with the prefix, in
// key order, on a connection the caller has locked. A key-range scan over the
// primary key; the prefix must be non-empty.
[[nodiscard]] StoreResult<std::vector<std::pair<std::string, std::string>>> kv_range(sqlite::Connection& conn,
                                                                                     std::string_view prefix);
// Deletes, on a connection the caller has locked, the entries of one prefix
// whose JSON member "at" is a number below `cutoff_ms` (housekeeping of
// one-day records). A range scan, so "_" and "%" in the prefix are plain
// characters; values that are not JSON are left alone.
[[nodiscard]] StoreResult<void> kv_delete_prefix_older_than(sqlite::Connection& conn, std::string_view prefix,
                                                            std::int64_t cutoff_ms);

// The same on the store's reader connection.
[[nodiscard]] StoreResult<std::vector<std::pair<std::string, std::string>>> kv_prefix_scan(MailStore& store,
                                                                                           std::string_view prefix);

}  // namespace tevra
