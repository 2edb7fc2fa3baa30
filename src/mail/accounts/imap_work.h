#pragma once
// The IMAP exchanges of the account commands: the login test of a password
// connect and the search of server search. Plain records only, so callers
// need none of the session layer's types.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/folder_door.h"
#include "mail/store/mail_store.h"
#include "util/result.h"

namespace tevra {

struct ImapServer {
  std::string host;
  std::uint16_t port = 0;
};

struct ImapLogin {
  bool oauth = false;  // the secret is an access token (XOAUTH2), else a password (LOGIN)
  std::string user;
  std::string secret;
};

struct ImapTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds read{30000};
};

// Opens a session (the error is the session opener's text) and, once logged
// in, ends it with LOGOUT in a detached task on the caller's executor.
[[nodiscard]] boost::asio::awaitable<Status> imap_login_probe(ImapServer server, ImapLogin login,
                                                              ImapTimeouts timeouts);

struct ServerEnvelope {
  std::optional<std::string> thread_id;
  std::optional<std::string> message_key;
  std::string id;  // account id | mailbox path | UID
  std::string subject;
  std::string sender;
  std::string sender_email;
  std::optional<std::int64_t> timestamp_ms;
};

// All Mail with X-GM-RAW on a Gmail server (X-GM-EXT-1 and a folder of role
// all), else INBOX with TEXT; the headers of the `limit` highest UIDs as
// envelopes, newest first. `query` must be a cleaned query. The folder is opened through its door
// with the running account's `gate`, when there is one: a folder it holds is not searched, and one
// that opens ends the fault an earlier open met there.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ServerEnvelope>>> imap_search_envelopes(
    MailStoreHandle store, std::string account_id, ImapServer server, ImapLogin login, std::string query,
    std::uint32_t limit, ImapTimeouts timeouts, std::shared_ptr<FolderGate> gate = nullptr);

}  // namespace tevra
