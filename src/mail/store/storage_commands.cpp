/*
 * Answers the storage commands against SQLite: reads usage per account, stores the disk cap, and
 * removes downloaded attachment contents and message bodies. Each host form finds the running
 * store and passes on to the store form, which does the work through the helpers in the unnamed
 * namespace. Statistics use a reader connection, while cap and body changes take the writer
 * connection for the length of one helper. The to_json overloads turn the answers into JSON with a
 * fixed key order.
 */
#include "mail/store/storage_commands.h"

#include <nlohmann/json.hpp>

#include "mail/store/eviction.h"
#include "mail/store/fts_index.h"
#include "util/ids.h"

namespace tevra {

using nlohmann::ordered_json;

ordered_json to_json(const StorageStats& s) {
  ordered_json j = ordered_json::object();
  j["accountId"] = s.account_id;
  j["mailBytes"] = s.mail_bytes;
  j["attachmentBytes"] = s.attachment_bytes;
  j["messageCount"] = s.message_count;
  j["diskCapBytes"] = s.disk_cap_bytes;
  return j;
}

ordered_json to_json(const StorageStatsList& list) {
  ordered_json j = ordered_json::array();
  for (const auto& s : list.accounts) j.push_back(to_json(s));
  return j;
}

ordered_json to_json(const NullAnswer&) { return nullptr; }
ordered_json to_json(const CountAnswer& c) { return c.count; }

namespace {

StoreResult<StorageStatsList> read_stats(MailStore& store) {
  StorageStatsList out;
  auto r = store.read();
  // The sums are subqueries per account, since joining bodies and attachments in one query would
  // count a body once per attachment; COALESCE gives 0 for an account without rows.
  auto st = TRY(r->cached(
      "SELECT a.id, a.disk_cap_bytes,\n"
      "(SELECT COALESCE(SUM(b.bytes), 0) FROM bodies b JOIN messages m ON m.id = b.message_id WHERE m.account_id = a.id),\n"
      "(SELECT COALESCE(SUM(t.stored_bytes), 0) FROM attachments t JOIN messages m ON m.id = t.message_id WHERE m.account_id = a.id),\n"
      "(SELECT COUNT(*) FROM messages m WHERE m.account_id = a.id)\n"
      "FROM accounts a ORDER BY a.id"));
  while (TRY(st.step())) {
    // Values follow the member order of StorageStats, not of the query: the cap is column 1 but
    // the last member.
    out.accounts.push_back({st.text(0), st.int64(2), st.int64(3), st.int64(4), st.int64(1)});
  }
  return out;
}

StoreResult<std::int64_t> clear_bodies(MailStore& store, std::string_view account_id) {
  auto w = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*w));
  std::vector<std::int64_t> ids;
  {
    // UNION drops duplicates, so a message that has a body row and is also marked evicted is reset
    // and counted once. The ids are gathered in full first, so the loop below does not change
    // tables this query is still reading.
    auto st = TRY(w->cached(
        "SELECT b.message_id FROM bodies b JOIN messages m ON m.id = b.message_id\n"
        "WHERE m.account_id = ?1\n"
        "UNION SELECT id FROM messages WHERE account_id = ?1 AND body_state = 'evicted'"));
    st.bind(1, account_id);
    while (TRY(st.step())) ids.push_back(st.int64(0));
  }
  for (std::int64_t id : ids) {
    auto del = TRY(w->cached("DELETE FROM bodies WHERE message_id = ?1"));
    del.bind(1, id);
    TRY(del.run());
    auto up = TRY(w->cached("UPDATE messages SET body_state = 'none' WHERE id = ?1"));
    up.bind(1, id);
    TRY(up.run());
    TRY(index_message(*w, id, std::nullopt));
  }
  // All bodies, states and index entries change in this one commit; a failing step returns before
  // it.
  TRY(tx.commit());
  return static_cast<std::int64_t>(ids.size());
}

StoreResult<void> write_cap(MailStore& store, std::string_view account_id, std::int64_t bytes) {
  auto w = store.write();
  auto st = TRY(w->cached("UPDATE accounts SET disk_cap_bytes = ?2 WHERE id = ?1"));
  st.bind_all(account_id, bytes);
  TRY(st.run());
  return {};
}

}  // namespace

Result<StorageStatsList> mail_storage_stats(MailStore& store) { return TRY(read_stats(store)); }

Result<StorageStatsList> mail_storage_stats(MailHostState& host) {
  auto store = TRY(running_mail_store(host));
  return mail_storage_stats(*store);
}

Result<NullAnswer> mail_set_disk_cap(MailStore& store, const DiskCapIn& input) {
  TRY(check_id_len(input.account_id));
  if (input.bytes < kMinDiskCapBytes) return fail("disk_cap_too_small");
  // enforce_disk_cap gets no cap as an argument, so the new one has to be stored before it runs.
  TRY(write_cap(store, input.account_id, input.bytes));
  TRY(enforce_disk_cap(store, input.account_id));
  return NullAnswer{};
}

Result<NullAnswer> mail_set_disk_cap(MailHostState& host, const DiskCapIn& input) {
  auto store = TRY(running_mail_store(host));
  return mail_set_disk_cap(*store, input);
}

Result<CountAnswer> mail_clear_attachments(MailStore& store, std::string_view account_id) {
  TRY(check_id_len(account_id));
  return CountAnswer{TRY(release_all_attachment_blobs(store, account_id))};
}

Result<CountAnswer> mail_clear_attachments(MailHostState& host, std::string_view account_id) {
  // Checked here too, so a bad id is reported as such even when no store is running.
  TRY(check_id_len(account_id));
  auto store = TRY(running_mail_store(host));
  return mail_clear_attachments(*store, account_id);
}

Result<CountAnswer> mail_clear_downloaded(MailStore& store, std::string_view account_id) {
  TRY(check_id_len(account_id));
  // The count of released attachments is dropped: the answer counts messages only.
  TRY(release_all_attachment_blobs(store, account_id));
  return CountAnswer{TRY(clear_bodies(store, account_id))};
}

Result<CountAnswer> mail_clear_downloaded(MailHostState& host, std::string_view account_id) {
  TRY(check_id_len(account_id));
  auto store = TRY(running_mail_store(host));
  return mail_clear_downloaded(*store, account_id);
}

}  // namespace tevra
