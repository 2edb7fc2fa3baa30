/*
 * Turns SQLite's C calls into owning C++ objects whose failures come back as values.
 * Connection::open() makes the handle and a cache that it shares with its statements; cached()
 * takes an idle statement out of that cache or compiles a new one, and Statement::release() hands
 * it back, so a statement in use is never in the cache. A failed bind is held until step(), which
 * reports it instead of running. Columns are read after step() returns true and before the next
 * step or reset. Transaction keeps a pointer to its Connection, so that object must neither move
 * nor die before the transaction ends.
 */
#include "mail/store/sqlite/sqlite.h"

#include "mail/store/sqlite/wal_buffer_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "util/text_case.h"

namespace tevra::sqlite {

namespace {

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Unknown";
}

// unicode_lower(text): the full Unicode lower-case mapping, where the built-in lower() maps ASCII
// only. NULL stays NULL; ASCII text takes a short path.
void unicode_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The byte count is asked for after sqlite3_value_text(), since that call may convert the value
  // and so change its length.
  const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  std::string out;
  // The cast matters where char is signed: the byte 0xC3 would be -61 there, pass the test and
  // send non-ASCII text down the ASCII path.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    out = to_lower_unicode(text);
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The engine's error for `rc` on `db`. For a failed read or write it keeps the system's error
// number, and a disk I/O error says it: "disk I/O error" alone can't tell a full disk from a
// failing one.
Error engine_error(sqlite3* db, int rc, std::string message) {
  Error e{rc, std::move(message)};
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = rc & 0xff;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_FULL)) e.system_errno = sqlite3_system_errno(db);
  if (primary == SQLITE_IOERR && e.system_errno != 0) e.message += " (" + system_error_words(e.system_errno) + ")";
  return e;
}

}  // namespace

std::string system_error_words(int number) {
  if (number == ENOSPC) return "No space left on device";
  if (number == EDQUOT) return "Disk quota exceeded";
  return std::error_code(number, std::generic_category()).message();
}

// Carries SQLITE_DONE, which step() never returns as an error, so a caller can tell an empty
// result from an engine failure by its code.
Error no_rows_error() { return Error{SQLITE_DONE, "Query returned no rows"}; }

// Idle prepared statements of one connection, most recently used last.
struct Statement::Cache {
  sqlite3* db = nullptr;
  std::size_t capacity = 16;
  std::vector<std::pair<std::string, sqlite3_stmt*>> idle;

  // Takes ownership of stmt. With no database, as after close(), or with a capacity of 0, it is
  // finalized at once instead of kept.
  void put(std::string key, sqlite3_stmt* stmt) {
    if (db == nullptr || capacity == 0) {
      sqlite3_finalize(stmt);
      return;
    }
    // Reset ends the run, so an idle statement holds no read open, and clearing the bindings keeps
    // one user's values from reaching the next. Reset's result only repeats an error from the last
    // step, so it is not looked at.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle.emplace_back(std::move(key), stmt);
    // The front is the one returned longest ago: with a capacity of 16, the 17th idle statement
    // pushes it out.
    while (idle.size() > capacity) {
      sqlite3_finalize(idle.front().second);
      idle.erase(idle.begin());
    }
  }
  // Searches from the most recently returned end and gives ownership to the caller. One key may be
  // present several times, when statements with the same text were in use together; one of them is
  // taken per call.
  sqlite3_stmt* take(std::string_view key) {
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->first == key) {
        sqlite3_stmt* s = it->second;
        // erase() needs a forward iterator, and a reverse iterator's base() lies one past its
        // element. For the last of three entries base() is end(), while next(it).base() is index
        // 2, the entry itself.
        idle.erase(std::next(it).base());
        return s;
      }
    }
    return nullptr;
  }
  void close() {
    for (auto& [k, s] : idle) sqlite3_finalize(s);
    idle.clear();
    db = nullptr;
  }
};

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<Cache> cache, std::string key)
    : stmt_(stmt), cache_(std::move(cache)), key_(std::move(key)) {}

