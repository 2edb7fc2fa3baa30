// The only file of the account commands that speaks IMAP: it holds the session
// layer's types, which must not meet the account records' own in one unit.
#include "mail/accounts/imap_work.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"
#include "net/imap/records.h"
#include "util/spawn.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

Endpoint2 endpoint(const ImapServer& server) { return Endpoint2{server.host, server.port}; }

LoginSecret secret(const ImapLogin& login) {
  return LoginSecret{login.oauth ? LoginKind::OAuthToken : LoginKind::Password, login.user, login.secret};
}

SessionOptions options(const ImapTimeouts& timeouts) {
  SessionOptions o;
  o.connect_timeout = timeouts.connect;
  o.read_timeout = timeouts.read;
  o.write_timeout = timeouts.read;
  return o;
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

asio::awaitable<Result<std::vector<std::uint32_t>>> search_uids(ImapSession& session, const std::string& criterion) {
  imap::Command search("UID SEARCH");
  // The cleaned query holds no quote, backslash or control: it goes between quotes as it is (UTF-8 included).
  search.atom(criterion);
  auto running = uid_search(session, std::move(search));
  auto r = co_await std::move(running);
  if (!r) co_return fail(imap_error_text(r.error()));
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<Status> imap_login_probe(ImapServer server, ImapLogin login, ImapTimeouts timeouts) {
  // Arguments are named (the opener keeps references to them) and the awaitable
  // made in its own statement: g++ 12 destroys temporaries inside a co_await twice.
  const auto where = endpoint(server);
  const auto who = secret(login);
  auto opening = open_imap_session(where, who, options(timeouts));
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error());
  auto executor = co_await asio::this_coro::executor;
  auto closing = [](ImapSession s) -> asio::awaitable<void> { co_await logout(s); };
  asio::co_spawn(executor, guarded_task(closing(std::move(*session)), "mail", "logout"), asio::detached);
  co_return Status{};
}

// Stage C: the IMAP work. The session is dropped without LOGOUT on any failure.
asio::awaitable<Result<std::vector<ServerEnvelope>>> imap_search_envelopes(MailStoreHandle store,
                                                                          std::string account_id, ImapServer server,
                                                                          ImapLogin login, std::string query,
                                                                          std::uint32_t limit, ImapTimeouts timeouts,
                                                                          std::shared_ptr<FolderGate> gate) {
  // Arguments are named (the opener keeps references to them) and the awaitable
  // made in its own statement: g++ 12 destroys temporaries inside a co_await twice.
  const auto where = endpoint(server);
  const auto who = secret(login);
  auto opening = open_imap_session(where, who, options(timeouts));
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error());
  session->owner = account_id;
  session->gate = std::move(gate);
  auto folders = co_await list_folders(*session);
  if (!folders) co_return fail(folders.error());
  std::optional<std::string> all_mail;
  for (const auto& f : assign_folder_roles(*folders)) {
    if (f.role == MailboxRole::All) all_mail = f.folder.path;
  }
  const bool gmail = session->caps.gmail_ext && all_mail;
  const std::string mailbox = gmail ? *all_mail : "INBOX";
  const std::string criterion = (gmail ? "X-GM-RAW \"" : "TEXT \"") + query + "\"";

  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{mailbox_id_of(account_id, mailbox), mailbox};
  auto visit = co_await enter_folder(*session, folder_ref, FolderWork::search, FolderOpen::examine);
  if (!visit) co_return fail(folder_shut_text(visit.error()));

  auto uids = co_await search_uids(*session, criterion);
  if (!uids) co_return fail(uids.error());
  // Ascending and without repeats, as the search answers.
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
      e.thread_id = local_thread(*store, account_id, *parsed.message_id);
    }
    e.id = account_id + "|" + mailbox + "|" + std::to_string(record.uid);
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

}  // namespace tevra
