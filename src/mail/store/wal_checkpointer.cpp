#include "mail/store/wal_checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "util/log.h"

namespace tevra {

namespace {

// SQLite's own default, for the writer once the checkpointer is gone.
constexpr int kOwnCheckpointPages = 1000;
// A round ending while the store is idle waits this long for readers to leave
// the log before it gives up truncating it (the copy itself never waits).
constexpr int kIdleReaderWaitMs = 100;

}  // namespace

StoreResult<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& file,
                                                                      Guarded<sqlite::Connection>& writer,
                                                                      CheckpointSettings settings) {
  auto conn = TRY(sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite, 2));
  ::sqlite3_busy_timeout(conn.handle(), kIdleReaderWaitMs);
  // A first read opens the log, which a checkpoint needs.
  TRY(conn.query_int64("SELECT count(*) FROM sqlite_schema"));
  std::unique_ptr<WalCheckpointer> self(new WalCheckpointer(writer, std::move(conn), settings));
  {
    auto w = writer.lock_ignoring_poison();
    ::sqlite3_wal_hook(w->handle(), &WalCheckpointer::on_commit, self.get());
  }
  try {
    self->thread_ = std::thread([p = self.get()] { p->run(); });
  } catch (const std::system_error& e) {
    {
      auto w = writer.lock_ignoring_poison();
      ::sqlite3_wal_autocheckpoint(w->handle(), kOwnCheckpointPages);
    }
    return std::unexpected(mail_error_msg(std::string("checkpoint thread: ") + e.what()));
  }
  return self;
}

WalCheckpointer::WalCheckpointer(Guarded<sqlite::Connection>& writer, sqlite::Connection conn,
                                 CheckpointSettings settings)
    : writer_(writer), conn_(std::move(conn)), settings_(settings), last_commit_(std::chrono::steady_clock::now()) {}

WalCheckpointer::~WalCheckpointer() {
  {
    auto w = writer_.lock_ignoring_poison();
    if (w->is_open()) ::sqlite3_wal_autocheckpoint(w->handle(), kOwnCheckpointPages);
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t WalCheckpointer::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

std::uint64_t WalCheckpointer::writer_copies() const {
  std::lock_guard lock(mutex_);
  return writer_copies_;
}

// On the writer's thread, inside its commit: notes the length, and copies the
// log back only when the thread is far behind.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  bool wake = false;
  const bool overdue = pages >= c->settings_.writer_pages;
  {
    std::lock_guard lock(c->mutex_);
    if (pages < c->pages_) {  // the log started over
      c->copied_to_ = 0;
      ++c->logs_;
    }
    c->pages_ = pages;
    // The first commit after a round sets the idle clock going; enough to copy starts a round at once.
    wake = !c->pending_ || pages - c->copied_to_ >= c->settings_.start_pages;
    c->pending_ = true;
    c->last_commit_ = std::chrono::steady_clock::now();
    if (overdue) ++c->writer_copies_;
  }
  if (wake) c->wake_.notify_one();
  if (overdue) {
    // A copy the thread is making would turn the writer's own away: the
    // writer waits for it to end, then holds the mark itself, so the thread
    // starts no copy until the writer's is done.
    {
      std::unique_lock lock(c->mutex_);
      c->copied_.wait(lock, [c] { return !c->copying_; });
      c->copying_ = true;
    }
    (void)::sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      std::lock_guard lock(c->mutex_);
      c->copying_ = false;
    }
    c->copied_.notify_all();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    bool idle = false;
    for (;;) {
      if (stop_) return;
      if (pages_ - copied_to_ >= settings_.start_pages) break;
      if (pending_) {
        const auto due = last_commit_ + settings_.idle;
        if (std::chrono::steady_clock::now() >= due) {
          idle = true;
          break;
        }
        wake_.wait_until(lock, due);
      } else {
        wake_.wait(lock);
      }
    }
    // The writer may be copying the log back itself: its copy goes first.
    copied_.wait(lock, [this] { return !copying_; });
    const bool start_over = idle || pages_ >= settings_.reset_pages;
    const std::uint64_t log = logs_;
    pending_ = false;
    copying_ = true;
    lock.unlock();
    const int copied = round(idle, start_over);
    lock.lock();
    if (start_over) {
      pages_ = 0;
      copied_to_ = 0;
    } else if (logs_ == log) {
      copied_to_ = std::max(copied_to_, copied);
    }
    // Only an idle round empties the file: after any other, one follows once
    // the store is idle, even when the last commit came before this round.
    if (!idle) pending_ = true;
    ++rounds_;
  }
}

int WalCheckpointer::round(bool idle, bool start_over) {
  sqlite3* db = conn_.handle();
  int log = 0, done = 0;
  // The bulk of the copy while the writer goes on.
  int rc = ::sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  const int copied = done;
  {
    std::lock_guard lock(mutex_);
    copying_ = false;
  }
  copied_.notify_all();
  if (start_over && (rc == SQLITE_OK || rc == SQLITE_BUSY)) {
    // The rest between two of the writer's transactions: with the whole log
    // copied, the writer's next transaction starts it over (and cuts the file
    // to the journal size limit). Idle, the file is emptied outright.
    auto w = writer_.lock_ignoring_poison();
    rc = ::sqlite3_wal_checkpoint_v2(db, nullptr, idle ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     &log, &done);
  }
  // Busy: a reader still uses the log; the next round copies the rest.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) log_line("mail", std::string("checkpoint: ") + ::sqlite3_errmsg(db));
  return copied > 0 ? copied : 0;
}

}  // namespace tevra
