#pragma once
// Reading the running program's mail database and the Dovecot peer from a test, beside the program.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/dovecot.h"

namespace tevra::test {

// The first column of the first row, as text ("" when there is none or the database is busy).
inline std::string db_text(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      if (auto p = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(p);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline std::string raw_mail(const std::string& id, const std::string& from = "bob@example.test",
                            const std::string& subject = "Hello") {
  return "From: <" + from + ">\r\nTo: alice@example.test\r\nSubject: " + subject + " " + id +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nBody of " + id + "\r\n";
}

// Where the server holds the message and with which flags: "INBOX()", "Archive(\Seen)", several joined
// by " " in doveadm's order; "" when it is nowhere.
inline std::string on_server(peers::Dovecot& dv, const std::string& message_id) {
  auto out = dv.doveadm({"-f", "tab", "fetch", "-u", dv.user, "mailbox flags", "mailbox", "*", "header",
                         "Message-ID", "<" + message_id + ">"});
  if (!out) return "error: " + out.error();
  std::string result;
  std::size_t start = out->find('\n');  // the header line
  while (start != std::string::npos && start + 1 < out->size()) {
    const std::size_t end = out->find('\n', start + 1);
    const std::string line = out->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    std::string flags = tab == std::string::npos ? "" : line.substr(tab + 1);
    // Only the flags the program sets; Dovecot adds \Recent to fresh mail.
    std::string kept;
    for (const char* f : {"\\Seen", "\\Flagged", "\\Deleted"})
      if (flags.find(f) != std::string::npos) kept += kept.empty() ? f : std::string(" ") + f;
    if (!result.empty()) result += ' ';
    result += line.substr(0, tab) + "(" + kept + ")";
  }
  return result;
}

inline std::string raw_message(const std::string& id, const std::string& subject, const std::string& body) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// One number from the database; -1 when unreadable.
inline std::int64_t db_count(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return -1;
  }
  sqlite3_busy_timeout(conn, 2000);
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return n;
}

}  // namespace tevra::test
