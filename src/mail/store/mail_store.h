#pragma once
// The user's mail database "mail.db": a writer and a read-only reader
// connection, each behind its own mutex.
#include <filesystem>
#include <memory>
#include <string_view>

#include "mail/store/error.h"
#include "mail/store/sqlite/sqlite.h"
#include "util/guarded.h"

namespace tevra {

inline constexpr std::string_view kMailDbFileName = "mail.db";

struct MailStore {
  std::filesystem::path folder;          // the user's mail folder
  Guarded<sqlite::Connection> writer;    // every change goes through it
  Guarded<sqlite::Connection> reader;    // read-only, sees committed data

  // The connections are used even when a former holder failed inside: one
  // failed task must not lock the user's store for all others. Never hold both.
  [[nodiscard]] Guarded<sqlite::Connection>::Lock write() { return writer.lock_ignoring_poison(); }
  [[nodiscard]] Guarded<sqlite::Connection>::Lock read() { return reader.lock_ignoring_poison(); }
};

using MailStoreHandle = std::shared_ptr<MailStore>;

// Creates the folder (0700) if needed, opens both connections and brings the
// schema to the current version.
[[nodiscard]] StoreResult<MailStoreHandle> open_mail_store(const std::filesystem::path& folder);

// WAL, synchronous NORMAL, foreign keys, in-memory temp store, ~16 MB page cache,
// 5000 ms busy wait; the first failure ends with its error.
[[nodiscard]] StoreResult<void> apply_mail_db_pragmas(sqlite::Connection& conn);

// <data root>/mail/<user id>; the id must be non-empty ASCII letters, digits, "-" or "_".
[[nodiscard]] StoreResult<std::filesystem::path> user_mail_dir(const std::filesystem::path& data_root,
                                                               std::string_view user_id);

}  // namespace tevra
