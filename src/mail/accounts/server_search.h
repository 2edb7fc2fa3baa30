#pragma once
// Searching one account's mail on its IMAP server (not in the local database):
// All Mail with Gmail's raw search on Gmail servers, INBOX with a full-text
// criterion elsewhere; the newest hits' headers become envelopes. Only the
// argument checks fail the command; every later failure and the time limit of
// the IMAP work are reported inside a normal answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mail/accounts/mail_account.h"
#include "mail/host/mail_host.h"
#include "mail/accounts/imap_work.h"
#include "mail/auth/oauth_tokens.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct ServerSearchIn {
  std::string account_id;
  std::string query;
  std::optional<std::uint32_t> limit;
};
[[nodiscard]] Result<ServerSearchIn> read_server_search_in(const Json& value);

// Without backslash, double quote, C0 and C1 controls; trimmed; at most 200 characters.
[[nodiscard]] std::string clean_search_query(std::string_view query);
// 50 when absent, 1 for 0, at most 200.
[[nodiscard]] std::uint32_t effective_search_limit(std::optional<std::uint32_t> limit);

struct ServerSearchResult {
  std::string status;  // "ok", "error" or "timeout"
  std::optional<std::string> message;
  std::vector<ServerEnvelope> envelopes;
};
[[nodiscard]] Json server_search_result_json(const ServerSearchResult& result);

// The refresh of an expiring OAuth token (the account task's own by default).
using TokenRefresher = std::function<std::expected<RefreshedTokens, RefreshError>(
    const std::optional<MailOAuthClient>&, std::string_view refresh_token)>;

struct ServerSearchOptions {
  std::chrono::milliseconds limit{20000};  // the bound of the IMAP work
  ImapTimeouts session;
  TokenRefresher refresh;  // none: the token endpoint of the account's provider
  // Where the credential read and a token refresh run (they block); none: on the calling task.
  boost::asio::thread_pool* blocking = nullptr;
};

[[nodiscard]] boost::asio::awaitable<Result<ServerSearchResult>> search_server(MailHostState& host,
                                                                               ServerSearchIn in,
                                                                               ServerSearchOptions options = {});

}  // namespace tevra
