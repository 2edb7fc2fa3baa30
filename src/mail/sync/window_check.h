#pragma once
// An empty answer to the history window's search is weighed against what the store holds before
// anything stored is taken for gone on it: a server that answers a search empty by fault would
// otherwise cost the folder every message and body, all downloaded again once it answers right.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/store/mail_store.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// How many held UIDs the confirmation asks for: one present is enough to contradict the answer.
inline constexpr std::size_t kWindowCheckHeld = 50;

// Up to `max` UIDs the mailbox holds, newest first then ascending, of messages surely within the
// window since `since_ms` whatever the server's time zone: received (else dated) a day or more
// after the start of the searched day.
[[nodiscard]] StoreResult<std::vector<std::uint32_t>> held_surely_since(MailStore& store,
                                                                         std::string_view mailbox_id,
                                                                         std::int64_t since_ms,
                                                                         std::size_t max = kWindowCheckHeld);

// After the window search since `since_ms` of the selected mailbox listed none: fails (the folder's
// "UID SEARCH" error, an answer that could not be read) when the server still has messages the
// store holds within the window; an empty answer nothing contradicts passes. At most one command.
boost::asio::awaitable<SyncResult<void>> check_empty_window(ImapSession& session, MailStore& store,
                                                           std::string_view mailbox_id, std::int64_t since_ms);

}  // namespace tevra
