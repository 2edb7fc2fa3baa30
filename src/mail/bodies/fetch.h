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

// The item list of a UID FETCH for the section.
[[nodiscard]] std::string fetch_items(const FetchSection& section);

// EXAMINE when needed, then UID FETCH; the message (or part) bytes or the
// error text. Only the response that carries the requested UID is used. On a
// mailbox the session kept open, a message the session may not have seen yet
// is asked for after a NOOP, and one without an answer is asked once more after
// a NOOP before it is called not on the server (see mailbox_view.h).
boost::asio::awaitable<Result<std::string>> imap_fetch_body(BodySession session, std::string mailbox_path,
                                                            std::uint32_t uid, FetchSection section);

// The message's bytes (or its part's, or its beginning's) from the target's
// mailbox. An answer the reader passes over because the message is larger than
// it takes in one answer is TooLarge with `asked_size`; a server that answered
// without the message (or refused) NotSent; a connection that failed, was lost or
// timed out Offline; any other failure (a BAD, an answer that can't be read) Failed.
// An answer's flag items are not read for the body: one that can't be read costs nothing.
boost::asio::awaitable<std::expected<std::string, FetchError>> fetch_message_bytes(BodySession session,
                                                                                   const FetchTarget& target,
                                                                                   FetchSection section,
                                                                                   std::int64_t asked_size);

// The message with its own header cut down to the fields the body reader uses
// (MIME-Version and the Content- fields) when that header is over 256 KiB: a
// header of megabytes is not parsed for a body that needs none of it.
[[nodiscard]] std::string with_content_fields_only(std::string raw);

// Fetches and stores the body of one message (priority 0 most urgent, 4 least).
// Holds no store lock while the server answers. A message whose answer is more
// than the reader takes (a header of tens of megabytes) is stored as TooLarge,
// and that counts as done.
boost::asio::awaitable<std::expected<void, FetchError>> fetch_body(MailStoreHandle store, std::int64_t message_id,
                                                                  BodySession session, std::uint8_t priority);

struct BodyRequest {
  std::int64_t message_id = 0;
  std::uint8_t priority = 0;
};

// Fetches and stores several bodies on one session: the messages of one mailbox
// that need the same section come in one UID FETCH, and a mailbox is examined
// only when the session has another one open (a kept one is looked at again as
// imap_fetch_body does). Each body is stored as its answer arrives, so the batch
// holds one at a time. One result per request, in order.
boost::asio::awaitable<std::vector<std::expected<void, FetchError>>> fetch_bodies(MailStoreHandle store,
                                                                                 std::vector<BodyRequest> requests,
                                                                                 BodySession session);

}  // namespace tevra
