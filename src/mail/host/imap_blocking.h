#pragma once
// The IMAP adapters for code that runs on a blocking-pool thread while the account's session
// loop waits for it: each call runs on the session's own executor and is waited for here, so the
// session is only ever used from its strand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mail/host/imap_adapters.h"

namespace tevra {

struct BlockingSession {
  ImapSession& session;
  boost::asio::any_io_executor executor;  // the strand the session belongs to
  // Longest wait for one command; the session's own time limits normally end it far sooner.
  std::chrono::milliseconds limit{std::chrono::minutes(10)};
  // True once the executor's runtime has stopped: a command then never finishes, so waiting for
  // it would only hold up the program's exit.
  std::function<bool()> stopped;
};

// The session of an account task's strand, with `stopped` watching that strand's runtime.
[[nodiscard]] BlockingSession blocking_session(ImapSession& session, boost::asio::any_io_executor executor);

// Each opens its folder through the door for `work`: a folder its gate holds answers at once, with
// `held` set and nothing sent.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, ImapCommandError> imap_append_blocking(
    const BlockingSession& session, const FolderRef& folder, FolderWork work, const std::vector<std::string>& flags,
    const std::string& message);

[[nodiscard]] std::expected<bool, ImapCommandError> imap_find_by_message_id_blocking(const BlockingSession& session,
                                                                                     const FolderRef& folder,
                                                                                     FolderWork work,
                                                                                     const std::string& message_id);

// The highest UID of a message with that Message-ID in the mailbox (only `only_uid` is looked at
// when given), every such UID, and the mailbox's UIDVALIDITY at the search.
struct FoundUid {
  std::optional<std::uint32_t> uid;
  std::uint32_t uid_validity = 0;
  std::vector<std::uint32_t> uids;  // ascending
};
[[nodiscard]] std::expected<FoundUid, ImapCommandError> imap_find_uid_blocking(
    const BlockingSession& session, const FolderRef& folder, FolderWork work, const std::string& message_id,
    std::optional<std::uint32_t> only_uid = std::nullopt);

// Deletes the UID only while the mailbox's UIDVALIDITY is still `uid_validity` (when given): a
// UID from an older generation of the mailbox names some other message.
[[nodiscard]] std::expected<void, ImapCommandError> imap_delete_uid_blocking(const BlockingSession& session,
                                                                             const FolderRef& folder, FolderWork work,
                                                                             std::int64_t uid,
                                                                             std::optional<std::uint32_t> uid_validity);

// True when the account's Sent mailbox holds the message (by its Message-ID). No Sent mailbox, no
// Message-ID and server failures all answer false; only the database can fail.
[[nodiscard]] StoreResult<bool> confirm_sent_copy_blocking(MailStore& store, const BlockingSession& session,
                                                           std::string_view account_id, const std::string& message);

}  // namespace tevra
