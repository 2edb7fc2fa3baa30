#pragma once
// The outbox: sends queued with an undo delay, their listing, undo, resend and discard. The
// message bytes and the envelope are fixed when the user sends; the account task submits them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct MailHostState;

namespace outbox {

inline constexpr std::uint64_t kGraphSizeLimit = 3'145'728;
inline constexpr std::uint64_t kIcloudSizeLimit = 20'971'520;
inline constexpr std::uint64_t kDefaultSizeLimit = 26'214'400;
// The kv key holding the envelope of an outbox row: JSON {"from": text, "to": [texts]}.
inline constexpr std::string_view kEnvelopeKey = "outbox_envelope:";

struct QueueSendIn {
  std::string draft_id;
  std::int64_t undo_seconds = 0;
};
[[nodiscard]] Result<QueueSendIn> parse_queue_send_in(const Json& value);

struct QueuedSend {
  std::string outbox_id;
  std::string draft_id;
  std::int64_t send_at_ms = 0;
};
[[nodiscard]] Json queued_send_json(const QueuedSend& q);

struct OutboxItem {
  std::string id;
  std::string account_id;
  std::optional<std::string> draft_id;
  std::string subject;
  std::vector<std::string> to;
  std::string state;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::int64_t not_before_ms = 0;
};
[[nodiscard]] Json outbox_item_json(const OutboxItem& item);

struct Envelope {
  std::string from;
  std::vector<std::string> to;
};
[[nodiscard]] std::string envelope_json(const Envelope& e);
[[nodiscard]] std::optional<Envelope> parse_envelope(std::string_view text);

// 5, 10, 20 or 30 seconds as asked; anything else 10 seconds.
[[nodiscard]] std::int64_t undo_delay_ms(std::int64_t undo_seconds);

[[nodiscard]] StoreResult<bool> graph_send_enabled(MailStore& store, std::string_view account_id);
// "unknown account <id>" when the row is missing.
[[nodiscard]] StoreResult<std::string> account_provider(MailStore& store, std::string_view account_id);
[[nodiscard]] StoreResult<std::uint64_t> message_size_limit(MailStore& store, std::string_view account_id);

// Builds the message once and queues it; nothing is written on failure.
[[nodiscard]] StoreResult<QueuedSend> enqueue_outbox(MailStore& store, std::string_view draft_id,
                                                     std::int64_t undo_seconds, std::int64_t now_ms);
// A row the user took out of the queue.
struct TakenRow {
  bool found = false;                     // it was there, in the state asked for
  std::optional<std::string> draft_id;    // its draft
  std::optional<std::string> rebuilt_id;  // a readable draft written back because its draft broke or was gone
  std::set<std::string> threads;          // conversations that lost a copy of a dropped draft
  bool draft_gone = false;                // the row named a draft that was no longer there
};

// Deletes a row still 'pending'; its draft stays for editing. Not found when it was claimed or gone.
[[nodiscard]] StoreResult<TakenRow> take_back_send(MailStore& store, std::string_view outbox_id, std::int64_t now_ms);
// The same, answering the draft the user gets back: the rebuilt one when the queued draft broke.
[[nodiscard]] StoreResult<std::optional<std::string>> undo_send(MailStore& store, std::string_view outbox_id);
[[nodiscard]] StoreResult<std::vector<OutboxItem>> list_outbox(MailStore& store, std::string_view account_id);
// An 'unconfirmed' row due again now; false when there was no such row.
[[nodiscard]] StoreResult<bool> resend_unconfirmed(MailStore& store, std::string_view outbox_id, std::int64_t now_ms);
// Deletes an 'unconfirmed' row and its draft (and what the store holds of its server copy), in one
// transaction.
[[nodiscard]] StoreResult<TakenRow> drop_unconfirmed(MailStore& store, std::string_view outbox_id, std::int64_t now_ms);
// The same, answering the row's draft id.
[[nodiscard]] StoreResult<std::optional<std::string>> discard_unconfirmed(MailStore& store, std::string_view outbox_id);

// Deletes the envelopes whose outbox row is gone (an account's rows go with its disconnect).
[[nodiscard]] StoreResult<void> drop_orphan_envelopes(MailStore& store);

// The command bodies' logic, answering the page's JSON.
[[nodiscard]] Result<Json> run_queue_send(MailHostState& host, const QueueSendIn& in);
[[nodiscard]] Result<Json> run_undo_send(MailHostState& host, std::string_view outbox_id);
[[nodiscard]] Result<Json> run_list_outbox(MailHostState& host, const std::optional<std::string>& account_id);
[[nodiscard]] Result<Json> run_resend_unconfirmed(MailHostState& host, std::string_view outbox_id);
[[nodiscard]] Result<Json> run_discard_unconfirmed(MailHostState& host, std::string_view outbox_id);
[[nodiscard]] Result<Json> run_size_limit(MailHostState& host, std::string_view account_id);

}  // namespace outbox
}  // namespace tevra
