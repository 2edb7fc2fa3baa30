#pragma once
// Writing fetched headers into the mail database: a stable external id per
// message, its thread, its classification, its memberships, attachments,
// full-text row and the thread views, one transaction per batch.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/sync/headers.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// The mailbox ids a fetched message belongs to (the synced one; on Gmail, All
// Mail followed by the folders of its labels). None: the message is not written.
using MailboxChooser = std::function<std::vector<std::string>(const HeaderRecord&)>;

// `new_floor`: a UID at or above it is new mail (4294967295: nothing is new).
[[nodiscard]] StoreResult<void> store_headers(const SyncContext& ctx, std::string_view mailbox_id,
                                              std::uint32_t uidvalidity, std::vector<FetchedHeader> headers,
                                              const MailboxChooser& chooser, std::uint32_t new_floor,
                                              SyncChanges& changes);

// The same, for headers already read by `read_header_records`: a sync reads
// one chunk while the store thread writes the one before.
[[nodiscard]] StoreResult<void> store_header_records(const SyncContext& ctx, std::string_view mailbox_id,
                                                     std::uint32_t uidvalidity,
                                                     const std::vector<HeaderRecord>& records,
                                                     const MailboxChooser& chooser, std::uint32_t new_floor,
                                                     SyncChanges& changes);
// Each fetched header read into its fields, in the order they are stored in.
[[nodiscard]] std::vector<HeaderRecord> read_header_records(std::vector<FetchedHeader> headers);
// One fetched header read into its fields; its raw block is released (storing
// never reads it), so a record holds only what is stored of it.
[[nodiscard]] HeaderRecord read_header_record(FetchedHeader header);
// About what a record holds in memory, its texts and lists included.
[[nodiscard]] std::size_t held_bytes(const HeaderRecord& record);

// Subject key: reply and forward prefixes ("Re:", "AW:", "Re[3]:", …) removed,
// white space collapsed, lower-cased. Bracketed list tags stay.
[[nodiscard]] std::string normalize_subject(std::string_view subject);

// Sets or clears "screened:" + id for each thread id; stops at the first error.
[[nodiscard]] StoreResult<void> set_screened_markers(MailStore& store, const std::vector<std::string>& ids, bool set);

// "gm:<id>", "fp:<24 hex>" (Message-ID, sender, date, size) or "u:<24 hex>" (mailbox position).
[[nodiscard]] std::string message_ext_id(std::string_view account_id, std::string_view mailbox_id,
                                         std::uint32_t uidvalidity, const HeaderRecord& record);
// The first References id, else In-Reply-To, else Message-ID, else "ext:" + ext id.
[[nodiscard]] std::string thread_key(const ParsedHeaders& parsed, std::string_view ext_id);
// "t" + 20 hex digits derived from the account and the thread key.
[[nodiscard]] std::string thread_id_for(std::string_view account_id, std::string_view key);

}  // namespace tevra
