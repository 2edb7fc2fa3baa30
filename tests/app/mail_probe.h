#pragma once
// Reading the running program's mail database from a test, and waiting on it.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tevra::test {

inline std::string raw_message(const std::string& id, const std::string& subject, const std::string& body) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// One number from the user's mail database, read beside the running program; -1 when unreadable.
inline std::int64_t db_count(const std::filesystem::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return -1;
  }
  sqlite3_busy_timeout(conn, 2000);
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return n;
}

inline std::string db_text(const std::filesystem::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      if (auto p = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(p);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// Polls every 100 ms; the bound is generous on purpose (a loaded machine is slow).
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace tevra::test
