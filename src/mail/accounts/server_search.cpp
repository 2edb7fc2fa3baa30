// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mail/accounts/server_search.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>

#include "mail/accounts/account_commands.h"
#include "mail/accounts/account_store.h"
#include "mail/auth/keychain.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_folders.h"
#include "net/imap/records.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/time.h"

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

// The login of stage B, or the reason text of a failed one.
struct Credential {
  bool oauth = false;
  std::string password;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;
};

Result<Credential> parse_stored_credential(std::string_view text) {
  auto value = TRY(parse_json(text));
  if (!value.is_object() || !value.contains("kind")) return fail("missing field `kind`");
  auto kind = TRY(read_enum(value["kind"], std::array<std::string_view, 2>{"password", "oauth"}));
  Credential c;
  if (kind == "password") {
    auto reader = TRY(FieldReader::open(value, "Credential", 2));
    (void)TRY(reader.next("kind"));
    c.password = TRY(reader.text("password"));
    return c;
  }
  auto reader = TRY(FieldReader::open(value, "Credential", 4));
  (void)TRY(reader.next("kind"));
  c.oauth = true;
  c.access_token = TRY(reader.text("access_token"));
  c.refresh_token = TRY(reader.opt_text("refresh_token"));
  c.expires_at = TRY(reader.i64("expires_at"));
  return c;
}

std::string oauth_credential_json(const Credential& c) {
  Json out = Json::object();
  out["kind"] = "oauth";
  out["access_token"] = c.access_token;
  out["refresh_token"] = c.refresh_token ? Json(*c.refresh_token) : Json(nullptr);
  out["expires_at"] = c.expires_at;
  return json_text(out);
}

// Stage B: the account's login from its stored credential, refreshing an OAuth
// token that expires within two minutes. The error is the answer's message.
asio::awaitable<Result<LoginSecret>> search_login(const HostAuth& running, const MailAccount& account,
                                                  const TokenRefresher& refresh) {
  const auto now_s = now_ms() / 1000;
  const auto user = mail_credential_user(running.user_id, account.id);
  auto stored = read_keychain_secret(running.auth.keychain_service, user);
  if (!stored) co_return fail("auth_transient:" + stored.error());
  if (!*stored) co_return fail("account_secret_missing");
  auto credential = parse_stored_credential(**stored);
  if (!credential) co_return fail("auth_transient:secret_decode_failed:" + credential.error());
  if (!credential->oauth) co_return LoginSecret{LoginKind::Password, account.email, credential->password};

  const std::int64_t margin = now_s > INT64_MAX - 120 ? INT64_MAX : now_s + 120;
  if (margin < credential->expires_at || !credential->refresh_token) {
    co_return LoginSecret{LoginKind::OAuthToken, account.email, credential->access_token};
  }
  if (!refresh) co_return fail("auth_transient:no_oauth_client");
  auto refreshed = co_await refresh(account.provider, running.auth, *credential->refresh_token);
  if (!refreshed) {
    if (refreshed.error().invalid_grant) co_return fail("account_reauth_required");
    co_return fail("auth_transient:" + refreshed.error().text);
  }
  Credential next{.oauth = true,
                  .access_token = refreshed->access_token,
                  .refresh_token = refreshed->refresh_token ? refreshed->refresh_token : credential->refresh_token,
                  .expires_at = now_s + refreshed->expires_in.value_or(3600)};
  auto saved = write_keychain_secret(running.auth.keychain_service, user, oauth_credential_json(next));
  if (!saved) co_return fail("auth_transient:" + saved.error());
  co_return LoginSecret{LoginKind::OAuthToken, account.email, next.access_token};
}

