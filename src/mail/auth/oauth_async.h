#pragma once
// Coroutine forms of the blocking sign-in, refresh and credential load: the work runs on the
// runtime's blocking pool (Runtime::blocking()) and the caller's task awaits it. A caller that
// stops awaiting leaves the job to finish on its own (the loopback wait is bounded).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mail/auth/oauth_tokens.h"
#include "platform/app_handle.h"
#include "mail/auth/session_credential.h"

namespace tevra {

// The program's sign-in settings: the user's default browser through the application handle and
// the standard waits. The handle must outlive the sign-in.
[[nodiscard]] LoopbackOptions browser_loopback_options(AppHandle& app);

// Errors as exchange_auth_code, plus "oauth_callback_join_failed:<cause>" when the job died.
[[nodiscard]] boost::asio::awaitable<Result<OAuthTokenResponse>> exchange_auth_code_async(
    boost::asio::thread_pool& pool, OAuthFlowClient client, LoopbackOptions options);

[[nodiscard]] boost::asio::awaitable<std::expected<RefreshedTokens, RefreshError>> refresh_mail_token_async(
    boost::asio::thread_pool& pool, MailOAuthClient client, std::string refresh_token);

[[nodiscard]] boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> load_session_credential_async(
    boost::asio::thread_pool& pool, SessionCredentialSource source);

}  // namespace tevra
