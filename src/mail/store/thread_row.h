#pragma once
// `ThreadRow`, the summary of one conversation in every thread list, read from
// `thread_views` and completed by the per-call list overlay; plus the small
// query helpers the engine commands share.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mail/store/addresses.h"
#include "mail/store/error.h"
#include "util/result.h"

namespace tevra {

// The thread-row columns, spliced into SQL text unchanged (15 columns, 0 to 14).
inline constexpr std::string_view THREAD_ROW_COLUMNS =
    "thread_id, account_id, subject, snippet, senders_json, last_date_ms,\n"
    "  message_count, unread_count, pinned, has_attachments, has_invite, tab, priority, muted, snoozed_until_ms";

enum class TabKind { Personal = 0, Custom = 1, Notifications = 2, Newsletters = 3 };

struct Tab {
  TabKind kind = TabKind::Personal;
  std::optional<std::string> custom_id;  // only for Custom
  bool operator==(const Tab&) const = default;
};

// "personal", "custom", "custom:<id>", "notifications", "newsletters"; anything else is personal.
[[nodiscard]] Tab parse_tab(std::string_view text);
// A custom tab with an id as "custom:<id>", else the kind's name.
[[nodiscard]] std::string format_tab(const Tab& tab);
[[nodiscard]] std::string_view tab_kind_text(TabKind kind);

struct ThreadRow {
  std::string thread_id;
  std::string account_id;
  std::string subject;
  std::string snippet;
  std::vector<Address> senders;
  std::int64_t last_date_ms = 0;
  std::int64_t message_count = 0;
  bool unread = false;
  bool pinned = false;
  bool has_attachments = false;
  bool has_invite = false;
  TabKind tab = TabKind::Personal;
  bool priority = false;
  bool muted = false;
  std::optional<std::int64_t> snoozed_until_ms;
  // Overlay fields: empty until `apply_thread_overlay`.
  std::optional<std::int64_t> follow_up_at_ms;
  std::optional<std::string> return_reason;
  std::optional<std::string> outbox_state;
};

// Per-call overlay: follow-up due times, return reasons and the most advanced
// outbox state, by thread id.
struct ThreadOverlay {
  std::unordered_map<std::string, std::int64_t> follow_ups;
  std::unordered_map<std::string, std::string> returned;
  std::unordered_map<std::string, std::string> outbox;
};

// One result row of THREAD_ROW_COLUMNS; a value of the wrong type (NULL
// included, except column 14) or an unreadable senders list fails the row.
[[nodiscard]] sqlite::DbResult<ThreadRow> read_thread_row(const sqlite::Statement& row);

// The thread's inbox row, else the row of its lowest mailbox id; none without rows.
[[nodiscard]] StoreResult<std::optional<ThreadRow>> load_thread_row(sqlite::Connection& conn,
                                                                    std::string_view thread_id);

[[nodiscard]] StoreResult<ThreadOverlay> load_thread_overlay(sqlite::Connection& conn);
void apply_thread_overlay(const ThreadOverlay& overlay, ThreadRow& row);

// 1 to 500 ids, else "invalid_thread_ids"; each id 1 to 512 bytes without
// control characters, else "invalid_id".
[[nodiscard]] Status validate_thread_ids(std::span<const std::string> ids);

// "images_allow:" + the address trimmed, ASCII letters lower-cased.
[[nodiscard]] std::string image_allow_key(std::string_view address);

// An FTS5 prefix phrase for the text ("\"text\"*", with "column : " in front
// when a column is given); none when nothing is left after cleaning.
[[nodiscard]] std::optional<std::string> fts_prefix_term(std::optional<std::string_view> column,
                                                         std::string_view text);

[[nodiscard]] nlohmann::ordered_json thread_row_json(const ThreadRow& row);
[[nodiscard]] std::string serialize_thread_row(const ThreadRow& row);

}  // namespace tevra
