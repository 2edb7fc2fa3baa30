/*
 * Brings one account's `mailboxes` rows in line with a folder listing and returns the folders as a
 * sync list. Each listed folder becomes a SyncFolder and is upserted. Only then are the stored
 * rows compared with the ids just seen, and the list is sorted last. A failed upsert returns
 * before any row is dropped.
 */
#include "mail/host/account_task_folders.h"

#include <algorithm>
#include <set>

#include "mail/sync/counts.h"
#include "mail/sync/cursor_store.h"

namespace tevra {

std::string mailbox_display_name(std::string_view path, const std::optional<std::string>& delimiter) {
  // An empty delimiter would match at the very end of the path and give an empty name.
  if (!delimiter || delimiter->empty()) return std::string(path);
  const auto at = path.rfind(*delimiter);
  if (at == std::string_view::npos) return std::string(path);
  // "Work/Taxes" with "/" gives "Taxes"; a path ending in the delimiter gives an empty name.
  return std::string(path.substr(at + delimiter->size()));
}

bool use_gmail_labels(const std::vector<RoledFolder>& folders, bool gmail_ext) {
  return gmail_ext && std::any_of(folders.begin(), folders.end(),
                                  [](const RoledFolder& f) { return f.role == MailboxRole::All; });
}

namespace {

StoreResult<void> upsert_mailbox(MailStore& store, const std::string& account_id, const RoledFolder& f,
                                 const SyncFolder& s) {
  {
    auto conn = store.write();
    // A known id is updated in place, so columns not named here, such as uidnext, keep their
    // values.
    auto st = conn->cached(
        "INSERT INTO mailboxes (id, account_id, path, name, role, delimiter, live)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT(id) DO UPDATE SET path = excluded.path, name = excluded.name,\n"
        "role = excluded.role, delimiter = excluded.delimiter, live = excluded.live");
    if (!st) return std::unexpected(MailStoreError(st.error()));
    st->bind(1, s.mailbox_id)
        .bind(2, account_id)
        .bind(3, s.path)
        .bind(4, mailbox_display_name(f.folder.path, f.folder.delimiter))
        .bind(5, mailbox_role_text(s.role))
        .bind(6, f.folder.delimiter)
        .bind(7, s.live);
    if (auto r = st->run(); !r) return std::unexpected(MailStoreError(r.error()));
  }
  auto conn = store.write();
  // thread_views holds its own copy of the role, which must follow the mailbox's; a mailbox
  // without views matches no rows.
  auto st = conn->cached("UPDATE thread_views SET role = ?2 WHERE mailbox_id = ?1");
  if (!st) return std::unexpected(MailStoreError(st.error()));
  st->bind(1, s.mailbox_id).bind(2, mailbox_role_text(s.role));
  if (auto r = st->run(); !r) return std::unexpected(MailStoreError(r.error()));
  return {};
}

}  // namespace

StoreResult<std::vector<SyncFolder>> store_folder_list(MailStore& store, const std::string& account_id,
                                                       const std::vector<RoledFolder>& folders, bool gmail) {
  std::vector<SyncFolder> out;
  std::set<std::string> listed;
  for (const RoledFolder& f : folders) {
    SyncFolder s = make_sync_folder(account_id, f, gmail);
    if (auto r = upsert_mailbox(store, account_id, f, s); !r) return std::unexpected(r.error());
    // The id is copied before the move below empties `s`.
    listed.insert(s.mailbox_id);
    out.push_back(std::move(s));
  }
  auto known = list_mailboxes(store, account_id);
  if (!known) return std::unexpected(known.error());
  // With no folders listed, every row found here is dropped.
  for (const auto& view : *known)
    if (!listed.contains(view.id))
      if (auto r = drop_mailbox(store, view.id); !r) return std::unexpected(r.error());
  sort_sync_folders(out);
  return out;
}

void sort_sync_folders(std::vector<SyncFolder>& folders) {
  auto rank = [](const SyncFolder& f) {
    const int group = f.live ? 0 : 1;
    const int role = f.role == MailboxRole::Inbox ? 0 : f.role == MailboxRole::All ? 1 : 2;
    // Roles span 0 to 2, so a factor of 3 keeps the groups apart: a live ordinary folder ranks 2,
    // an inbox that is not live 3.
    return group * 3 + role;
  };
  // Equal ranks are common, and only a stable sort keeps them in list order.
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const SyncFolder& a, const SyncFolder& b) { return rank(a) < rank(b); });
}

}  // namespace tevra
