#pragma once
// Copies the write-ahead log back into "mail.db" from a connection and thread
// of its own, so the writer never stops inside a commit to do it. The writer
// reports the log's length after each commit; a round starts when the log
// passes a length, or when the store has been idle for a moment. A round
// copies what it can while the writer goes on, then holds the writer's mutex
// (between two transactions) for the rest, so the next transaction starts the
// log over: the log stays bounded however long a sync writes. Both copies end
// by flushing the files to disk, and the second stalls the writer for as
// long, so during a sync rounds start only once the log is long. Only when
// the thread falls far behind does the writer copy the log back itself,
// after waiting for a copy of the thread's that is under way.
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
  int start_pages = 8192;                    // log length (pages) that starts a round
  int writer_pages = 24576;                  // log length at which the writer copies it back itself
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
  void round(bool idle);

  Guarded<sqlite::Connection>& writer_;
  sqlite::Connection conn_;  // used on the checkpoint thread only
  const CheckpointSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable copied_;  // the thread's copy without the writer's mutex ended
  bool copying_ = false;
  int pages_ = 0;  // log length after the last commit
  bool pending_ = false;  // commits since the last round
  std::chrono::steady_clock::time_point last_commit_;
  bool stop_ = false;
  std::uint64_t rounds_ = 0;
  std::uint64_t writer_copies_ = 0;
  std::thread thread_;
};

}  // namespace tevra
