#pragma once
// The store side of a body fetch: which mailbox and UID to fetch from, what to
// ask for, and writing the body, its full-text row and attachment blobs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/bodies/body_types.h"
#include "mail/mime/parse_body.h"
#include "mail/store/mail_store.h"
#include "mail/sync/headers.h"

namespace tevra {

inline constexpr std::uint32_t kTextOnlyLimit = 32768;
inline constexpr std::int64_t kFullFetchLimit = 2097152;
inline constexpr std::int64_t kRecentAgeMs = 7'776'000'000;  // 90 days

// The account's messages of the thread that the reader shows (hidden ones, flag 16, are not) and
// whose body is still to be fetched, newest first. Reader connection.
[[nodiscard]] StoreResult<std::vector<std::int64_t>> thread_messages_missing_body(MailStore& store,
                                                                                std::string_view thread_id,
                                                                                std::string_view account_id);

// The message's mailbox of role "all", else its inbox, else the lowest mailbox
// id. None when the message (or every membership) is gone. Reader connection.
[[nodiscard]] StoreResult<std::optional<FetchTarget>> load_fetch_target(MailStore& store, std::int64_t message_id);

struct FetchPlan {
  BodyState target = BodyState::Full;
  FetchSection section;
};
// What to fetch for this priority (0 most urgent .. 4) at `now_ms`; none when
// what is stored already suffices.
[[nodiscard]] std::optional<FetchPlan> plan_fetch(const FetchTarget& target, std::uint8_t priority,
                                                  std::int64_t now_ms);

// The state a fetch under `plan` leaves: a full plan whose text came back cut
// at its limit stores Partial.
[[nodiscard]] BodyState stored_state(const FetchPlan& plan, bool cut);

// The longest prefix of at most 32768 bytes that ends on a character boundary.
[[nodiscard]] std::string cut_text_only(std::string text);

// Writes the body row, the new state and the full-text row in one transaction,
// for the message found again by (account, ext id); nothing when it is gone.
// A whole body lists the parts no structure showed (see list_parsed_attachments).
// A cut one (Partial) lists only the parts the nesting bound cut for a message
// with rows; one without gets the rows of its `structure` when the server's
// could be read, else the parts the cut body holds.
[[nodiscard]] StoreResult<void> store_fetched_body(
    MailStore& store, const FetchTarget& target, BodyState state, const mime::ParsedBody& parsed,
    std::int64_t now_ms, const std::optional<std::vector<AttachmentPart>>& structure = std::nullopt);

// Whether the message has `attachments` rows. Reader connection.
[[nodiscard]] StoreResult<bool> has_attachment_rows(MailStore& store, std::int64_t message_id);

// Records that the message's body can't be fetched (see BodyState::TooLarge),
// unless a body is stored meanwhile.
[[nodiscard]] StoreResult<void> mark_body_too_large(MailStore& store, const FetchTarget& target);

// Rows for the listed parts of a message the header sync stored without any (its structure was
// more than the header fetch reads): its lists then show what its body holds. A message that has
// rows, or whose structure is known otherwise (`structure_known`), keeps them, and gains a row for
// each part the nesting bound cut (no structure shows those). Runs inside the caller's transaction.
[[nodiscard]] StoreResult<void> list_parsed_attachments(sqlite::Connection& conn, std::int64_t message_id,
                                                        const std::vector<mime::ParsedAttachment>& parsed,
                                                        bool structure_known);

// Matches parsed attachments to the message's `attachments` rows (content id,
// else file name; each row once) and stores the bytes of those without a blob.
[[nodiscard]] StoreResult<void> store_parsed_attachments(MailStore& store, std::int64_t message_id,
                                                         const std::vector<mime::ParsedAttachment>& parsed);

// Content-addressed write of one attachment's bytes into its account's folder,
// then its row gets the digest, size and access time.
[[nodiscard]] StoreResult<void> store_attachment_blob(MailStore& store, std::int64_t attachment_id,
                                                      std::string_view bytes);

// The file of a stored attachment; none when the row or its digest is missing
// (or the digest is not of the program's own form).
[[nodiscard]] StoreResult<std::optional<std::filesystem::path>> local_blob_path(MailStore& store,
                                                                                std::int64_t attachment_id);

// The stored file when it may be served as the attachment: its file holds
// exactly the recorded bytes, and they are not too few to be the whole part
// of the size the server listed. None otherwise (fetch it again).
[[nodiscard]] StoreResult<std::optional<std::filesystem::path>> served_blob_path(MailStore& store,
                                                                                 std::int64_t attachment_id);
// `stored_bytes` decoded bytes can be the whole of a part of `part_size`
// encoded bytes (0: size unknown).
[[nodiscard]] bool plausible_blob_size(std::int64_t stored_bytes, std::int64_t part_size);

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tevra
