#include "mail/accounts/disconnect.h"

#include <system_error>

#include "mail/accounts/account_commands.h"
#include "mail/auth/keychain.h"
#include "mail/store/eviction.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/store/kv.h"

namespace tevra {

namespace {

std::string key(std::string_view prefix, std::string_view account_id, std::string_view suffix = {}) {
  return std::string(prefix) + std::string(account_id) + std::string(suffix);
}

// The database's own text, without the store prefix.
std::string db_text(const MailStoreError& e) { return e.detail; }

Result<std::uint32_t> unsent_count(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto n = [&]() -> sqlite::DbResult<std::int64_t> {
    auto st = TRY(conn->cached("SELECT COUNT(*) FROM outbox WHERE account_id = ?1 AND state <> 'sent'"));
    st.bind(1, account_id);
    if (!TRY(st.step())) return 0;
    return st.int64(0);
  }();
  if (!n) return fail(n.error().message);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 0, UINT32_MAX));
}

Result<std::vector<std::string>> draft_ids(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto ids = [&]() -> sqlite::DbResult<std::vector<std::string>> {
    auto st = TRY(conn->cached("SELECT id FROM drafts WHERE account_id = ?1"));
    st.bind(1, account_id);
    std::vector<std::string> out;
    while (TRY(st.step())) out.push_back(TRY(st.get_text(0)));
    return out;
  }();
  if (!ids) return fail(ids.error().message);
  return std::move(*ids);
}

StoreResult<void> delete_account_rows(MailStore& store, std::string_view account_id) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  for (const char* sql : {"DELETE FROM messages_fts WHERE rowid IN (SELECT id FROM messages WHERE account_id = ?1)",
                          "DELETE FROM thread_views WHERE account_id = ?1", "DELETE FROM accounts WHERE id = ?1"}) {
    auto st = TRY(conn->cached(sql));
    st.bind(1, account_id);
    TRY(st.run());
  }
  TRY(tx.commit());
  return {};
}

// True when something of a removed account is still on the device.
Result<bool> has_leftovers(MailStore& store, std::string_view account_id, const HostAuth& running) {
  for (const auto& k : {key(kv_keys::kAccountEndpoints, account_id), key(kv_keys::kMailSendGraph, account_id),
                        key(kv_keys::kFolderFaults, account_id), key(kv_keys::kBackfillOwed, account_id),
                        key(kv_keys::kMessageBreaks, account_id)}) {
    auto v = kv_get(store, k);
    if (!v) return fail(v.error().text());
    if (*v) return true;
  }
  for (const auto& prefix : {key(kv_keys::kFlagDiff, account_id, "|"), key(kv_keys::kFlagRecheck, account_id, "|"),
                             key(kv_keys::kHeaderBreaks, account_id, "|"),
                             key(kv_keys::kPlaceholderCopiesFrom, account_id, "|"),
                             key(kv_keys::kDraftServerDelete, account_id, ":"),
                             key(kv_keys::kDraftAsked, account_id, ":")}) {
    auto keys = kv_prefix_scan(store, prefix);
    if (!keys) return fail(keys.error().text());
    if (!keys->empty()) return true;
  }
  std::error_code ec;
  if (std::filesystem::exists(account_files_dir(store.folder, account_id), ec)) return true;
  auto secret = read_keychain_secret_or_none(running.auth.keychain_service,
                                             mail_credential_user(running.user_id, account_id));
  return secret && *secret;
}

// Everything after the row transaction. Each step is safe to repeat, so a
// retry of a disconnect that stopped half-way finishes the job.
Status clean_up_after_rows(MailStore& store, std::string_view account_id, const HostAuth& running) {
  std::error_code ec;
  std::filesystem::remove_all(account_files_dir(store.folder, account_id), ec);
  if (ec) return fail(mail_error_io(ec.message()).text());
  for (const auto& k : {key(kv_keys::kAccountEndpoints, account_id), key(kv_keys::kMailSendGraph, account_id),
                        key(kv_keys::kFolderFaults, account_id), key(kv_keys::kBackfillOwed, account_id),
                        key(kv_keys::kMessageBreaks, account_id)}) {
    auto deleted = kv_delete(store, k);
    if (!deleted) return fail(db_text(deleted.error()));
  }
  TRY(kv_delete_prefix(store, key(kv_keys::kFlagDiff, account_id, "|")));
  TRY(kv_delete_prefix(store, key(kv_keys::kFlagRecheck, account_id, "|")));
  TRY(kv_delete_prefix(store, key(kv_keys::kHeaderBreaks, account_id, "|")));
  TRY(kv_delete_prefix(store, key(kv_keys::kPlaceholderCopiesFrom, account_id, "|")));
  // Server-delete entries are keyed by account: "mail_draft_server_delete:" + account id + ":" + UID.
  TRY(kv_delete_prefix(store, key(kv_keys::kDraftServerDelete, account_id, ":")));
  // Asked drafts' copies likewise: "mail_draft_asked:" + account id + ":" + Message-ID.
  TRY(kv_delete_prefix(store, key(kv_keys::kDraftAsked, account_id, ":")));
  // Envelopes are keyed by outbox row; the account's rows are gone now.
  if (auto dropped = outbox::drop_orphan_envelopes(store); !dropped) return fail(db_text(dropped.error()));
  // A failed delete is reported: a secret the user asked to remove must not stay silently.
  return delete_keychain_secret_reporting(running.auth.keychain_service,
                                          mail_credential_user(running.user_id, account_id));
}

void announce(MailStore& store, MailEventBus* events, const CountsFn& counts) {
  send_mail_event(events, ThreadsChangedEvent{});
  if (!counts || !events) return;
  if (auto payload = counts(store)) send_mail_event(events, CountsEvent{std::move(*payload)});
}

}  // namespace

Json disconnect_outcome_json(const DisconnectOutcome& outcome) {
  if (const auto* confirm = std::get_if<NeedsConfirm>(&outcome)) {
    return Json{{"status", "needs_confirm"}, {"unsent", confirm->unsent}};
  }
  return Json{{"status", "purged"}};
}

Result<DisconnectOutcome> disconnect_account(MailHostState& host, std::string_view account_id, bool confirmed,
                                             MailEventBus* events, const CountsFn& counts) {
  TRY(require_text_field(account_id, "id"));
  auto store = TRY(running_mail_store(host));
  auto exists = account_exists(*store, account_id);
  if (!exists) return fail(exists.error().text());
  auto running = TRY(mail_host_auth_config(host));

  if (!*exists) {
    if (!TRY(has_leftovers(*store, account_id, running))) return fail("account_not_found");
    (void)stop_account_and_wait(host, account_id);
    TRY(clean_up_after_rows(*store, account_id, running));
    announce(*store, events, counts);
    return Purged{};
  }

  auto unsent = TRY(unsent_count(*store, account_id));
  if (unsent != 0 && !confirmed) return NeedsConfirm{unsent};

  // The task is joined (bounded) so a pass still under way cannot write rows,
  // keys or files of the account after they are deleted.
  (void)stop_account_and_wait(host, account_id);

  for (const auto& draft : TRY(draft_ids(*store, account_id))) {
    // The exact key: a prefix would also hit drafts whose id begins with this one.
    TRY(kv_delete(*store, std::string(kv_keys::kDraftUploaded) + draft));
  }
  TRY(delete_account_rows(*store, account_id));
  TRY(clean_up_after_rows(*store, account_id, running));
  announce(*store, events, counts);
  return Purged{};
}

}  // namespace tevra
