#pragma once
// Fetching a message body over a leased IMAP session and storing it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/bodies/body_types.h"
#include "mail/session/imap_session.h"
#include "mail/store/mail_store.h"
#include "util/result.h"

namespace tevra {

// The leased session plus the mailbox its connection has open. The record is
// kept by whoever keeps the session, so consecutive fetches from one mailbox
// send EXAMINE once; it is set only after a successful EXAMINE and cleared
// when one fails.
struct BodySession {
  ImapSession& imap;
  std::optional<std::string>& selected_mailbox;
};

// `"` + path with backslashes doubled and quotes escaped + `"`.
[[nodiscard]] std::string examine_argument(std::string_view path);
// The item list of a UID FETCH for the section.
[[nodiscard]] std::string fetch_items(const FetchSection& section);

// EXAMINE when needed, then UID FETCH; the message (or part) bytes or the
// error text. Only the response that carries the requested UID is used.
boost::asio::awaitable<Result<std::string>> imap_fetch_body(BodySession session, std::string mailbox_path,
                                                            std::uint32_t uid, FetchSection section);

// Fetches and stores the body of one message (priority 0 most urgent, 4 least).
// Holds no store lock while the server answers.
boost::asio::awaitable<std::expected<void, FetchError>> fetch_body(MailStoreHandle store, std::int64_t message_id,
                                                                  BodySession session, std::uint8_t priority);

struct BodyRequest {
  std::int64_t message_id = 0;
  std::uint8_t priority = 0;
};

// Fetches and stores several bodies on one session: the messages of one mailbox
// that need the same section come in one UID FETCH, and a mailbox is examined
// only when the session has another one open. One result per request, in order.
boost::asio::awaitable<std::vector<std::expected<void, FetchError>>> fetch_bodies(MailStoreHandle store,
                                                                                 std::vector<BodyRequest> requests,
                                                                                 BodySession session);

}  // namespace tevra
