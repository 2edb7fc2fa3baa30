/*
 * Runs command bodies over a real key-value store without the real application. The constructor
 * opens the store and registers the state, and `call` spawns a body on the task runtime and blocks
 * the test's thread for the answer. put_raw and drop_table go around the store with an SQLite
 * connection of their own, to leave it in conditions its own interface might not produce.
 */
#include "support/test_app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>

#include <future>
#include <stdexcept>

namespace tevra::test {

TestApp::TestApp() : runtime_(std::make_unique<Runtime>(2, 2)), state_(std::make_shared<AppState>()) {
  auto store = open_kv_store(dir_.path() / std::string(kKvStoreFileName));
  if (!store) throw std::runtime_error("test store: " + store.error());
  state_->kv_store = *store;
  state_->data_root = dir_.path();
  states_.manage<AppState>(state_);
}

// Members are destroyed in reverse order, state_ and states_ before runtime_, so the runtime is
// stopped first; a body still running could otherwise reach state that is gone.
TestApp::~TestApp() { runtime_->stop(); }

void TestApp::put_raw(const std::string& table, const std::string& key, const std::string& text) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("put_raw: cannot open the store");
  }
  // Waits up to 5 seconds for a lock held by the store's own connection instead of failing at
  // once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "INSERT OR REPLACE INTO \"kv_" + table + "\" (key, value) VALUES (?1, ?2)";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  // The code is kept so that the statement and the connection are released before the throw. A
  // failed prepare leaves `st` null, and stepping null gives SQLITE_MISUSE, so a missing table is
  // reported below as well.
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error("put_raw: write failed");
}

void TestApp::drop_table(const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("drop_table: cannot open the store");
  }
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "DROP TABLE \"kv_" + table + "\"";
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("drop_table: drop failed");
}

void TestApp::sign_in(const std::string& user_id) {
  auto lock = state_->session.lock_ignoring_poison();
  AuthSession s;
  s.access_token = "test-token";
  s.user.id = user_id;
  *lock = s;
}

void TestApp::sign_out() {
  auto lock = state_->session.lock_ignoring_poison();
  lock->reset();
}

ipc::Invocation TestApp::invocation(const std::string& command, Json args) {
  return ipc::Invocation(command, std::move(args), this, ipc::Caller{"tevra://localhost", "main"});
}

Result<Json> TestApp::call(const Body& body, const std::string& command, Json args, std::chrono::milliseconds timeout) {
  auto future = boost::asio::co_spawn(runtime_->tasks(), body(invocation(command, std::move(args))),
                                      boost::asio::use_future);
  // A timeout does not cancel the body, which goes on running on the runtime; `get` below rethrows
  // an exception that escaped from it.
  if (future.wait_for(timeout) != std::future_status::ready) return fail("test: the command did not answer in time");
  return future.get();
}

}  // namespace tevra::test
