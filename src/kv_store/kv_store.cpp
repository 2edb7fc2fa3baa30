/*
 * Stores text and JSON values by key in SQLite tables, holding an flock on the store file for as
 * long as it is open. Opening tries the existing file several times; one that stays broken, or
 * cannot take its tables, is moved aside and replaced by a fresh store, while one locked elsewhere
 * is left in place. Writes go through in_write_transaction, which takes the write mutex, then the
 * read mutex, around a single transaction. Reads take just the read mutex, because they share the
 * one connection with the writers. The JSON functions are layers over the same text rows.
 */
#include "kv_store/kv_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "util/json_read.h"
#include "util/log.h"

namespace tevra {

// Gives the free functions below a way to the store's members. The handles come back by reference,
// so that open_file and close_store can replace them.
struct KvStoreAccess {
  static sqlite3*& db(KvStore& s) { return s.db_; }
  static int& lock_fd(KvStore& s) { return s.lock_fd_; }
  static std::mutex& write_mutex(KvStore& s) { return s.write_mutex_; }
  static std::mutex& read_mutex(KvStore& s) { return s.read_mutex_; }
  static bool poisoned(KvStore& s) { return s.poisoned_; }
  static std::filesystem::path& path(KvStore& s) { return s.path_; }
  static std::shared_ptr<KvStore> make() { return std::shared_ptr<KvStore>(new KvStore()); }
};

namespace {

using A = KvStoreAccess;

// Table names come from the program, never from outside input; still, only plain names are used in SQL.
bool valid_table_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // No quote can pass this test, which is why sql_table can quote a name without escaping it. A
    // leading digit is fine, since the SQL name begins with "kv_".
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// For example, notes_meta becomes "kv_notes_meta" in double quotes. A name handed in by a caller
// must pass valid_table_name first.
std::string sql_table(std::string_view name) { return "\"kv_" + std::string(name) + "\""; }

// Owns one prepared statement for a single run: check ok(), bind, then step. Nothing resets it, so
// another run needs another Stmt. It must be destroyed before the connection is closed for the
// close to take effect at once.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(stmt_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return stmt_; }
  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary string may be
    // bound, as table_exists does. Parameter numbers start at 1, column numbers at 0.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  // Valid until the next step.
  std::string_view column_view(int i) {
    // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
    // that same UTF-8 form. Using the length keeps any zero bytes inside the value.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string_view();
  }
  // Makes a copy that outlives the statement, for results returned to a caller.
  std::string column_text(int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// SQLite keeps the message of the latest call on the connection, so it has to be copied out before
// another call replaces it.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Runs one or more statements separated by semicolons and stops at the first that fails. The
// message SQLite allocates is copied before it is freed.
Status exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : db_error(db);
    sqlite3_free(err);
    return fail(message);
  }
  return {};
}

// Takes the name without its "kv_" prefix and adds it here, as sql_table does for SQL text. The
// name is bound as a value, so it carries no quotes.
bool table_exists(sqlite3* db, std::string_view table) {
  Stmt s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!s.ok()) return false;
  s.bind(1, "kv_" + std::string(table));
  return s.step() == SQLITE_ROW;
}

// The store's name, ".corrupt." and the UTC time; a recovery in the same
// second as an earlier one adds ".1", ".2", ... so no backup is overwritten.
std::string backup_path_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // A path ending in a slash has an empty file name.
  if (name.empty()) name = std::string(kKvStoreFileName);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fourteen digits and the terminating zero take 15 bytes.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string base = (path.parent_path() / (name + ".corrupt." + stamp)).string();
  // A name counts as taken unless the lookup clearly says it does not exist, so an error also
  // moves on to the next number. The link itself is examined, so a dangling link is taken too. The
  // "-wal" name is checked because move_aside puts the log there.
  auto taken = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found ||
           std::filesystem::symlink_status(p + "-wal", ec).type() != std::filesystem::file_type::not_found;
  };
  std::string candidate = base;
  for (int n = 1; taken(candidate) && n < 1000; ++n) candidate = base + "." + std::to_string(n);
  return candidate;
}

