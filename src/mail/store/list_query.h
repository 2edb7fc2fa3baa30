#pragma once
// One page of a thread list: keyset-paged views over `thread_views` (unified
// by role, one mailbox, snoozed) and the unpaged follow-up, new-sender and
// outbox views.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mail/host/host_state.h"
#include "mail/store/mailbox_role.h"
#include "mail/store/thread_row.h"
#include "util/result.h"
#include "util/time.h"

namespace tevra {

inline constexpr std::uint32_t kMaxPageRows = 500;
// Pinned threads lead a first page up to this many, whatever the page size: the later pages hold
// only unpinned ones, so a smaller cap would leave the older pinned threads on no page at all.
inline constexpr std::uint32_t kMaxPinnedRows = 500;

struct ViewIn {
  enum class Kind { Unified, Mailbox, Snoozed, FollowUps, NewSenders, Outbox };
  Kind kind = Kind::Unified;
  MailboxRole role = MailboxRole::Inbox;  // unified
  std::string mailbox_id;                 // mailbox
};

struct TabIn {
  TabKind kind = TabKind::Personal;
  std::optional<std::string> custom_tab_id;  // needed for custom, ignored otherwise
};

struct ListCursor {
  std::int64_t last_date_ms = 0;
  std::string thread_id;
  bool operator==(const ListCursor&) const = default;
};

struct ListIn {
  ViewIn view;
  std::optional<TabIn> tab;
  std::optional<ListCursor> after;
  std::uint32_t limit = 0;  // 0 counts as 1, above 500 as 500
};

struct ThreadPage {
  std::vector<ThreadRow> rows;
  std::optional<ListCursor> next;
};

[[nodiscard]] nlohmann::ordered_json to_json(const ThreadPage& page);

// The page, or "invalid_id", "custom_tab_requires_id", "mail_not_started" or a
// store error text. `now` decides which follow-ups are due.
[[nodiscard]] Result<ThreadPage> list_threads_query(const ListIn& input, MailHostState& host,
                                                    std::int64_t now = now_ms());

// The statements of a paged view: the pinned rows (first page only) and the
// page rows, with their text parameters in order (the cursor's two values
// follow them when a cursor is given).
struct PagedListSql {
  std::string pinned;
  std::string page;
  std::vector<std::string> params;
};
[[nodiscard]] PagedListSql paged_list_sql(const ListIn& input, std::uint32_t page_size);

// The fields of a stored draft the outbox view shows.
struct OutboxDraft {
  std::string subject;
  std::string text;
  std::vector<std::string> to;
  bool has_attachments = false;
  bool has_calendar_reply = false;
};
[[nodiscard]] Result<OutboxDraft> read_outbox_draft(std::string_view json_text);

}  // namespace tevra
