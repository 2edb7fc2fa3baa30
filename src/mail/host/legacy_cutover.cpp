/*
 * Moves mail accounts from the old key-value layout into the mail database, once per database. All
 * legacy values are collected and parsed before the first write, so a failure while reading
 * changes nothing. Then the accounts are written, the old tables and key removed, and the marker
 * set last. An error on the way leaves the marker unset, and the next run starts over, writing
 * accounts through an upsert so that repeating them is harmless to the row count.
 */
#include "mail/host/legacy_cutover.h"

#include <cstdio>
#include <optional>
#include <unordered_set>
#include <variant>

#include "kv_store/kv_store.h"
#include "mail/accounts/account_store.h"
#include "mail/accounts/mail_account.h"
#include "mail/store/kv.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra {

namespace {

constexpr std::string_view kLegacyNamespace = "email";
constexpr std::string_view kLegacyAccountsKey = "accounts_v1";
constexpr std::string_view kLegacyAccountsTable = "email_accounts_v2";

// history_days is empty for a full history, which is different from a missing setting: that gives
// 365.
struct LegacyAccount {
  MailAccount account;
  std::optional<std::int64_t> history_days;
};

// Changes only the bytes A to Z, so it also works on text that is not valid UTF-8: "Custom"
// becomes "custom", and other bytes stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "threeMonths" gives 90 and "everything" gives none. A missing or blank value is read as
// "twelveMonths" and, like an unknown word, falls through to 365.
std::optional<std::int64_t> legacy_history_days(const Json& value) {
  auto depth = json_nonblank_str(value, "historyDepth").value_or("twelveMonths");
  if (depth == "threeMonths") return 90;
  if (depth == "sixMonths") return 180;
  if (depth == "everything") return std::nullopt;
  return 365;
}

// A legacy account, or the reason it is skipped.
std::variant<LegacyAccount, std::string> read_legacy_account(const Json& value) {
  // The id is read first because the later reasons start with it, to tell which account was
  // skipped.
  auto id = json_nonblank_str(value, "id");
  if (!id) return std::string("missing id");
  auto email = json_nonblank_str(value, "email");
  if (!email) return *id + ": missing email";
  auto provider_found = json_nonblank_str(value, "provider").value_or("custom");
  // Trimming is done only on valid UTF-8; other text is compared as it stands. The reason for an
  // unknown provider quotes the text as found, before trimming and lowering.
  auto provider_name = ascii_lower(is_valid_utf8(provider_found) ? trim_unicode_whitespace(provider_found)
                                                                 : std::string_view(provider_found));
  // The legacy name "custom", also used when no provider is given, stands for Provider::Imap and
  // is not passed to parse_provider.
  auto provider = provider_name == "custom" ? std::optional(Provider::Imap) : parse_provider(provider_name);
  if (!provider) return *id + ": unknown provider " + provider_found;
  auto preset = preset_provider_endpoints(*provider);
  auto imap = read_endpoint_json(value, "imapHost", "imapPort", 993,
                                 preset ? std::optional(preset->imap) : std::nullopt);
  if (!imap) return *id + ": missing IMAP host";
  auto smtp = read_endpoint_json(value, "smtpHost", "smtpPort", 465,
                                 preset ? std::optional(preset->smtp) : std::nullopt);
  if (!smtp) return *id + ": missing SMTP host";
  LegacyAccount legacy;
  legacy.account = {.id = *id, .email = normalize_address(*email), .imap = *imap, .smtp = *smtp,
                    .provider = *provider};
  legacy.history_days = legacy_history_days(value);
  return legacy;
}

// The legacy account objects: the "accounts_v1" value's elements, then the legacy table's entries.
Result<std::vector<Json>> collect_legacy_values(KvStore& kv) {
  // The order matters to cutover, which keeps the first account of an id: a usable one from the
  // list wins over one from the table.
  std::vector<Json> values;
  auto listed = TRY(read_local_store_value(kv, kLegacyNamespace, kLegacyAccountsKey));
  if (listed && listed->is_array()) {
    for (auto& element : *listed) values.push_back(std::move(element));
  }
  std::vector<std::string> unreadable;
  auto table = kv_store_list(kv, kLegacyAccountsTable, &unreadable);
  // A missing table is recognised by how the error text ends, so a new wording in kv_store_list
  // would turn this case into a failed run.
  if (!table) {
    // A store without the legacy table has nothing to contribute.
    if (table.error().ends_with("does not exist")) return values;
    return fail(table.error());
  }
  // One unreadable entry fails the whole run, before cutover gets to removing the old data.
  if (!unreadable.empty()) {
    return fail(std::string(kLegacyAccountsTable) + " entry " + debug_quoted(unreadable.front()) + " is not JSON");
  }
  for (auto& [key, value] : *table) values.push_back(std::move(value));
  return values;
}

StoreResult<void> write_legacy_account(MailStore& store, const LegacyAccount& legacy) {
  const auto& account = legacy.account;
  // The upsert comes first because the UPDATE below changes an existing row only.
  TRY(upsert_account(store, account.id, account.email, "", provider_text(account.provider), 0));
  {
    // The block ends the use of this write connection before save_account_endpoints works on the
    // same store.
    auto conn = store.write();
    auto st = TRY(conn->cached("UPDATE accounts SET history_depth_days = ?2, sync_state = 'first_sync' WHERE id = ?1"));
    st.bind_all(account.id, legacy.history_days);
    TRY(st.run());
  }
  return save_account_endpoints(store, account);
}

Result<CutoverSummary> cutover(MailStore& store, KvStore& kv) {
  CutoverSummary summary;
  auto values = TRY(collect_legacy_values(kv));
  std::vector<LegacyAccount> accounts;
  std::unordered_set<std::string> seen;
  for (const auto& value : values) {
    auto read = read_legacy_account(value);
    if (auto* reason = std::get_if<std::string>(&read)) {
      summary.skipped.push_back(std::move(*reason));
      continue;
    }
    auto& legacy = std::get<LegacyAccount>(read);
    // The first occurrence of an id wins.
    if (!seen.insert(legacy.account.id).second) continue;
    accounts.push_back(std::move(legacy));
  }
  for (const auto& legacy : accounts) {
    TRY(write_legacy_account(store, legacy));
    ++summary.accounts_written;
  }
  // Old data goes only after every account has been written, since a failed write returns from the
  // loop above.
  summary.tables_dropped = TRY(drop_legacy_mail_tables(kv));
  TRY(remove_local_store_value(kv, kLegacyNamespace, kLegacyAccountsKey));
  TRY(kv_put(store, kv_keys::kLegacyMigration, "1"));
  return summary;
}

}  // namespace

std::optional<CutoverSummary> run_legacy_cutover(MailStore& store, KvStore& kv_store) {
  auto marker = kv_get(store, kv_keys::kLegacyMigration);
  if (!marker) {
    log_line("mail", "legacy cutover failed (retried next start): " + marker.error().text());
    return std::nullopt;
  }
  // Any stored value counts as done; the "1" itself is not compared.
  if (*marker) return std::nullopt;
  auto summary = cutover(store, kv_store);
  if (!summary) {
    log_line("mail", "legacy cutover failed (retried next start): " + summary.error());
    return std::nullopt;
  }
  // Gives "[]" when nothing was skipped, so the log line keeps its form.
  std::string reasons = "[";
  for (std::size_t i = 0; i < summary->skipped.size(); ++i) {
    if (i) reasons += ", ";
    reasons += debug_quoted(summary->skipped[i]);
  }
  reasons += "]";
  log_line("mail", "legacy cutover: " + std::to_string(summary->accounts_written) + " accounts, " +
                       std::to_string(summary->tables_dropped) + " tables dropped, skipped " + reasons);
  return std::move(*summary);
}

}  // namespace tevra
