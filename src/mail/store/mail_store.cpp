#include "mail/store/mail_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <unordered_map>

#include "mail/store/schema.h"
#include "mail/store/store_services.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra {

namespace fs = std::filesystem;

namespace {

// Creates the missing folders of `folder` with mode 0700.
StoreResult<void> make_private_dirs(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    auto parent = make_private_dirs(folder.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(mail_error_io(std::error_code(errno, std::generic_category()).message() + ": " +
                                         folder.string()));
  }
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(mail_error_io("not a directory: " + folder.string()));
  }
  return {};
}

// A store as `open_mail_store` hands it out, with its threads beside it. The
// checkpointer is declared last: it goes first, while the writer is open.
struct OpenStore {
  MailStore store;
  StoreThread chunks;
  std::unique_ptr<WalCheckpointer> checkpointer;
  ~OpenStore();
};

// Open stores by address, so the threads are found from the store alone.
std::mutex registry_mutex;
std::unordered_map<const MailStore*, OpenStore*> registry;

OpenStore::~OpenStore() {
  std::unique_ptr<WalCheckpointer> last;
  {
    std::lock_guard lock(registry_mutex);
    registry.erase(&store);
    last = std::move(checkpointer);
  }
}

OpenStore* open_store_of(const MailStore& store) {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(&store);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace

StoreThread* store_chunk_thread(const MailStore& store) {
  OpenStore* open = open_store_of(store);
  return open ? &open->chunks : nullptr;
}

WalCheckpointer* store_checkpointer(const MailStore& store) {
  OpenStore* open = open_store_of(store);
  return open ? open->checkpointer.get() : nullptr;
}

StoreResult<void> apply_mail_db_pragmas(sqlite::Connection& conn) {
  // journal_mode answers a row, so each assignment is stepped to its end.
  // Without the checkpointer the writer copies the log back after 64 MiB
  // rather than SQLite's 4 MiB: a sync commits many small transactions that
  // touch the same index pages, and each copy-back costs a pass over them and
  // a flush to disk. The log file is cut back to 64 MiB when it starts over,
  // so a sync reuses most of it instead of growing it again each time.
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                  "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY",
                                  "PRAGMA cache_size = -16000", "PRAGMA busy_timeout = 5000",
                                  "PRAGMA wal_autocheckpoint = 16384", "PRAGMA journal_size_limit = 67108864"}) {
    auto st = TRY(conn.prepare(pragma));
    TRY(st.run());
  }
  return {};
}

StoreResult<MailStoreHandle> open_mail_store(const fs::path& folder) {
  TRY(make_private_dirs(folder));
  const fs::path file = folder / kMailDbFileName;
  // A batch of stored headers cycles through about twenty statements (rows,
  // memberships, full text, thread views); a cache smaller than that would
  // prepare some of them again for every batch.
  constexpr std::size_t kStatementCache = 48;
  auto writer = TRY(sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite, kStatementCache));
  // The file holds mail: owner only. SQLite gives its WAL files the same mode.
  ::chmod(file.c_str(), 0600);
  TRY(apply_mail_db_pragmas(writer));
  TRY(migrate_mail_db(writer));
  auto reader = TRY(sqlite::Connection::open(file, sqlite::OpenMode::ReadOnly, kStatementCache));
  TRY(apply_mail_db_pragmas(reader));

  auto open = std::make_shared<OpenStore>();
  MailStore* store = &open->store;
  store->folder = folder;
  *store->write() = std::move(writer);
  *store->read() = std::move(reader);
  auto checkpointer = WalCheckpointer::start(file, store->writer);
  if (!checkpointer) log_line("mail", "checkpoints stay on the writer: " + checkpointer.error().text());
  {
    std::lock_guard lock(registry_mutex);
    if (checkpointer) open->checkpointer = std::move(*checkpointer);
    registry[store] = open.get();
  }
  return MailStoreHandle(open, store);
}

StoreResult<fs::path> user_mail_dir(const fs::path& data_root, std::string_view user_id) {
  bool ok = !user_id.empty();
  for (char c : user_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed) ok = false;
  }
  if (!ok) return std::unexpected(mail_error_msg("bad user id " + debug_quoted(user_id)));
  return data_root / "mail" / std::string(user_id);
}

}  // namespace tevra
