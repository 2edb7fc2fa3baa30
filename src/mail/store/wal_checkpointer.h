#pragma once
// Copies the mail database's write-ahead log back into the file on a thread
// of its own, so the connection that writes never stops for it.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "mail/store/error.h"
#include "mail/store/sqlite/sqlite.h"

namespace tevra {

class WalCheckpointer {
 public:
  // The log is copied back once it holds 64 MiB (4 KiB pages): a sync commits
  // many batches that touch the same index pages, and each copy-back writes a
  // page once however many of its versions the log holds.
  static constexpr int kDefaultPages = 16384;

  // Opens a connection of its own to `file` and starts the thread; `writer`
  // then reports its commits here instead of checkpointing itself, and a
  // checkpoint starts once its log holds `pages` pages. The writer must
  // outlive this object.
  [[nodiscard]] static StoreResult<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& file,
                                                                           sqlite::Connection& writer,
                                                                           int pages = kDefaultPages);
  ~WalCheckpointer();  // stops the thread, after a checkpoint it is running
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

 private:
  WalCheckpointer() = default;
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run() noexcept;

  sqlite::Connection conn_;
  sqlite3* writer_ = nullptr;
  int pages_ = kDefaultPages;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace tevra
