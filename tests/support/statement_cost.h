#pragma once
// What one run of a statement costs, counted instead of timed: the plan SQLite
// chose and the virtual-machine steps the run took. The steps follow the rows
// the statement visits, so a test can show that a statement's cost does not
// grow with the store, on any machine and under any load.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/ops/op_records.h"
#include "mail/store/sqlite/sqlite.h"

namespace tevra::test {

struct StatementCost {
  std::string plan;        // the plan's detail lines, each ended by "\n"
  std::int64_t steps = 0;  // virtual-machine steps of one full run
  std::int64_t rows = 0;   // rows the run answered
};

// Runs `sql` once to its end with `values` bound to ?1, ?2, ... Failures throw (test code).
[[nodiscard]] StatementCost statement_cost(sqlite::Connection& conn, std::string_view sql,
                                           const std::vector<ops::SqlValue>& values);

// Every statement run on a connection while the log lives, with its steps: for
// what the program runs through its own statement cache. One log per
// connection at a time; the connection must outlive it.
class StatementLog {
 public:
  struct Run {
    std::string sql;
    std::int64_t steps = 0;
  };
  explicit StatementLog(sqlite::Connection& conn);
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  [[nodiscard]] const std::vector<Run>& runs() const { return runs_; }
  // The run that took the most steps.
  [[nodiscard]] Run costliest() const;

 private:
  static int on_trace(unsigned kind, void* self, void* stmt, void* unused);
  ::sqlite3* db_;
  std::vector<Run> runs_;
};

}  // namespace tevra::test
