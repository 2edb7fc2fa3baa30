#pragma once
// Copies the write-ahead log back into "mail.db" from a connection and thread
// of its own, so the writer never stops inside a commit to do it. The writer
// reports the log's length after each commit; a round starts when that much
// more of the log waits to be copied, or when the store has been idle for a
// moment. A round copies what it can while the writer goes on. Once the log
// is long, the round then holds the writer's mutex (between two transactions)
// for the rest, so the next transaction starts the log over: the log stays
// bounded however long a sync writes. That second copy ends with a flush of
// the files to disk and stalls the writer for as long, so it comes only every
// few rounds. Only when the thread falls far behind does the writer copy the
// log back itself, after waiting for a copy of the thread's that is under way.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "mail/store/error.h"
#include "mail/store/sqlite/sqlite.h"
#include "util/guarded.h"

namespace tevra {

struct CheckpointSettings {
  int start_pages = 8192;                    // pages not yet copied back that start a round
  int reset_pages = 24576;                   // log length at which a round holds the writer to start it over
  int writer_pages = 49152;                  // log length at which the writer copies it back itself
  std::chrono::milliseconds idle{1000};      // no commit for this long: a round for what is left
};

class WalCheckpointer {
 public:
  // Opens the checkpoint connection on `file` and takes over the writer's
  // commit hook; the writer then never checkpoints by itself. The writer must
  // outlive the checkpointer.
  [[nodiscard]] static StoreResult<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& file,
                                                                           Guarded<sqlite::Connection>& writer,
                                                                           CheckpointSettings settings = {});
  // Gives the writer back its own automatic checkpoint, stops the thread.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Rounds finished so far, and copies the writer had to make itself.
  [[nodiscard]] std::uint64_t rounds() const;
  [[nodiscard]] std::uint64_t writer_copies() const;

 private:
  WalCheckpointer(Guarded<sqlite::Connection>& writer, sqlite::Connection conn, CheckpointSettings settings);
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  void run();
  // Answers how much of the log the copy made without the writer reached.
  int round(bool idle, bool start_over);

  Guarded<sqlite::Connection>& writer_;
  sqlite::Connection conn_;  // used on the checkpoint thread only
  const CheckpointSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable copied_;  // a copy without the writer's mutex (the thread's) or by the writer ended
  bool copying_ = false;  // one of those copies is under way
  int pages_ = 0;  // log length after the last commit
  int copied_to_ = 0;  // how much of the present log a round has copied back
  std::uint64_t logs_ = 0;  // times the writer started the log over
  bool pending_ = false;  // an idle round is due: commits, or a round that was not idle, since the last one
  std::chrono::steady_clock::time_point last_commit_;
  bool stop_ = false;
  std::uint64_t rounds_ = 0;
  std::uint64_t writer_copies_ = 0;
  std::thread thread_;
};

}  // namespace tevra
