/*
 * Carries out the account commands against the running mail host and its store. The commands that
 * change an account store their rows first and restart its actor last, then answer with the
 * account read back from the database. Failures leave at the step that hit them, and what earlier
 * steps stored stays stored. Write connections live in inner blocks, so each is given back before
 * the next store call or the restart.
 */
#include "mail/accounts/account_commands.h"

#include "mail/auth/keychain.h"
#include "mail/host/backfill_kept.h"
#include "mail/host/disk_full.h"
#include "mail/host/folder_gate.h"
#include "mail/host/history_waits.h"
#include "mail/store/kv.h"
#include "mail/sync/cursor_store.h"

namespace tevra {

void send_mail_event(MailEventBus* events, MailEvent event) {
  if (events) events->send(std::move(event));
}

// Builds the whole list and picks one entry, because the three show_ calls work on a vector; the
// single view therefore gets the same treatment as in list_accounts_json.
Result<AccountView> account_view_by_id(MailHostState& host, std::string_view account_id) {
  auto store = TRY(running_mail_store(host));
  auto accounts = TRY(list_mail_accounts(*store));
  show_held_faults(host, accounts);
  show_history_gaps(host, accounts);
  show_backfill_waits(host, accounts);
  for (auto& view : accounts) {
    if (view.id == account_id) return std::move(view);
  }
  return fail("account_not_found");
}

Result<Json> list_accounts_json(MailHostState& host) {
  auto store = TRY(running_mail_store(host));
  auto accounts = TRY(list_mail_accounts(*store));
  show_held_faults(host, accounts);
  show_history_gaps(host, accounts);
  show_backfill_waits(host, accounts);
  Json out = Json::array();
  for (const auto& view : accounts) out.push_back(account_view_json(view));
  return out;
}

Result<AccountView> finish_account_connect(MailHostState& host, const ConnectRequest& request,
                                           MailEventBus* events) {
  // The user checked here is the one whose id and keychain service are used for the credential
  // below, so the credential is filed under the user that passed the check.
  auto running = TRY(mail_host_auth_config(host));
  if (request.expected_user_id && *request.expected_user_id != running.user_id) return fail(kMailNotStarted);
  // Parsed before anything is stored: a depth text that can't be read leaves neither a credential
  // nor a row behind.
  auto days = TRY(parse_history_depth(request.history_depth.value_or("twelveMonths")));
  const auto& account = request.account;
  // The credential goes first: a retry after a later failure overwrites it.
  TRY(save_account_credential(user_credential_store(running.user_id, running.auth.keychain_service), account.id,
                              request.credential));
  auto store = TRY(running_mail_store(host));
  TRY(upsert_account(*store, account.id, account.email, request.display_name, provider_text(account.provider),
                     account_hue(account.id)));
  {
    // upsert_account touches neither the depth, the state nor the last error, so they are set
    // here. Connecting an existing account again thus clears its old error and puts it back to
    // first_sync, which also makes its history count as not held.
    auto conn = store->write();
    auto ran = [&]() -> sqlite::DbResult<void> {
      auto st = TRY(conn->cached(
          "UPDATE accounts SET history_depth_days = ?2, sync_state = ?3, last_error = NULL WHERE id = ?1"));
      st.bind_all(account.id, days, "first_sync");
      return st.run();
    }();
    if (!ran) return fail(MailStoreError(ran.error()).text());
  }
  // The account task reads its servers from this record, so it has to be stored before the
  // restart.
  TRY(save_account_endpoints(*store, account));
  TRY(restart_account_actor(host, account.id));
  send_mail_event(events, SyncStatusEvent{.account_id = account.id, .state = "first_sync", .progress = std::nullopt});
  return account_view_by_id(host, account.id);
}

Result<AccountView> set_history_depth(MailHostState& host, std::string_view account_id, std::string_view depth) {
  auto id = TRY(require_text_field(account_id, "id"));
  auto days = TRY(parse_history_depth(depth));
  auto store = TRY(running_mail_store(host));
  // Set inside the transaction and read after it, where it decides whether the restarted actor is
  // asked for a backfill.
  bool grows = false;
  {
    auto conn = store->write();
    // One transaction: a wider window is never stored beside folders still marked as holding it all.
    auto updated = [&]() -> StoreResult<bool> {
      auto tx = TRY(sqlite::Transaction::begin(*conn));
      std::optional<std::int64_t> before;
      {
        auto st = TRY(conn->cached("SELECT history_depth_days FROM accounts WHERE id = ?1"));
        st.bind(1, account_id);
        // Without a row nothing has been written yet. The false is kept apart from a database
        // error and becomes account_not_found after the block.
        if (!TRY(st.step())) return false;
        // Read before the update, which overwrites the value the comparison needs.
        before = TRY(st.get_opt_int64(0));
      }
      auto st = TRY(conn->cached("UPDATE accounts SET history_depth_days = ?2 WHERE id = ?1"));
      st.bind_all(account_id, days);
      TRY(st.run());
      grows = history_window_grows(before, days);
      // The older mail it adds is owed from now on, also to a program started again before it comes.
      if (grows) {
        TRY(reopen_backfill(*conn, account_id));
        TRY(keep_backfill_wanted(*conn, account_id));
      }
      TRY(tx.commit());
      return true;
    }();
    if (!updated) return fail(updated.error().text());
    if (!*updated) return fail("account_not_found");
  }
  (void)id;
  // The older mail the wider window adds is fetched without being asked for; a narrower window
  // keeps what is stored.
  TRY(restart_account_actor(host, account_id, grows ? StartRequest::backfill : StartRequest::none));
  return account_view_by_id(host, account_id);
}

// An unknown id is refused before any restart. Without an id the accounts restart one after
// another in list order, and the first failure ends the loop, leaving the later ones as they were;
// an empty list succeeds.
Status sync_now(MailHostState& host, const std::optional<std::string>& account_id) {
  std::vector<std::string> ids;
  if (account_id) {
    TRY(require_text_field(*account_id, "id"));
    auto store = TRY(running_mail_store(host));
    auto exists = account_exists(*store, *account_id);
    if (!exists) return fail(exists.error().text());
    if (!*exists) return fail("account_not_found");
    ids.push_back(*account_id);
  } else {
    auto store = TRY(running_mail_store(host));
    for (auto& view : TRY(list_mail_accounts(*store))) ids.push_back(std::move(view.id));
  }
  for (const auto& id : ids) TRY(restart_account_actor(host, id));
  return {};
}

Status set_classify_items(MailHostState& host, const Json& items) {
  // Exactly kMaxClassifyItems entries still pass; one more is refused before anything is read or
  // stored.
  if (items.size() > kMaxClassifyItems) return fail("too_many_items");
  auto readable = read_settings_items(items);
  auto store = TRY(running_mail_store(host));
  // Stored before the running configuration is swapped, so a failed write leaves the old one in
  // use. The array is kept as received, while the configuration is built from what
  // read_settings_items made of it.
  TRY(kv_put(*store, kv_keys::kClassifyItems, json_text(items)));
  // A host stopped meanwhile simply drops the new configuration.
  (void)replace_classify_config(host, build_classify_config(readable));
  return {};
}

}  // namespace tevra
