#include "mail/store/sqlite/wal_buffer_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tevra::sqlite {

namespace {

constexpr int kBufferBytes = 256 << 10;
// The default layer writes at most 128 KiB in one call: SQLite never asks it
// for more than a page.
constexpr int kWriteBytes = 64 << 10;
// A log frame starts with a header of this size; bytes 4 to 7 hold the
// database's length in pages on a transaction's last frame, zero elsewhere.
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// One open log. The default layer's own file object lives right after it.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  char* data;              // gathered bytes, for [start, start + length) of the file
  sqlite3_int64 start;
  int length;
  bool commit_page_next;   // the last write was a commit frame's header: its page goes straight on
};

constexpr int aligned(int n) { return (n + 7) & ~7; }

LogFile* log_of(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

int write_through(LogFile* f, const char* bytes, int amount, sqlite3_int64 offset) {
  int rc = SQLITE_OK;
  for (int at = 0; at < amount && rc == SQLITE_OK; at += kWriteBytes)
    rc = f->real->pMethods->xWrite(f->real, bytes + at, std::min(kWriteBytes, amount - at), offset + at);
  return rc;
}

int write_out(LogFile* f) {
  const int rc = write_through(f, f->data, f->length, f->start);
  // A failed write fails its transaction, which SQLite then rolls back: what
  // was gathered for it is of no further use.
  f->length = 0;
  return rc;
}

bool is_commit_header(const void* bytes, int amount) {
  if (amount != kFrameHeaderBytes) return false;
  const auto* b = static_cast<const unsigned char*>(bytes);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int log_close(sqlite3_file* file) {
  LogFile* f = log_of(file);
  const int flushed = write_out(f);
  const int rc = f->real->pMethods->xClose(f->real);
  std::free(f->data);
  f->data = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  LogFile* f = log_of(file);
  // Everything outside the gathered bytes is in the file already.
  if (f->length > 0 && offset < f->start + f->length && offset + amount > f->start)
    if (int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int log_write(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
  LogFile* f = log_of(file);
  const bool commit_page = f->commit_page_next;
  f->commit_page_next = false;
  const bool commit_header = is_commit_header(bytes, amount);
  // Bytes that follow on from what is gathered join it. A transaction's last
  // frame goes straight to the file, after what was gathered before it, so
  // the whole transaction is in the file when SQLite publishes it.
  if (commit_header || commit_page || f->length == 0 || offset != f->start + f->length ||
      f->length + amount > kBufferBytes) {
    if (int rc = write_out(f); rc != SQLITE_OK) return rc;
    if (commit_header || commit_page || amount >= kBufferBytes) {
      f->commit_page_next = commit_header;
      return write_through(f, static_cast<const char*>(bytes), amount, offset);
    }
    if (f->data == nullptr) {
      f->data = static_cast<char*>(std::malloc(kBufferBytes));
      if (f->data == nullptr) return write_through(f, static_cast<const char*>(bytes), amount, offset);
    }
    f->start = offset;
  }
  std::memcpy(f->data + f->length, bytes, static_cast<std::size_t>(amount));
  f->length += amount;
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = log_of(file);
  if (int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile* f = log_of(file);
  if (int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = log_of(file);
  if (int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int log_lock(sqlite3_file* file, int level) { return log_of(file)->real->pMethods->xLock(log_of(file)->real, level); }

int log_unlock(sqlite3_file* file, int level) {
  return log_of(file)->real->pMethods->xUnlock(log_of(file)->real, level);
}

int log_check_reserved(sqlite3_file* file, int* out) {
  return log_of(file)->real->pMethods->xCheckReservedLock(log_of(file)->real, out);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile* f = log_of(file);
  if (int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int log_sector_size(sqlite3_file* file) { return log_of(file)->real->pMethods->xSectorSize(log_of(file)->real); }

int log_device(sqlite3_file* file) {
  return log_of(file)->real->pMethods->xDeviceCharacteristics(log_of(file)->real);
}

// The shared-memory and mapping methods belong to the database file; a log
// never receives them, but the table answers them as the default layer would.
int log_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* r = log_of(file)->real;
  return r->pMethods->iVersion >= 2 ? r->pMethods->xShmMap(r, page, size, extend, out) : SQLITE_IOERR;
}

int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* r = log_of(file)->real;
  return r->pMethods->iVersion >= 2 ? r->pMethods->xShmLock(r, offset, n, flags) : SQLITE_IOERR;
}

void log_shm_barrier(sqlite3_file* file) {
  sqlite3_file* r = log_of(file)->real;
  if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}

int log_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* r = log_of(file)->real;
  return r->pMethods->iVersion >= 2 ? r->pMethods->xShmUnmap(r, remove) : SQLITE_OK;
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  LogFile* f = log_of(file);
  *out = nullptr;
  if (f->real->pMethods->iVersion < 3) return SQLITE_OK;
  if (int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* r = log_of(file)->real;
  return r->pMethods->iVersion >= 3 ? r->pMethods->xUnfetch(r, offset, page) : SQLITE_OK;
}

const sqlite3_io_methods kLogMethods = {
    3,           log_close,      log_read,      log_write,         log_truncate,    log_sync,
    log_file_size, log_lock,     log_unlock,    log_check_reserved, log_file_control, log_sector_size,
    log_device,  log_shm_map,    log_shm_lock,  log_shm_barrier,   log_shm_unmap,   log_fetch,
    log_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = real_vfs(vfs);
  // Every file but a log is the default layer's own object, in the same place.
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, file, flags, out_flags);
  LogFile* f = log_of(file);
  std::memset(f, 0, sizeof(LogFile));
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + aligned(sizeof(LogFile)));
  const int rc = real->xOpen(real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->base.pMethods = nullptr;
    return rc;
  }
  f->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int n, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), n, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), lib, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* lib) { real_vfs(vfs)->xDlClose(real_vfs(vfs), lib); }
int vfs_randomness(sqlite3_vfs* vfs, int n, char* out) { return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out); }
int vfs_sleep(sqlite3_vfs* vfs, int micros) { return real_vfs(vfs)->xSleep(real_vfs(vfs), micros); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int vfs_last_error(sqlite3_vfs* vfs, int n, char* out) { return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out); }
int vfs_current_time_64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int vfs_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* vfs_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

const char* register_layer() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // The default layer on this platform is version 3; anything older is left alone.
  if (real == nullptr || real->iVersion < 3) return nullptr;
  static sqlite3_vfs layer{};
  layer.iVersion = 3;
  layer.szOsFile = aligned(sizeof(LogFile)) + real->szOsFile;
  layer.mxPathname = real->mxPathname;
  layer.zName = "tevra-wal-buffer";
  layer.pAppData = real;
  layer.xOpen = vfs_open;
  layer.xDelete = vfs_delete;
  layer.xAccess = vfs_access;
  layer.xFullPathname = vfs_full_pathname;
  layer.xDlOpen = vfs_dl_open;
  layer.xDlError = vfs_dl_error;
  layer.xDlSym = vfs_dl_sym;
  layer.xDlClose = vfs_dl_close;
  layer.xRandomness = vfs_randomness;
  layer.xSleep = vfs_sleep;
  layer.xCurrentTime = vfs_current_time;
  layer.xGetLastError = vfs_last_error;
  layer.xCurrentTimeInt64 = vfs_current_time_64;
  layer.xSetSystemCall = vfs_set_system_call;
  layer.xGetSystemCall = vfs_get_system_call;
  layer.xNextSystemCall = vfs_next_system_call;
  if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return nullptr;
  return layer.zName;
}

}  // namespace

const char* wal_buffer_vfs() {
  static const char* name = register_layer();
  return name;
}

}  // namespace tevra::sqlite