// The store file and its write-ahead log and shared-memory index go aside
// together: committed data may still be in the log, and a log left behind
// would be read into the fresh store. Failures are ignored.
void move_aside(const std::filesystem::path& path, const std::string& backup) {
  std::error_code ec;
  std::filesystem::rename(path, backup, ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    // The suffix follows the backup's name, which is where SQLite looks for the log when the
    // backup is opened.
    std::filesystem::rename(path.string() + suffix, backup + suffix, ec);
    // After a successful rename there is nothing left to remove; after a failed one this keeps the
    // old log away from the fresh store.
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

// Can be called repeatedly, and on a store that never opened. The connection closes before the
// lock descriptor, so that SQLite's final write-back of the log happens while other instances are
// still kept out.
void close_store(KvStore& s) {
  if (A::db(s)) sqlite3_close_v2(A::db(s));
  A::db(s) = nullptr;
  if (A::lock_fd(s) >= 0) ::close(A::lock_fd(s));
  A::lock_fd(s) = -1;
}

// Busy means the file lock was not obtained, and open_kv_store then leaves the file where it is.
// Broken is the result that lets it move the file aside.
enum class OpenFailure { None, Busy, Broken };

// Opens the file as a store and checks that it is one. `create` allows creating the file.
OpenFailure open_file(KvStore& s, const std::filesystem::path& path, bool create, std::string& error) {
  // Releases what an earlier attempt left. A lock still held through the old descriptor would
  // refuse the new one even within this process.
  close_store(s);
  // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
  // descriptor and keep the store locked after this process closes it. A new file is readable and
  // writable by its owner only.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return OpenFailure::Broken;
  }
  // Does not wait. Any failure to lock counts as Busy, so an uncertain case never leads to the
  // file being moved. The lock is taken before SQLite touches the file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "the store is in use by another running instance";
    ::close(fd);
    return OpenFailure::Busy;
  }
  // From here on close_store releases the descriptor, so the failure paths below need no close of
  // their own.
  A::lock_fd(s) = fd;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &A::db(s), flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails; it holds the message and
    // still has to be closed.
    error = db_error(A::db(s));
    close_store(s);
    return OpenFailure::Broken;
  }
  // Lets SQLite wait up to five seconds for a lock held by another connection before it reports
  // the database as busy.
  sqlite3_busy_timeout(A::db(s), 5000);
  // Reading the schema is what shows a file that is not a store.
  if (auto r = exec(A::db(s), "PRAGMA journal_mode=WAL; SELECT count(*) FROM sqlite_master;"); !r) {
    error = r.error();
    close_store(s);
    return OpenFailure::Broken;
  }
  return OpenFailure::None;
}

// Creates the fixed tables in one transaction, so a failure leaves none of them half done.
// Existing tables are kept, which makes this harmless on every opening. It takes no mutex:
// open_kv_store calls it before the store is shared.
Status create_tables(KvStore& s) {
  sqlite3* db = A::db(s);
  TRY(exec(db, "BEGIN IMMEDIATE"));
  for (auto table : kKvTables) {
    auto r = exec(db, "CREATE TABLE IF NOT EXISTS " + sql_table(table) +
                          " (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
    if (!r) {
      (void)exec(db, "ROLLBACK");
      return r;
    }
  }
  return exec(db, "COMMIT");
}

// Runs with both mutexes held and a transaction open. The text is stored as given, without a check
// that it is JSON.
Status put_text_locked(KvStore& s, std::string_view table, std::string_view key, std::string_view text) {
  if (!valid_table_name(table)) return fail("invalid table name");
  sqlite3* db = A::db(s);
  // The first write to a table creates it. This belongs to the surrounding transaction, so a
  // rollback takes the new table away again.
  TRY(exec(db, "CREATE TABLE IF NOT EXISTS " + sql_table(table) +
                   " (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID"));
  Stmt st(db, "INSERT OR REPLACE INTO " + sql_table(table) + " (key, value) VALUES (?1, ?2)");
  if (!st.ok()) return fail(db_error(db));
  st.bind(1, key);
  st.bind(2, text);
  if (st.step() != SQLITE_DONE) return fail(db_error(db));
  return {};
}

// An empty optional deletes the key, whereas a JSON null is a value and is stored. Both mutexes
// must be held.
Status write_locked(KvStore& s, std::string_view table, std::string_view key, const std::optional<Json>& value) {
  if (!valid_table_name(table)) return fail("invalid table name");
  sqlite3* db = A::db(s);
  if (value) {
    TRY(put_text_locked(s, table, key, json_text(*value)));
  } else {
    // Deleting from a table that does not exist succeeds and does not create it; deleting an
    // absent key succeeds too.
    if (!table_exists(db, table)) return {};
    Stmt st(db, "DELETE FROM " + sql_table(table) + " WHERE key = ?1");
    if (!st.ok()) return fail(db_error(db));
    st.bind(1, key);
    if (st.step() != SQLITE_DONE) return fail(db_error(db));
  }
  return {};
}

// Runs fn between BEGIN and COMMIT and rolls back when it returns an error. The mutexes are not
// recursive, so fn has to use the _locked helpers: calling one of the public kv_store functions on
// the same store would deadlock.
template <class Fn>
Status in_write_transaction(KvStore& s, Fn&& fn) {
  std::lock_guard write(A::write_mutex(s));
  if (A::poisoned(s)) return fail("poisoned lock: another task failed inside");
  // Readers use this same connection and would see its uncommitted rows, so they are shut out
  // until the transaction ends. The order is always write mutex first, then read mutex.
  std::lock_guard db_lock(A::read_mutex(s));
  sqlite3* db = A::db(s);
  // IMMEDIATE takes SQLite's write lock at the start, so a conflict with another writer shows
  // before fn has done any work.
  TRY(exec(db, "BEGIN IMMEDIATE"));
  auto r = fn();
  if (!r) {
    (void)exec(db, "ROLLBACK");
    return r;
  }
  // A commit can fail and leave the transaction open; without the rollback the next BEGIN on this
  // connection would fail.
  if (auto c = exec(db, "COMMIT"); !c) {
    (void)exec(db, "ROLLBACK");
    return c;
  }
  return {};
}

}  // namespace

