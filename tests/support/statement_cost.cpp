/*
 * Measures statements by SQLite's own counters. One path prepares a given statement, reads its
 * plan and steps it to the end; the other hooks the connection's profile trace and collects a run
 * for each statement that finishes, whoever prepared it.
 */
#include "support/statement_cost.h"

#include <sqlite3.h>

#include <stdexcept>
#include <variant>

namespace tevra::test {

namespace {

sqlite::Statement prepared(sqlite::Connection& conn, std::string_view sql, const std::vector<ops::SqlValue>& values) {
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error(st.error().message + ": " + std::string(sql));
  for (std::size_t i = 0; i < values.size(); ++i)
    std::visit([&](const auto& v) { st->bind(static_cast<int>(i + 1), v); }, values[i]);
  return std::move(*st);
}

bool next_row(sqlite::Statement& st) {
  auto row = st.step();
  if (!row) throw std::runtime_error(row.error().message);
  return *row;
}

}  // namespace

StatementCost statement_cost(sqlite::Connection& conn, std::string_view sql, const std::vector<ops::SqlValue>& values) {
  StatementCost cost;
  {
    // EXPLAIN QUERY PLAN describes the statement without running it; column 3 of its rows is the
    // detail text.
    auto plan = prepared(conn, "EXPLAIN QUERY PLAN " + std::string(sql), values);
    while (next_row(plan)) cost.plan += plan.text(3) + "\n";
  }
  auto st = prepared(conn, sql, values);
  while (next_row(st)) ++cost.rows;
  cost.steps = ::sqlite3_stmt_status(st.handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
  return cost;
}

// SQLite holds this raw `this` until the destructor removes the callback, so the log must stay at
// one address.
StatementLog::StatementLog(sqlite::Connection& conn) : db_(conn.handle()) {
  ::sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &StatementLog::on_trace, this);
}

StatementLog::~StatementLog() { ::sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

// Called as each run of a statement ends; its step count starts again for the next run.
int StatementLog::on_trace(unsigned, void* self, void* stmt, void*) {
  auto* st = static_cast<sqlite3_stmt*>(stmt);
  static_cast<StatementLog*>(self)->runs_.push_back(
      {::sqlite3_sql(st), ::sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1)});
  return 0;
}

// On a tie the earlier run stays; an empty log gives an empty `sql` and 0 steps.
StatementLog::Run StatementLog::costliest() const {
  Run out;
  for (const auto& r : runs_)
    if (r.steps > out.steps) out = r;
  return out;
}

}  // namespace tevra::test
