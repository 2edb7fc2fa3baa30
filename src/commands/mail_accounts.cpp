// Bodies of the mail account and storage commands: each reads its page
// arguments and states in the declared order and calls the account modules.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "ipc/mail_event.h"
#include "mail/accounts/account_commands.h"
#include "mail/accounts/connect_oauth.h"
#include "mail/accounts/connect_password.h"
#include "mail/accounts/disconnect.h"
#include "mail/accounts/forget.h"
#include "mail/accounts/server_search.h"
#include "mail/host/mail_host.h"
#include "mail/store/storage_commands.h"
#include "mail/sync/counts.h"
#include "shared/app_state.h"
#include "shared/runtime.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/result.h"

namespace tevra::commands {

namespace {

// The mail event bus when the application manages one; the commands work without it.
std::shared_ptr<MailEventBus> event_bus(ipc::Invocation& inv) {
  // A failed lookup is turned into a null pointer and its error dropped, so callers must expect
  // bus.get() to be null.
  auto bus = inv.state<MailEventBus>("events");
  return bus ? *bus : nullptr;
}

// Fields are read in turn and the first bad one ends the read. The size is a signed 64-bit number
// and is not range-checked here.
Result<DiskCapIn> read_disk_cap_in(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "DiskCapIn", 2));
  DiskCapIn in;
  in.account_id = TRY(reader.text("accountId"));
  in.bytes = TRY(reader.i64("bytes"));
  return in;
}

}  // namespace

Result<Json> mail_list_accounts(ipc::Invocation& inv) {
  auto host = TRY(inv.state<MailHostState>("host"));
  return list_accounts_json(*host);
}

