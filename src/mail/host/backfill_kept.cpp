/*
 * Stores a backfill plan as one JSON value per account in the kv table and rebuilds it from there.
 * Only the folders and the highest figure are written; resume_backfill works out under_way and
 * held afresh from the current state. Creating a row checks that the account exists, while a
 * progress write touches only a row already there. keep_backfill_wanted returns its error to the
 * caller; the functions that write a plan or forget it log a failure and go on.
 */
#include "mail/host/backfill_kept.h"

#include <cmath>

#include "mail/store/kv.h"
#include "util/json.h"
#include "util/log.h"

namespace tevra {

namespace {

std::string kept_key(std::string_view account_id) {
  return std::string(kv_keys::kBackfillOwed) + std::string(account_id);
}

// Written only while the account's row is there: a request reaching a task of an account being
// removed must not leave a row behind it.
StoreResult<void> insert_kept(sqlite::Connection& conn, std::string_view account_id, std::string_view text,
                              bool replace) {
  // For a missing account the SELECT yields no row, so nothing is inserted and the call still
  // succeeds.
  auto st = TRY(conn.cached(
      replace ? "INSERT INTO kv (key, value) SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM accounts WHERE id = ?3)\n"
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value"
              : "INSERT INTO kv (key, value) SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM accounts WHERE id = ?3)\n"
                "ON CONFLICT(key) DO NOTHING"));
  st.bind_all(kept_key(account_id), text, account_id);
  TRY(st.run());
  return {};
}

// An UPDATE that matches no row is a success too, so a write arriving after the row was deleted
// changes nothing and logs nothing.
StoreResult<void> update_kept(sqlite::Connection& conn, std::string_view account_id, std::string_view text) {
  auto st = TRY(conn.cached("UPDATE kv SET value = ?2 WHERE key = ?1"));
  st.bind_all(kept_key(account_id), text);
  TRY(st.run());
  return {};
}

void tell_unkept(const AccountContext& context, const MailStoreError& error) {
  log_line("mail", "account " + context.account_id + ": the history still owed could not be kept: " + error.text());
}

// Folders a and b with 0.4 told become an array of two ids and shown 0.4; with no figure told yet,
// shown is null.
std::string kept_backfill_text(const BackfillPlan& plan) {
  Json folders = Json::array();
  for (const std::string& id : plan.folders) folders.push_back(id);
  return json_text(Json{{"folders", std::move(folders)}, {"shown", plan.shown ? Json(*plan.shown) : Json(nullptr)}});
}

// None when the text can't be read; a figure outside 0..1 is read as none told.
std::optional<BackfillPlan> read_kept_backfill(std::string_view text) {
  BackfillPlan plan;
  try {
    const Json in = Json::parse(text);
    for (const Json& id : in.at("folders")) plan.folders.insert(id.get<std::string>());
    const Json& shown = in.at("shown");
    if (shown.is_number()) {
      const double figure = shown.get<double>();
      if (std::isfinite(figure) && figure >= 0.0 && figure <= 1.0) plan.shown = figure;
    } else if (!shown.is_null()) {
      // A number such as 1.5 loses only the figure and the folders stay, but a string or boolean
      // here rejects the whole record.
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // Folders read before the throw are dropped as well: the caller gets no plan instead of part
    // of one.
    return std::nullopt;
  }
  return plan;
}

}  // namespace

StoreResult<void> keep_backfill_wanted(sqlite::Connection& conn, std::string_view account_id) {
  return insert_kept(conn, account_id, kept_backfill_text(BackfillPlan{}), false);
}

StoreResult<void> keep_backfill_wanted(MailStore& store, std::string_view account_id) {
  auto conn = store.write();
  return keep_backfill_wanted(*conn, account_id);
}

void keep_backfill_plan(const AccountContext& context, const BackfillPlan& plan, KeptWrite write) {
  if (!context.store) return;
  const std::string text = kept_backfill_text(plan);
  auto conn = context.store->write();
  auto written = write == KeptWrite::run_start ? insert_kept(*conn, context.account_id, text, true)
                                               : update_kept(*conn, context.account_id, text);
  if (!written) tell_unkept(context, written.error());
}

void forget_kept_backfill(const AccountContext& context) {
  if (!context.store) return;
  if (auto gone = kv_delete(*context.store, kept_key(context.account_id)); !gone) tell_unkept(context, gone.error());
}

std::optional<BackfillPlan> kept_backfill(MailStore& store, std::string_view account_id) {
  auto text = kv_get(store, kept_key(account_id));
  if (!text) {
    log_line("mail", "account " + std::string(account_id) + ": the history still owed could not be read: " +
                         text.error().text());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  if (auto plan = read_kept_backfill(**text)) return plan;
  log_line("mail", "account " + std::string(account_id) +
                       ": the history still owed is kept in a record that can't be read; it is fetched, and its "
                       "figure starts over");
  // An empty plan, not nullopt: nullopt would tell the caller that no history is owed.
  return BackfillPlan{};
}

void resume_backfill(BackfillPlan& plan, BackfillPlan kept, const BackfillPending& pending, const BackfillHeld& held) {
  plan = std::move(kept);
  plan.under_way = true;
  plan.held.clear();
  // A folder needs both: one with its history fetched is not waited for, even while the gate holds
  // it. The order of plan.folders carries over, so the first match is the one backfill_waits_on
  // names.
  for (const std::string& id : plan.folders)
    if (pending(id) && held(id)) plan.held.push_back(id);
}

}  // namespace tevra
