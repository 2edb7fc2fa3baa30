#pragma once
// Refilling an account's body prefetch queue from the store: the newest
// messages that have no body yet, a batch at a time, each with its urgency.
#include <cstdint>
#include <string_view>
#include <vector>

#include "mail/actor/running_account.h"
#include "mail/store/mail_store.h"

namespace tevra {

inline constexpr std::int64_t kPrefetchRefillBatch = 100;
inline constexpr std::int64_t kPrefetchRecentMs = 7'776'000'000;  // 90 days

// The account's newest messages without a body (bound: ?1 account id, ?2 how
// many), newest first, with their date and whether a folder of role inbox
// holds them. The partial index messages_no_body answers it in date order, so
// it reads ?2 entries whatever the account's size.
inline constexpr std::string_view kPrefetchCandidatesSql =
    "SELECT m.id, m.date_ms,\n"
    "EXISTS (SELECT 1 FROM message_mailboxes mm JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
    "WHERE mm.message_id = m.id AND mb.role = 'inbox')\n"
    "FROM messages m\n"
    "WHERE m.account_id = ?1 AND m.body_state = 'none'\n"
    "AND (?3 = '[]' OR EXISTS (SELECT 1 FROM message_mailboxes mm WHERE mm.message_id = m.id\n"
    "AND mm.mailbox_id NOT IN (SELECT value FROM json_each(?3))))\n"
    "ORDER BY m.date_ms DESC LIMIT ?2";

struct PrefetchCandidate {
  std::int64_t id = 0;
  std::uint8_t priority = 0;
  bool operator==(const PrefetchCandidate&) const = default;
};

// The next batch of candidates in query order. Read on the store's reader, so
// a refill never waits for a write nor holds one up.
// Messages held only in the folders `held` names (ids; a folder waiting out a fault) are left for
// later, so they neither come back at every refill nor hold up the others.
[[nodiscard]] StoreResult<std::vector<PrefetchCandidate>> prefetch_candidates(
    MailStore& store, std::string_view account_id, std::int64_t now_ms, const std::vector<std::string>& held = {});

// Refills the prefetch queue from the store (ids that failed are skipped). A
// store error queues nothing and is not reported: the next refill tries again.
void refill_prefetch_queue(RunningAccount& account, MailStore& store, std::string_view account_id,
                           std::int64_t now_ms, const std::vector<std::string>& held = {});

}  // namespace tevra