KvStore::~KvStore() { close_store(*this); }

// Returns a store with its tables in place, or an error. Recovery can happen once for a file that
// will not open and once for tables that cannot be created; a failure after that is returned.
Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path) {
  auto store = A::make();
  A::path(*store) = path;
  std::string error;
  struct stat st{};
  // Creating is allowed only when the file cannot be found by stat. An existing file is opened
  // without it, so one that vanishes meanwhile is an error and not silently replaced.
  if (::stat(path.c_str(), &st) != 0) {
    if (open_file(*store, path, true, error) != OpenFailure::None) return fail("failed to create database");
  } else {
    OpenFailure last = OpenFailure::None;
    // Both Busy and Broken are retried, since either may pass. The waits grow from 50 to 300 ms,
    // 1050 ms in total if all six attempts fail, and the last attempt's result decides what
    // follows.
    for (int attempt = 1; attempt <= 6; ++attempt) {
      last = open_file(*store, path, false, error);
      if (last == OpenFailure::None) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    }
    if (last == OpenFailure::Busy) {
      // Another running instance holds the store: never move a live store aside.
      return fail("failed to open database: " + error);
    }
    if (last == OpenFailure::Broken) {
      const std::string backup = backup_path_for(path);
      // The line names the failed step only, not the engine error beneath it.
      log_line("kv_store", "Failed to open " + path.string() + " (failed to open database). Moving to " + backup +
                               " and recreating a fresh DB.");
      // The failed open_file has already closed its connection and lock, so nothing here still
      // holds the file being renamed.
      move_aside(path, backup);
      if (open_file(*store, path, true, error) != OpenFailure::None) {
        return fail("failed to create database after recovery");
      }
    }
  }
  if (auto r = create_tables(*store); !r) {
    const std::string backup = backup_path_for(path);
    log_line("kv_store", "Schema init failed for " + path.string() + " (" + r.error() + "). Moving to " + backup +
                             " and recreating a fresh DB.");
    // Closed first, so that its log is written back into the file it moves with.
    close_store(*store);
    move_aside(path, backup);
    if (open_file(*store, path, true, error) != OpenFailure::None) {
      return fail("failed to create database after schema recovery");
    }
    // The file is new at this point, so a second failure is not a matter of old contents and is
    // returned as it is.
    TRY(create_tables(*store));
  }
  return store;
}

// Three outcomes: an error for a missing table or engine failure, an empty optional for a missing
// key, and otherwise the stored text.
Result<std::optional<std::string>> kv_store_read_text(KvStore& s, std::string_view table, std::string_view key) {
  if (!valid_table_name(table)) return fail("invalid table name");
  std::lock_guard db_lock(A::read_mutex(s));
  sqlite3* db = A::db(s);
  if (!table_exists(db, table)) return fail("table '" + std::string(table) + "' does not exist");
  Stmt st(db, "SELECT value FROM " + sql_table(table) + " WHERE key = ?1");
  if (!st.ok()) return fail(db_error(db));
  st.bind(1, key);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return fail(db_error(db));
  // Copied out while the statement still exists; its own buffer goes when st is destroyed.
  return std::optional<std::string>(st.column_text(0));
}

Result<std::optional<Json>> kv_store_read_json(KvStore& s, std::string_view table, std::string_view key) {
  // The read mutex is released when this returns, so parsing does not hold up other users of the
  // store. Text that does not parse is an error, not an absent value.
  auto text = TRY(kv_store_read_text(s, table, key));
  if (!text) return std::optional<Json>{};
  return std::optional<Json>(TRY(parse_json(*text)));
}

// Looks for the row without reading its value, so a key whose text is not valid JSON still counts
// as present. A missing table is an error, not false.
Result<bool> kv_store_has_key(KvStore& s, std::string_view table, std::string_view key) {
  if (!valid_table_name(table)) return fail("invalid table name");
  std::lock_guard db_lock(A::read_mutex(s));
  sqlite3* db = A::db(s);
  if (!table_exists(db, table)) return fail("table '" + std::string(table) + "' does not exist");
  Stmt st(db, "SELECT 1 FROM " + sql_table(table) + " WHERE key = ?1");
  if (!st.ok()) return fail(db_error(db));
  st.bind(1, key);
  const int rc = st.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db));
}