std::optional<std::string> local_thread(MailStore& store, std::string_view account_id, std::string_view message_id) {
  auto conn = store.read();
  auto st = conn->cached("SELECT thread_id FROM messages WHERE account_id = ?1 AND message_id = ?2 LIMIT 1");
  if (!st) return std::nullopt;
  st->bind_all(account_id, message_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->opt_text(0);
}

// Built outside the coroutine: g++ 12 cannot compile the braced list inside one.
imap::UntaggedFilter search_filter() { return imap::keep_names({"SEARCH"}); }

asio::awaitable<Result<std::vector<std::uint32_t>>> uid_search(ImapSession& session, const std::string& criterion) {
  imap::Command search("UID SEARCH");
  // The cleaned query holds no quote, backslash or control: it goes between quotes as it is (UTF-8 included).
  search.atom(criterion);
  auto r = co_await session.client->run(search, search_filter());
  if (!r) co_return fail(imap_error_text(r.error()));
  std::vector<std::uint32_t> uids;
  for (const auto& resp : r->untagged) {
    auto s = imap::read_search(resp);
    if (!s) co_return fail("imap:" + s.error());
    uids.insert(uids.end(), s->ids.begin(), s->ids.end());
  }
  co_return uids;
}

// Stage C: the IMAP work. The session is dropped without LOGOUT on any failure.
asio::awaitable<Result<std::vector<ServerEnvelope>>> search_imap(MailStoreHandle store, MailAccount account,
                                                                 LoginSecret login, std::string query,
                                                                 std::uint32_t limit, SessionOptions options) {
  auto session = co_await open_imap_session(account.imap, login, options);
  if (!session) co_return fail(session.error());
  auto folders = co_await list_folders(*session);
  if (!folders) co_return fail(folders.error());
  std::optional<std::string> all_mail;
  for (const auto& f : assign_folder_roles(*folders)) {
    if (f.role == MailboxRole::all) all_mail = f.folder.path;
  }
  const bool gmail = session->caps.gmail_ext && all_mail;
  const std::string mailbox = gmail ? *all_mail : "INBOX";
  const std::string criterion = (gmail ? "X-GM-RAW \"" : "TEXT \"") + query + "\"";

  imap::Command examine("EXAMINE");
  examine.astring(mailbox);
  if (examine.error()) co_return fail("imap:" + *examine.error());
  if (auto r = co_await session->client->run(examine); !r) co_return fail(imap_error_text(r.error()));

  auto uids = co_await uid_search(*session, criterion);
  if (!uids) co_return fail(uids.error());
  std::sort(uids->begin(), uids->end());
  uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
  std::vector<std::uint32_t> kept(uids->end() - std::min<std::size_t>(uids->size(), limit), uids->end());
  std::reverse(kept.begin(), kept.end());

  auto fetched = co_await fetch_headers(*session, kept);
  if (!fetched) co_return fail(fetched.error());
  co_await logout(*session);

  std::vector<ServerEnvelope> out;
  for (const auto& record : *fetched) {
    auto parsed = parse_header_fields(record.header);
    ServerEnvelope e;
    if (parsed.message_id && !parsed.message_id->empty()) {
      e.message_key = parsed.message_id;
      e.thread_id = local_thread(*store, account.id, *parsed.message_id);
    }
    e.id = account.id + "|" + mailbox + "|" + std::to_string(record.uid);
    e.subject = parsed.subject;
    e.sender = parsed.from_name;
    e.sender_email = parsed.from_email;
    e.timestamp_ms = parsed.date_ms ? parsed.date_ms : record.internal_date_ms;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const ServerEnvelope& a, const ServerEnvelope& b) {
    if (!a.timestamp_ms || !b.timestamp_ms) return a.timestamp_ms.has_value() && !b.timestamp_ms.has_value();
    return *a.timestamp_ms > *b.timestamp_ms;
  });
  co_return out;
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

  auto login = co_await search_login(*running, *account, options.refresh);
  if (!login) co_return error_result(login.error());

  // A stalled server must not outlast the bound: the client's own read limit
  // stays just above it as a backstop.
  auto session_options = options.session;
  session_options.read_timeout = std::min<imap::Duration>(session_options.read_timeout,
                                                          options.limit + std::chrono::seconds(1));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, options.limit);
  auto raced = co_await (search_imap(*store, *account, *login, query, limit, session_options) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return ServerSearchResult{"timeout", std::nullopt, {}};
  auto& found = std::get<0>(raced);
  if (!found) co_return error_result(found.error());
  co_return ServerSearchResult{"ok", std::nullopt, std::move(*found)};
}

}  // namespace tevra
