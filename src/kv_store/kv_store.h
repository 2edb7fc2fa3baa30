#pragma once
// The installation-wide key-value store: one SQLite file of named tables that map text keys to
// JSON text. Reads run without the program's lock; writes take the write lock and run in one
// transaction each. An exclusive advisory lock keeps a second running instance out.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

struct sqlite3;

namespace tevra {

// The tables created at every open, in order.
inline constexpr std::array<std::string_view, 26> kKvTables = {
    "notes_meta",       "notes_nodes",       "notes_doc_state",       "notes_outbox",     "notes_oplog",
    "buckets",          "tasks",             "tags",                  "tag_links",        "workspaces",
    "workspace_membership", "workspace_acl", "workspace_invites",     "workspace_notifications",
    "device_identity",  "migration_markers", "op_idempotency",        "device_seq",       "audit_log",
    "sync_cloud_outbox", "sync_pull_cursor", "tt_entries",            "tt_categories",    "tt_rules",
    "tt_projects",      "tt_focus"};

// Tables of the old mail store, only ever deleted.
inline constexpr std::array<std::string_view, 10> kLegacyMailTables = {
    "email_accounts_v2", "email_folder_state", "email_envelopes", "email_envelope_order", "email_bodies",
    "email_body_lru",    "email_body_text",    "email_flag_outbox", "email_op_outbox",    "email_ui_state"};

// The store file's name in the data root.
inline constexpr std::string_view kKvStoreFileName = "tevra_desktop.sqlite";

enum class AccessLevel { None, View, Edit, Admin };

class KvStore {
 public:
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // For tests: make every later write fail with the poisoned-lock answer.
  void poison_write_lock_for_test() { poisoned_ = true; }

 private:
  friend Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path);
  friend struct KvStoreAccess;
  KvStore() = default;

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  int lock_fd_ = -1;
  std::mutex write_mutex_;
  std::mutex read_mutex_;  // one connection: reads are serialised with each other but not with the write lock
  bool poisoned_ = false;
};

// Opens (creating when missing) the store at `path`, with recovery: an unreadable file is moved
// aside to "<name>.corrupt.<%Y%m%d%H%M%S>" and a fresh store created. A store held by another
// running instance is not moved aside: the open fails.
[[nodiscard]] Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path);

[[nodiscard]] Result<std::optional<Json>> kv_store_read_json(KvStore& store, std::string_view table,
                                                             std::string_view key);
// The stored text as it is, JSON or not; nullopt when the key is absent. Only the store's own
// failures are errors.
[[nodiscard]] Result<std::optional<std::string>> kv_store_read_text(KvStore& store, std::string_view table,
                                                                    std::string_view key);
[[nodiscard]] Status kv_store_write_json(KvStore& store, std::string_view table, std::string_view key,
                                         const Json& value);
// Whether the key is present, whatever its value holds.
[[nodiscard]] Result<bool> kv_store_has_key(KvStore& store, std::string_view table, std::string_view key);
// Stores `text` as it is (not as a JSON string).
[[nodiscard]] Status kv_store_write_text(KvStore& store, std::string_view table, std::string_view key,
                                         std::string_view text);
[[nodiscard]] Status kv_store_remove_key(KvStore& store, std::string_view table, std::string_view key);
// Every (key, value) of a table, in key order; values that are not JSON are skipped with their key
// listed in `unreadable` when given.
[[nodiscard]] Result<std::vector<std::pair<std::string, Json>>> kv_store_list(
    KvStore& store, std::string_view table, std::vector<std::string>* unreadable = nullptr);
// Hands every (key, value text) of a table to `visit` in key order, under the store's read lock, and
// stops at the first failure `visit` answers. Nothing of the table is kept between rows.
[[nodiscard]] Status kv_store_visit_text(KvStore& store, std::string_view table,
                                         const std::function<Status(std::string_view key, std::string_view value)>& visit);
// Several writes and removes in one transaction (nullopt value = remove).
[[nodiscard]] Status kv_store_write_batch(KvStore& store,
                                          const std::vector<std::tuple<std::string, std::string, std::optional<Json>>>& ops);

[[nodiscard]] std::string local_store_key(std::string_view ns, std::string_view key);
[[nodiscard]] Result<std::optional<Json>> read_local_store_value(KvStore& store, std::string_view ns,
                                                                 std::string_view key);
[[nodiscard]] Status remove_local_store_value(KvStore& store, std::string_view ns, std::string_view key);

// The number of legacy mail tables that existed and were deleted.
[[nodiscard]] Result<int> drop_legacy_mail_tables(KvStore& store);

[[nodiscard]] AccessLevel parse_access_level(std::string_view text);

}  // namespace tevra
