/*
 * Runs the blocking code exchange, token refresh and credential load on a thread pool and lets
 * coroutines await them. Each wrapper moves its arguments into a job coroutine, spawns that on the
 * pool and awaits the result. An ordinary failure comes back as a value and passes through
 * unchanged; an exception is caught and turned into the wrapper's own error type, so callers
 * handle one kind of failure.
 */
#include "mail/auth/oauth_async.h"
#include "util/spawn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace tevra {

namespace {

// The jobs are plain coroutines started on the pool (no capturing coroutine lambdas: GCC 12
// mis-handles their frames).
boost::asio::awaitable<Result<OAuthTokenResponse>> exchange_job(OAuthFlowClient client, LoopbackOptions options) {
  // Blocks this pool thread until the call returns; client and options were taken by value, so
  // they live in the job's own frame and not in the caller's.
  co_return exchange_auth_code(client, options);
}

boost::asio::awaitable<std::expected<RefreshedTokens, RefreshError>> refresh_job(MailOAuthClient client,
                                                                                 std::string token) {
  co_return refresh_mail_token(client, token);
}

boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> load_job(SessionCredentialSource source) {
  co_return load_session_credential(source);
}

// Rethrowing is the way to get at the text of an exception held by pointer; one not derived from
// std::exception gets a fixed text.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

LoopbackOptions browser_loopback_options(AppHandle& app) {
  LoopbackOptions options;
  // Holds the handle by reference; the other options keep their defaults.
  options.open_browser = [&app](std::string_view url) { return app.open_url(url); };
  return options;
}

boost::asio::awaitable<Result<OAuthTokenResponse>> exchange_auth_code_async(boost::asio::thread_pool& pool,
                                                                            OAuthFlowClient client,
                                                                            LoopbackOptions options) {
  std::exception_ptr died;
  try {
    co_return co_await boost::asio::co_spawn(pool, exchange_job(std::move(client), std::move(options)),
                                             uncancelled());
  } catch (...) {
    died = std::current_exception();
  }
  co_return fail("oauth_callback_join_failed:" + describe(died));
}

boost::asio::awaitable<std::expected<RefreshedTokens, RefreshError>> refresh_mail_token_async(
    boost::asio::thread_pool& pool, MailOAuthClient client, std::string refresh_token) {
  std::exception_ptr died;
  try {
    co_return co_await boost::asio::co_spawn(pool, refresh_job(std::move(client), std::move(refresh_token)),
                                             uncancelled());
  } catch (...) {
    died = std::current_exception();
  }
  co_return std::unexpected(RefreshError("oauth_refresh_request_failed:" + describe(died)));
}

boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> load_session_credential_async(
    boost::asio::thread_pool& pool, SessionCredentialSource source) {
  std::exception_ptr died;
  try {
    co_return co_await boost::asio::co_spawn(pool, load_job(std::move(source)), uncancelled());
  } catch (...) {
    died = std::current_exception();
  }
  // A job that died is reported as ReauthTransient with the bare exception text, without a prefix
  // as in the two wrappers above.
  co_return std::unexpected(ReauthTransient{describe(died)});
}

}  // namespace tevra