// The source is left with a null stmt_, so its destructor does nothing and the handle has one
// owner. A pending bind error moves along and is still reported by step().
Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      cache_(std::move(o.cache_)),
      key_(std::move(o.key_)),
      bind_error_(o.bind_error_),
      bind_error_index_(o.bind_error_index_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this test a self-move would release the statement and then carry on with a null
  // handle.
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
    key_ = std::move(o.key_);
    bind_error_ = o.bind_error_;
    bind_error_index_ = o.bind_error_index_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Gives the handle up once: to the cache if the statement came from one, otherwise to finalize.
// Clearing stmt_ makes a second call harmless.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_) {
    cache_->put(std::move(key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

// Keeps the first failure only, so chained binds report the parameter that went wrong first. With
// two parameters in the SQL, binding ?3 and then ?4 leaves index 3. The macro reads `index` from
// the function it is used in.
#define TEVRA_BIND(call)                                          \
  do {                                                            \
    int rc_ = (call);                                             \
    if (rc_ != SQLITE_OK && bind_error_ == 0) {                   \
      bind_error_ = rc_;                                          \
      bind_error_index_ = index;                                  \
    }                                                             \
  } while (0)

Statement& Statement::bind(int index, std::int64_t value) {
  TEVRA_BIND(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  TEVRA_BIND(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call. A view
  // whose data() is null binds NULL, not an empty string.
  TEVRA_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  TEVRA_BIND(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind_null(int index) {
  TEVRA_BIND(sqlite3_bind_null(stmt_, index));
  return *this;
}
#undef TEVRA_BIND

DbResult<bool> Statement::step() {
  // A statement with a failed bind is not run, as the parameter would be NULL or hold an older
  // value. reset() does not clear the error.
  if (bind_error_ != 0) {
    return std::unexpected(Error{bind_error_, std::string(sqlite3_errstr(bind_error_)) + " (parameter " +
                                                  std::to_string(bind_error_index_) + ")"});
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, because SQLite may overwrite its own text on a later
  // call.
  Error e = engine_error(sqlite3_db_handle(stmt_), rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Rows produced on the way, such as those of a RETURNING clause, are stepped over and lost.
DbResult<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

// The cast works because ColumnType has the same numbers as SQLite's type codes, 1 for INTEGER to
// 5 for NULL.
ColumnType Statement::type(int col) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, col)); }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // Asked for after the text, which may convert the value to UTF-8: the count then fits the
  // converted form. The length also keeps embedded NUL bytes. A NULL column gives an empty string.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::string Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

Error Statement::column_type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error{SQLITE_MISMATCH, std::string("Invalid column type ") + type_name(type(col)) +
                                    " at index: " + std::to_string(col) + ", name: " + (name ? name : "")};
}

Error Statement::conversion_error(int col, std::string_view cause) const {
  return Error{SQLITE_MISMATCH, std::string("Conversion error from type ") + type_name(type(col)) +
                                    " at index: " + std::to_string(col) + ", " + std::string(cause)};
}

DbResult<std::int64_t> Statement::get_int64(int col) const {
  // The type is checked before the value is read, because int64() converts without complaint: NULL
  // or the text "abc" would come out as 0. Reading first could also change the type reported.
  if (type(col) != ColumnType::Integer) return std::unexpected(column_type_error(col));
  return int64(col);
}
DbResult<std::string> Statement::get_text(int col) const {
  if (type(col) != ColumnType::Text) return std::unexpected(column_type_error(col));
  return text(col);
}
DbResult<std::optional<std::int64_t>> Statement::get_opt_int64(int col) const {
  auto t = type(col);
  if (t == ColumnType::Null) return std::optional<std::int64_t>{};
  if (t != ColumnType::Integer) return std::unexpected(column_type_error(col));
  return std::optional<std::int64_t>(int64(col));
}
DbResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  auto t = type(col);
  if (t == ColumnType::Null) return std::optional<std::string>{};
  if (t != ColumnType::Text) return std::unexpected(column_type_error(col));
  return std::optional<std::string>(text(col));
}

std::string Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? s : "";
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    this->~Connection();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // The cache goes first: its idle statements are finalized and its db is cleared, so put()
  // finalizes a statement that comes back later. That statement's shared pointer keeps the cache
  // itself alive.
  if (cache_) cache_->close();
  // close_v2 defers the close until statements still handed out are finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Connection> Connection::open(const std::filesystem::path& file, OpenMode mode,
                                      std::size_t cache_capacity) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= mode == OpenMode::ReadWrite ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  sqlite3* db = nullptr;
  // wal_buffer_vfs() returns null when its layer could not be registered, and SQLite then uses its
  // default one.
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, wal_buffer_vfs());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied first. Without a handle, only the code's general words are left.
    Error e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Functions belong to a single connection, so each open registers this one. The fixed count of
  // one argument is why unicode_lower() can read argv[0] unchecked.
  sqlite3_create_function_v2(db, "unicode_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             unicode_lower, nullptr, nullptr, nullptr);
  Connection c;
  c.db_ = db;
  c.cache_ = std::make_shared<Statement::Cache>();
  c.cache_->db = db;
  c.cache_->capacity = cache_capacity;
  return c;
}

Error Connection::last_error(int code) const {
  return db_ ? engine_error(db_, code, sqlite3_errmsg(db_)) : Error{code, sqlite3_errstr(code)};
}

DbResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec() needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  // Stops at the first failing statement; those before it in the batch have already run and stay
  // in effect unless a surrounding transaction is rolled back.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = engine_error(db_, rc, msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is asked for, so only the first statement of the text is compiled: "A; B" runs
  // A alone. Text with just blanks or comments succeeds with a null statement, caught below.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, nullptr, {});
}

// The connection must be open, since cache_ is first set by open(). Two live statements with the
// same text get separate handles, so stepping one does not disturb the other.
DbResult<Statement> Connection::cached(std::string_view sql) {
  if (sqlite3_stmt* s = cache_->take(sql)) return Statement(s, cache_, std::string(sql));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, cache_, std::string(sql));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

DbResult<std::int64_t> Connection::query_int64(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_rows_error());
  // The read is unchecked: max() over an empty table yields one row holding NULL, which comes out
  // as 0, whereas no row at all is an error.
  return st->int64(0);
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no lock until the first read or write, so a busy database shows up there and
  // not here. SQLite does not nest BEGIN, so this fails inside an open transaction.
  auto r = conn.exec("BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "transaction already finished"});
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT, on a busy database for one, can leave the transaction open, so it is ended
    // here. The caller still gets the COMMIT's own error, already held in r.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // Some errors, a full disk among them, can make SQLite roll back by itself. Autocommit is then
  // on again, and a ROLLBACK would fail with no transaction to end.
  if (!sqlite3_get_autocommit(conn_->handle())) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace tevra::sqlite
