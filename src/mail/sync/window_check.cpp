#include "mail/sync/window_check.h"

#include <algorithm>

#include "mail/sync/imap_select.h"

namespace tevra {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// SINCE compares dates in the server's own zone (UTC-12 to UTC+14): a message received a day after
// the searched day began, in UTC, is on or after that day in any of them.
std::int64_t surely_since(std::int64_t since_ms) {
  const std::int64_t day = since_ms / kDayMs - (since_ms % kDayMs < 0 ? 1 : 0);
  return (day + 1) * kDayMs;
}

}  // namespace

StoreResult<std::vector<std::uint32_t>> held_surely_since(MailStore& store, std::string_view mailbox_id,
                                                          std::int64_t since_ms, std::size_t max) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT mm.uid FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id\n"
      "WHERE mm.mailbox_id = ?1 AND mm.uid > 0 AND mm.uid <= 4294967295\n"
      "AND COALESCE(m.internal_date_ms, m.date_ms) >= ?2 ORDER BY mm.uid DESC LIMIT ?3"));
  st.bind(1, mailbox_id).bind(2, surely_since(since_ms)).bind(3, static_cast<std::int64_t>(max));
  std::vector<std::uint32_t> out;
  while (TRY(st.step())) out.push_back(static_cast<std::uint32_t>(TRY(st.get_int64(0))));
  std::reverse(out.begin(), out.end());
  return out;
}

boost::asio::awaitable<SyncResult<void>> check_empty_window(ImapSession& session, MailStore& store,
                                                           std::string_view mailbox_id, std::int64_t since_ms) {
  auto held = held_surely_since(store, mailbox_id, since_ms);
  if (!held) co_return std::unexpected(SyncError(held.error()));
  auto confirmed = co_await confirm_empty_window(session, since_ms, *held);
  if (!confirmed) co_return std::unexpected(folder_command_error("UID SEARCH", confirmed.error()));
  co_return SyncResult<void>{};
}

}  // namespace tevra
