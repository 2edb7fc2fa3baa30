#pragma once
// A thin RAII layer over the SQLite C API: connections with a small prepared
// statement cache, statements with typed binding and checked column reads, and
// transactions that roll back unless committed. Errors are values.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tevra::sqlite {

// An engine error: its (extended) result code and its own text.
struct Error {
  int code = 0;
  std::string message;
  // The system's error number behind a failed read or write (ENOSPC, say); 0 when none is known.
  int system_errno = 0;
};

// Words for a system error number that read the same in every locale for the two that mean
// "no room" (ENOSPC, EDQUOT), so code that sorts failures by their text finds them.
[[nodiscard]] std::string system_error_words(int number);

template <class T>
using DbResult = std::expected<T, Error>;

// The error a single-row read gives when the statement yields no row.
[[nodiscard]] Error no_rows_error();

// Column types as the engine reports them.
enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Connection;

// A prepared statement. Parameters are numbered from 1, columns from 0. A
// statement taken from a connection's cache goes back to it (reset, bindings
// cleared) when destroyed; it must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  // Any integer that fits a signed 64-bit value; unsigned 64-bit values are
  // left out on purpose (they could wrap), the caller converts them.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::int64_t> &&
             (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)))
  Statement& bind(int index, I value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind_null(index);
  }
  // Binds the values to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] DbResult<bool> step();
  // Steps until done (for statements that change rows).
  [[nodiscard]] DbResult<void> run();
  // Resets for another run with the same bindings.
  void reset();

  // Unchecked column access (for values the query guarantees).
  [[nodiscard]] ColumnType type(int col) const;
  [[nodiscard]] bool is_null(int col) const { return type(col) == ColumnType::Null; }
  [[nodiscard]] std::int64_t int64(int col) const;
  [[nodiscard]] double real(int col) const;
  [[nodiscard]] std::string text(int col) const;
  [[nodiscard]] std::optional<std::int64_t> opt_int64(int col) const;
  [[nodiscard]] std::optional<std::string> opt_text(int col) const;
  [[nodiscard]] std::string blob(int col) const;

  // Checked reads: a value of another type is the column-type error naming
  // the column ("Invalid column type Null at index: 2, name: subject").
  [[nodiscard]] DbResult<std::int64_t> get_int64(int col) const;
  [[nodiscard]] DbResult<std::string> get_text(int col) const;
  [[nodiscard]] DbResult<std::optional<std::int64_t>> get_opt_int64(int col) const;
  [[nodiscard]] DbResult<std::optional<std::string>> get_opt_text(int col) const;
  [[nodiscard]] Error column_type_error(int col) const;
  // The conversion error of a column whose text could not be read as the value.
  [[nodiscard]] Error conversion_error(int col, std::string_view cause) const;

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }
  [[nodiscard]] std::string sql() const;

 private:
  friend class Connection;
  struct Cache;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<Cache> cache, std::string key);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<Cache> cache_;  // set when the statement returns to a cache
  std::string key_;
  int bind_error_ = 0;            // first failed bind, reported by step()
  int bind_error_index_ = 0;
};

enum class OpenMode { ReadWrite, ReadOnly };

// One database connection. Not thread-safe: its owner guards it with a mutex.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the file (created in read-write mode), extended result codes on,
  // URI names allowed, no engine-level mutex, 5000 ms busy wait; the log is
  // written through the gathering layer of wal_buffer_vfs.h.
  [[nodiscard]] static DbResult<Connection> open(const std::filesystem::path& file, OpenMode mode,
                                                 std::size_t cache_capacity = 16);

  // Runs a batch of statements separated by semicolons.
  [[nodiscard]] DbResult<void> exec(std::string_view sql);
  // Prepares a statement that is finalized when dropped.
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // Prepares through the statement cache, keyed by the full text.
  [[nodiscard]] DbResult<Statement> cached(std::string_view sql);

  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] int changes() const;
  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return db_; }
  [[nodiscard]] Error last_error(int code) const;

  // Single-value helpers over cached statements.
  [[nodiscard]] DbResult<std::int64_t> query_int64(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<Statement::Cache> cache_;
};

// A transaction opened with "BEGIN DEFERRED"; rolled back when dropped uncommitted.
class Transaction {
 public:
  [[nodiscard]] static DbResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] DbResult<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace tevra::sqlite