// Coroutine bodies avoid the statement-expression macros: g++ 12 cannot compile them there.
boost::asio::awaitable<Result<Json>> mail_connect_password(ipc::Invocation inv) {
  auto input = inv.record<PasswordConnectIn>("input", read_password_connect_in);
  if (!input) co_return fail(input.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  // Kept in a local for the whole coroutine: connect_password receives a raw pointer, and this
  // shared pointer keeps the bus alive while the connection is awaited.
  auto bus = event_bus(inv);
  // Awaitables are made in their own statements: g++ 12 destroys temporaries
  // inside a co_await expression twice.
  auto connecting = connect_password(**host, std::move(*input), bus.get());
  // An awaitable can be moved but not copied, so the named one has to be moved into the co_await,
  // and it can be awaited just once.
  auto view = co_await std::move(connecting);
  if (!view) co_return fail(view.error());
  co_return account_view_json(*view);
}

boost::asio::awaitable<Result<Json>> mail_connect_oauth(ipc::Invocation inv) {
  auto input = inv.record<OAuthConnectIn>("input", read_oauth_connect_in);
  if (!input) co_return fail(input.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  auto bus = event_bus(inv);
  AppHandle& app = inv.app();
  // The services get a callback that opens a URL through the application, plus the blocking pool.
  // The callback captures the AppHandle itself by reference, not inv, so that handle must outlive
  // the connect.
  auto services = make_oauth_connect_services(
      production_oauth_settings([&app](std::string_view url) { return app.open_url(url); }, app.runtime().blocking()));
  auto connecting = connect_oauth(**host, std::move(*input), bus.get(), std::move(services));
  auto view = co_await std::move(connecting);
  if (!view) co_return fail(view.error());
  co_return account_view_json(*view);
}

boost::asio::awaitable<Result<Json>> mail_search_server(ipc::Invocation inv) {
  auto input = inv.record<ServerSearchIn>("input", read_server_search_in);
  if (!input) co_return fail(input.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  ServerSearchOptions options;
  // Just the pool's address is stored in the options; the pool belongs to the runtime and must
  // outlive the search.
  options.blocking = &inv.app().runtime().blocking();
  auto searching = search_server(**host, std::move(*input), std::move(options));
  auto result = co_await std::move(searching);
  if (!result) co_return fail(result.error());
  co_return server_search_result_json(*result);
}

Result<Json> mail_disconnect(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  // Passed on as received: this body does not refuse an unconfirmed request itself but leaves that
  // value to disconnect_account.
  auto confirmed = TRY(inv.boolean("confirmed"));
  auto host = TRY(inv.state<MailHostState>("host"));
  auto bus = event_bus(inv);
  // The purge changes every count the page shows: the counts event follows the threads_changed.
  const CountsFn counts = [](MailStore& store) -> Result<Json> {
    // Runs when disconnect_account calls it, not here, so the counts come from the store as it is
    // at that moment. The error is flattened to text because the callback answers with the plain
    // Result type.
    auto computed = compute_counts(store);
    if (!computed) return fail(computed.error().text());
    return serialize_mail_counts(*computed);
  };
  auto outcome = TRY(disconnect_account(*host, account_id, confirmed, bus.get(), counts));
  return disconnect_outcome_json(outcome);
}

Result<Json> mail_set_history_depth(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto depth = TRY(inv.text("depth"));
  auto host = TRY(inv.state<MailHostState>("host"));
  // The inner TRY returns early on a refused depth, so a view is serialized only after the change
  // succeeded.
  return account_view_json(TRY(set_history_depth(*host, account_id, depth)));
}

Result<Json> mail_sync_now(ipc::Invocation& inv) {
  // An absent account id is not an error: the empty optional is handed to sync_now as it is.
  auto account_id = TRY(inv.opt_text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(sync_now(*host, account_id));
  return Json(nullptr);
}

Result<Json> mail_set_classify_items(ipc::Invocation& inv) {
  auto items = TRY(inv.any("items"));
  // The value is read as raw JSON, so its outer shape is checked by hand. For example, an items
  // value of 3 is answered as an invalid argument before the host is looked up; the elements are
  // left to set_classify_items.
  if (!items.is_array()) return fail(inv.invalid_args("items", invalid_type(items, "a sequence")));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(set_classify_items(*host, items));
  return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> mail_forget_signed_in_user(ipc::Invocation inv) {
  auto state = inv.state<AppState>("state");
  if (!state) co_return fail(state.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  // Declared outside the block so that the id outlives the session lock. The block copies it out
  // and releases the lock at its closing brace, before the mail is removed; the removal then works
  // on the copy even if the session changes meanwhile.
  std::string user_id;
  {
    auto session = (*state)->session.lock();
    if (!session) co_return fail(session.error());
    // The lock holds an optional session; an empty one means there is no user id to work with, so
    // nothing is removed.
    if (!**session) co_return fail("not_signed_in");
    user_id = (**session)->user.id;
  }
  // Called directly in the coroutine, not through the blocking pool. The number it returns becomes
  // the command's answer.
  auto count = forget_user_mail(**host, inv.app().data_root(), user_id, (*state)->config.keychain_service);
  if (!count) co_return fail(count.error());
  co_return Json(*count);
}

Result<Json> mail_storage_stats(ipc::Invocation& inv) {
  auto host = TRY(inv.state<MailHostState>("host"));
  // The qualified name picks the storage module's function; this command has the same name in the
  // inner namespace.
  return to_json(TRY(tevra::mail_storage_stats(*host)));
}

Result<Json> mail_set_disk_cap(ipc::Invocation& inv) {
  // The input is read before the host is looked up, so a malformed request is reported first.
  auto input = TRY(inv.record<DiskCapIn>("input", read_disk_cap_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  return to_json(TRY(tevra::mail_set_disk_cap(*host, input)));
}

Result<Json> mail_clear_attachments(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  // The answer is built from what the clearing call itself returns, without a separate stats
  // request.
  return to_json(TRY(tevra::mail_clear_attachments(*host, account_id)));
}

Result<Json> mail_clear_downloaded(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return to_json(TRY(tevra::mail_clear_downloaded(*host, account_id)));
}

}  // namespace tevra::commands
