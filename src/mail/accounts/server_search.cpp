#include "mail/accounts/server_search.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/accounts/account_store.h"
#include "mail/auth/session_credential.h"
#include "mail/host/account_requests_host.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/time.h"
#include "util/spawn.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::uint32_t code_point(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  for (std::size_t i = 0; i < text.size();) {
    auto n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    fn(text.substr(i, n));
    i += n;
  }
}

// Stage B: the account's login from its stored credential, refreshing an OAuth
// token that expires within two minutes. It changes nothing but the stored
// credential: no health value, no account state, no event.
Result<ImapLogin> search_login(const HostAuth& running, const MailAccount& account, const TokenRefresher& refresh) {
  SessionCredentialSource source{
      .service = running.auth.keychain_service,
      .user_id = running.user_id,
      .account_id = account.id,
      .login_name = account.email,
      .oauth_client = build_mail_oauth_client(account.provider, running.auth),
      .now_seconds = [] { return now_ms() / 1000; },
      .health = [] { return 0; },
      .set_health = [](int) {},
      .mark_account_reconnect = [](std::string_view) {},
      .oauth_access_token = refresh,
  };
  // An expiring token without a refresh token is still tried as it is (the
  // account task would ask for a new sign-in instead; a search changes nothing).
  auto stored = load_credential(source.service, source.user_id, source.account_id);
  if (stored && *stored) {
    if (const auto* oauth = std::get_if<OAuthCredential>(&**stored); oauth && !oauth->refresh_token) {
      return ImapLogin{.oauth = true, .user = account.email, .secret = oauth->access_token};
    }
  }
  auto login = load_session_credential(source);
  if (!login) return fail(reauth_reason_text(login.error()));
  return ImapLogin{.oauth = login->kind == LoginKind::OAuthToken, .user = login->user,
                   .secret = login->secret};
}

ServerSearchResult error_result(std::string message) { return {"error", std::move(message), {}}; }

}  // namespace

Result<ServerSearchIn> read_server_search_in(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "ServerSearchIn", 3));
  ServerSearchIn in;
  in.account_id = TRY(reader.text("accountId"));
  in.query = TRY(reader.text("query"));
  if (const Json* limit = TRY(reader.next("limit")); limit && !limit->is_null()) in.limit = TRY(read_u32(*limit));
  return in;
}

std::string clean_search_query(std::string_view query) {
  std::string kept;
  for_each_char(query, [&](std::string_view ch) {
    auto cp = code_point(ch);
    if (cp == '\\' || cp == '"' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return;
    kept += ch;
  });
  auto trimmed = is_valid_utf8(kept) ? trim_unicode_whitespace(kept) : std::string_view(kept);
  std::string out;
  std::size_t count = 0;
  for_each_char(trimmed, [&](std::string_view ch) {
    if (count++ < 200) out += ch;
  });
  return out;
}

std::uint32_t effective_search_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::uint32_t>(*limit, 1, 200);
}

Json server_search_result_json(const ServerSearchResult& result) {
  Json envelopes = Json::array();
  for (const auto& e : result.envelopes) {
    Json j = Json::object();
    j["threadId"] = e.thread_id ? Json(*e.thread_id) : Json(nullptr);
    j["messageKey"] = e.message_key ? Json(*e.message_key) : Json(nullptr);
    j["id"] = e.id;
    j["subject"] = e.subject;
    j["sender"] = e.sender;
    j["senderEmail"] = e.sender_email;
    j["timestampMs"] = e.timestamp_ms ? Json(*e.timestamp_ms) : Json(nullptr);
    envelopes.push_back(std::move(j));
  }
  Json out = Json::object();
  out["status"] = result.status;
  out["message"] = result.message ? Json(*result.message) : Json(nullptr);
  out["envelopes"] = std::move(envelopes);
  return out;
}

asio::awaitable<Result<ServerSearchResult>> search_server(MailHostState& host, ServerSearchIn in,
                                                          ServerSearchOptions options) {
  if (auto id = require_text_field(in.account_id, "id"); !id) co_return fail(id.error());
  auto query = clean_search_query(in.query);
  if (query.empty()) co_return fail("invalid_query");
  const auto limit = effective_search_limit(in.limit);
  auto store = running_mail_store(host);
  if (!store) co_return fail(store.error());
  auto account = account_endpoints(**store, in.account_id);
  if (!account) co_return fail("account_not_found");
  auto running = mail_host_auth_config(host);
  if (!running) co_return fail(running.error());

  Result<ImapLogin> login = fail("");
  if (options.blocking) {
    const HostAuth& who = *running;
    const MailAccount& what = *account;
    const TokenRefresher& refresh = options.refresh;
    auto job = [&]() -> asio::awaitable<Result<ImapLogin>> { co_return search_login(who, what, refresh); };
    auto on_pool = asio::co_spawn(*options.blocking, std::move(job), uncancelled());
    login = co_await std::move(on_pool);
  } else {
    login = search_login(*running, *account, options.refresh);
  }
  if (!login) co_return error_result(login.error());

  // The bound alone ends a stalled search, whichever step stalls (a server that
  // never greets included): the client's own connect and read limits sit just
  // above it as a backstop.
  auto timeouts = options.session;
  timeouts.connect = options.limit + std::chrono::milliseconds(1000);
  timeouts.read = std::min(timeouts.read, options.limit + std::chrono::milliseconds(1000));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, options.limit);
  // Arguments are named and the work made before the co_await: g++ 12 destroys
  // temporaries inside a co_await expression twice.
  ImapServer server{account->imap.host, account->imap.port};
  // The running account's gate: a folder it holds costs the search nothing on the server.
  std::shared_ptr<FolderGate> gate = host_folder_gate(host, in.account_id);
  auto work = imap_search_envelopes(*store, account->id, server, *login, query, limit, timeouts, gate);
  auto wait = timer.async_wait(asio::use_awaitable);
  // Both sides run on this coroutine's executor, the command's strand, as the race requires.
  auto raced = co_await (std::move(work) || std::move(wait));
  if (raced.index() == 1) co_return ServerSearchResult{"timeout", std::nullopt, {}};
  auto& found = std::get<0>(raced);
  if (!found) co_return error_result(found.error());
  co_return ServerSearchResult{"ok", std::nullopt, std::move(*found)};
}

}  // namespace tevra
