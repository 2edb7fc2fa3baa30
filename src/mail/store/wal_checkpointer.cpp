#include "mail/store/wal_checkpointer.h"

#include <sqlite3.h>

namespace tevra {

StoreResult<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& file,
                                                                     sqlite::Connection& writer, int pages) {
  std::unique_ptr<WalCheckpointer> c(new WalCheckpointer());
  c->conn_ = TRY(sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite, 0));
  // A connection learns that the file keeps a log when it first reads; until
  // then a checkpoint request is a silent no-op.
  TRY(c->conn_.exec("SELECT 1 FROM sqlite_schema LIMIT 1"));
  c->writer_ = writer.handle();
  c->pages_ = pages;
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  // Replaces the writer's own checkpoints after a commit.
  sqlite3_wal_hook(c->writer_, &WalCheckpointer::on_commit, c.get());
  return c;
}

WalCheckpointer::~WalCheckpointer() {
  if (writer_ != nullptr) sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages < c->pages_) return SQLITE_OK;
  {
    std::lock_guard lock(c->mutex_);
    c->due_ = true;
  }
  c->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() noexcept {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
    }
    // Passive: copies what no reader still needs and never waits for the
    // writer or the readers. A log it could not finish is taken up again at
    // the next commit past the mark.
    (void)sqlite3_wal_checkpoint_v2(conn_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

}  // namespace tevra
