#pragma once
// Describing operation rows for the page, and retrying or discarding failed ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"
#include "util/json.h"

namespace tevra::ops {

struct OpView {
  std::string op_id;
  std::string kind;
  std::vector<std::string> thread_ids;
  std::string state;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> subject;
  std::optional<std::string> target_name;
};

[[nodiscard]] Json op_view_json(const OpView& view);
// Takes the store lock itself; none when the row is gone. A row whose stored texts can't be read is
// described from what can be, with lastError "bad plan: " and the reader's message.
[[nodiscard]] StoreResult<std::optional<OpView>> describe_op(MailStore& store, const std::string& op_id);
// The failed rows, oldest first; unreadable ones among them.
[[nodiscard]] StoreResult<std::vector<OpView>> list_failed_ops(MailStore& store);
// Back to pending, due now, attempts and retry period fresh; other ids change nothing.
[[nodiscard]] StoreResult<void> retry_failed_op(MailStore& store, const std::string& op_id, std::int64_t now_ms);
// Writes the failed row's image back and deletes the row; false when no failed row has the id. An
// unreadable row goes too, its image written back when that part of it can be read.
[[nodiscard]] StoreResult<bool> discard_failed_op(MailStore& store, const std::string& op_id);

}  // namespace tevra::ops