Status kv_store_write_text(KvStore& s, std::string_view table, std::string_view key, std::string_view text) {
  return in_write_transaction(s, [&] { return put_text_locked(s, table, key, text); });
}

Status kv_store_write_json(KvStore& s, std::string_view table, std::string_view key, const Json& value) {
  return in_write_transaction(s, [&] { return write_locked(s, table, key, value); });
}

Status kv_store_remove_key(KvStore& s, std::string_view table, std::string_view key) {
  return in_write_transaction(s, [&] { return write_locked(s, table, key, std::nullopt); });
}

// Applies the operations in order as one unit, so a later one for the same key wins: a put
// followed by an empty value leaves the key absent. If one fails, none of them remains.
Status kv_store_write_batch(KvStore& s,
                            const std::vector<std::tuple<std::string, std::string, std::optional<Json>>>& ops) {
  return in_write_transaction(s, [&]() -> Status {
    // TRY returns from the lambda, not from the outer function, so the error reaches
    // in_write_transaction and triggers the rollback.
    for (const auto& [table, key, value] : ops) TRY(write_locked(s, table, key, value));
    return {};
  });
}

// Calls visit for each row while the read mutex is held, so visit must not use the same store. The
// views it receives point into SQLite's buffers and are good only during the call. An error from
// visit ends the walk and is returned.
Status kv_store_visit_text(KvStore& s, std::string_view table,
                           const std::function<Status(std::string_view key, std::string_view value)>& visit) {
  if (!valid_table_name(table)) return fail("invalid table name");
  std::lock_guard db_lock(A::read_mutex(s));
  sqlite3* db = A::db(s);
  if (!table_exists(db, table)) return fail("table '" + std::string(table) + "' does not exist");
  // Sorted by SQLite's default comparison, which is byte order.
  Stmt st(db, "SELECT key, value FROM " + sql_table(table) + " ORDER BY key");
  if (!st.ok()) return fail(db_error(db));
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) TRY(visit(st.column_view(0), st.column_view(1)));
  // The loop also ends on an engine error, so rows already visited do not mean the walk was
  // complete.
  if (rc != SQLITE_DONE) return fail(db_error(db));
  return {};
}

// A row whose text does not parse is left out without failing the list; its key is appended to
// unreadable when that is given. Earlier contents of unreadable are kept.
Result<std::vector<std::pair<std::string, Json>>> kv_store_list(KvStore& s, std::string_view table,
                                                               std::vector<std::string>* unreadable) {
  std::vector<std::pair<std::string, Json>> out;
  TRY(kv_store_visit_text(s, table, [&](std::string_view key, std::string_view text) -> Status {
    if (auto value = parse_json(text)) {
      out.emplace_back(std::string(key), std::move(*value));
    } else if (unreadable) {
      unreadable->emplace_back(key);
    }
    return {};
  }));
  return out;
}

// For example, "ui" and "theme" give "ui:theme". Nothing is escaped, so "a:b" with "c" and "a"
// with "b:c" name the same row.
std::string local_store_key(std::string_view ns, std::string_view key) {
  std::string out(ns);
  out += ':';
  out += key;
  return out;
}

// Local values share the notes_meta table, kept apart by the namespace prefix of their keys.
Result<std::optional<Json>> read_local_store_value(KvStore& s, std::string_view ns, std::string_view key) {
  return kv_store_read_json(s, "notes_meta", local_store_key(ns, key));
}

Status remove_local_store_value(KvStore& s, std::string_view ns, std::string_view key) {
  return kv_store_remove_key(s, "notes_meta", local_store_key(ns, key));
}

// Drops the tables together or not at all and returns how many there were; a repeated call finds
// none and returns 0. The count is returned only after the commit has succeeded.
Result<int> drop_legacy_mail_tables(KvStore& s) {
  int dropped = 0;
  TRY(in_write_transaction(s, [&]() -> Status {
    for (auto table : kLegacyMailTables) {
      if (!table_exists(A::db(s), table)) continue;
      TRY(exec(A::db(s), "DROP TABLE " + sql_table(table)));
      ++dropped;
    }
    return {};
  }));
  return dropped;
}

// Matches exact lower-case words. Anything else, such as "View" or an empty text, gives None, so
// an unknown level grants nothing.
AccessLevel parse_access_level(std::string_view text) {
  if (text == "view") return AccessLevel::View;
  if (text == "edit") return AccessLevel::Edit;
  if (text == "admin") return AccessLevel::Admin;
  return AccessLevel::None;
}

}  // namespace tevra
