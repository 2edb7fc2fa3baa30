/*
 * Keeps account rows and their server records in the mail database. list_mail_accounts builds its
 * views in stages on one read connection: first the row with its computed history flag, then the
 * withheld counts, then the breaking counts, which skip accounts whose withheld count is zero and
 * so must come last. The row and the servers are stored by separate calls, so one can exist
 * without the other.
 */
#include "mail/accounts/account_store.h"

#include <cmath>

#include "mail/store/kv.h"
#include "mail/sync/header_breaks.h"
#include "util/time.h"

namespace tevra {

namespace {

using sqlite::ColumnType;

// SQLite may hold a whole number as an integer, so 1 is read as 1.0. A value that isn't finite
// counts as none, but text or a blob is an error, and that fails the whole account list.
sqlite::DbResult<std::optional<double>> opt_real(const sqlite::Statement& st, int col) {
  switch (st.type(col)) {
    case ColumnType::Null:
      return std::optional<double>{};
    case ColumnType::Real:
    case ColumnType::Integer: {
      double value = st.type(col) == ColumnType::Real ? st.real(col) : static_cast<double>(st.int64(col));
      if (!std::isfinite(value)) return std::optional<double>{};
      return std::optional<double>(value);
    }
    default:
      return std::unexpected(st.column_type_error(col));
  }
}

// The column numbers follow the SELECT in list_mail_accounts; adding or moving a column there
// means changing both.
sqlite::DbResult<AccountView> read_view(const sqlite::Statement& st) {
  AccountView view;
  view.id = TRY(st.get_text(0));
  view.address = TRY(st.get_text(1));
  view.display_name = TRY(st.get_text(2));
  view.provider = TRY(st.get_text(3));
  view.hue = TRY(st.get_int64(4));
  view.sync_state = TRY(st.get_text(5));
  view.backfill_progress = TRY(opt_real(st, 6));
  view.last_error = TRY(st.get_opt_text(7));
  view.history_depth_days = TRY(st.get_opt_int64(8));
  view.last_synced_ms = TRY(st.get_opt_int64(9));
  // A null push reads as off.
  view.push = TRY(st.get_opt_int64(10)).value_or(0) != 0;
  view.history_held = TRY(st.get_int64(11)) != 0;
  return view;
}

// Each account's withheld messages, summed over the runs of its mailboxes. A stored run that is no
// run of valid UIDs (last below first, say) counts nothing, as the retry reads none from it.
sqlite::DbResult<void> add_withheld_counts(sqlite::Connection& conn, std::vector<AccountView>& views) {
  // Both ends of a run count: 10..12 and 20..20 in one account's mailboxes give 3 + 1 = 4. The
  // typeof tests are needed because a SQLite column can hold text, which would otherwise enter the
  // comparison and the sum.
  auto st = TRY(conn.cached(
      "SELECT b.account_id, SUM(w.last_uid - w.first_uid + 1) FROM withheld_ranges w\n"
      "JOIN mailboxes b ON b.id = w.mailbox_id\n"
      "WHERE typeof(w.first_uid) = 'integer' AND typeof(w.last_uid) = 'integer'\n"
      "AND w.first_uid > 0 AND w.last_uid >= w.first_uid AND w.last_uid <= 4294967295 GROUP BY b.account_id"));
  while (TRY(st.step())) {
    const std::string account = TRY(st.get_text(0));
    const std::int64_t count = TRY(st.get_int64(1));
    // Accounts the query has no group for keep their initial 0.
    for (AccountView& v : views)
      if (v.id == account) v.withheld_count = count;
  }
  return {};
}

// Of each account's withheld messages, those whose own header fetch has ended a session: a set of
// one UID that broke one at least, still kept back (a set outlives its message until its next try).
// An unreadable record counts nothing here (its reader forgets it).
StoreResult<void> add_breaking_counts(sqlite::Connection& conn, std::vector<AccountView>& views) {
  for (AccountView& v : views) {
    if (v.withheld_count == 0) continue;
    // The closing "|" ends the account id, so the range for "a1" doesn't take in the keys of
    // "a10".
    const std::string prefix = std::string(kv_keys::kHeaderBreaks) + v.id + "|";
    for (const auto& [rest, value] : TRY(kv_range(conn, prefix))) {
      const auto sets = parse_header_breaks(value);
      if (!sets) continue;
      for (const BrokenFetch& set : *sets) {
        // Sets that are still being narrowed down don't yet name one message, and a set without
        // breaks has ended no session. What remains holds a single UID, so the first one stands
        // for the set.
        if (narrowing(set) || set.breaks == 0) continue;
        auto st = TRY(conn.cached(
            "SELECT EXISTS(SELECT 1 FROM withheld_ranges WHERE mailbox_id = ?1 AND first_uid <= ?2 AND last_uid >= ?2)"));
        // The mailbox id is put together again from the account id, "|" and the rest of the key. A
        // set for UID 7 adds 1 when a stored run such as 5..9 covers it, and 0 when none does.
        st.bind(1, v.id + "|" + rest).bind(2, std::int64_t{set.uids.front().first});
        // SELECT EXISTS answers exactly one row holding 0 or 1, so whether a row came needs no
        // test and the value can be added directly.
        TRY(st.step());
        v.withheld_breaking += TRY(st.get_int64(0));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<AccountView>> list_mail_accounts(MailStore& store) {
  auto conn = store.read();
  auto result = [&]() -> sqlite::DbResult<std::vector<AccountView>> {
    // An account with one folder done and another pending is not held, nor is one without folders.
    // Accounts created in the same millisecond are ordered by id, which keeps the list stable.
    auto st = TRY(conn->cached(
        "SELECT id, address, display_name, provider, hue, sync_state, backfill_progress, last_error,\n"
        "history_depth_days, last_synced_ms, push,\n"
        // Held once a sync has marked its folders and none still has older mail to fetch.
        "sync_state <> 'first_sync'\n"
        "AND EXISTS (SELECT 1 FROM mailboxes b WHERE b.account_id = accounts.id AND b.backfill_state = 'done')\n"
        "AND NOT EXISTS (SELECT 1 FROM mailboxes b WHERE b.account_id = accounts.id AND b.backfill_state = 'pending')\n"
        "FROM accounts ORDER BY created_at_ms, id"));
    std::vector<AccountView> out;
    while (TRY(st.step())) out.push_back(TRY(read_view(st)));
    TRY(add_withheld_counts(*conn, out));
    return out;
  }();
  if (!result) return fail(result.error().message);
  if (auto breaking = add_breaking_counts(*conn, *result); !breaking) return fail(breaking.error().text());
  return std::move(*result);
}

StoreResult<void> upsert_account(MailStore& store, std::string_view id, std::string_view address,
                                 std::string_view display_name, std::string_view provider, std::int64_t hue) {
  auto conn = store.write();
  // On a known id the update leaves created_at_ms alone, so the account keeps its place in the
  // list; replacing the row would lose that and the sync columns. Depth, state and last error are
  // also left to finish_account_connect.
  auto st = TRY(conn->cached(
      "INSERT INTO accounts (id, address, display_name, provider, hue, created_at_ms)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "ON CONFLICT(id) DO UPDATE SET address = excluded.address,\n"
      "display_name = excluded.display_name, provider = excluded.provider, hue = excluded.hue"));
  st.bind_all(id, address, display_name, provider, hue, now_ms());
  TRY(st.run());
  return {};
}

// A failed read, a missing entry and a record that doesn't parse all give none, so a caller can't
// tell them apart.
std::optional<MailAccount> account_endpoints(MailStore& store, std::string_view account_id) {
  auto stored = kv_get(store, std::string(kv_keys::kAccountEndpoints) + std::string(account_id));
  if (!stored || !*stored) return std::nullopt;
  auto account = parse_mail_account(**stored);
  if (!account) return std::nullopt;
  return std::move(*account);
}

// The key is built from the record's own id with the prefix account_endpoints looks up; the two
// must change together.
StoreResult<void> save_account_endpoints(MailStore& store, const MailAccount& account) {
  return kv_put(store, std::string(kv_keys::kAccountEndpoints) + account.id, serialize_mail_account(account));
}

}  // namespace tevra
