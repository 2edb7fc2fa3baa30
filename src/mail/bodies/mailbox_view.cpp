#include "mail/bodies/mailbox_view.h"

#include <algorithm>

#include "net/imap/command.h"
#include "net/imap/records.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

std::uint32_t highest(const std::vector<std::uint32_t>& uids) {
  return uids.empty() ? 0 : *std::max_element(uids.begin(), uids.end());
}

// Once the session has looked, its view holds every UID the store knew before the look: UIDs
// are given in ascending order, so no message below one of them can arrive later.
void saw_up_to(ImapSession& session, std::uint32_t uid) {
  const std::uint32_t next = uid == UINT32_MAX ? uid : uid + 1;
  if (uid != 0 && next > session.seen_uid_next) session.seen_uid_next = next;
}

bool kept_open(const BodySession& session, const std::string& path) {
  return session.selected_mailbox == path && session.imap.selected == path;
}

}  // namespace

void note_seen(ImapSession& session, std::uint32_t uid) { saw_up_to(session, uid); }

asio::awaitable<std::expected<FetchOpening, FolderShut>> open_for_fetch(BodySession session, FolderRef folder,
                                                                        std::vector<std::uint32_t> uids) {
  const std::string path = folder.path;
  const bool kept = kept_open(session, path);
  if (!kept) {
    // A failed EXAMINE leaves the connection with no mailbox open, so the record is cleared first
    // and set again only on success.
    session.selected_mailbox.reset();
    session.imap.selected.clear();
    session.imap.seen_uid_next = 0;
  }
  auto visit = co_await enter_folder(session.imap, folder, FolderWork::body, FolderOpen::examine);
  if (!visit) co_return std::unexpected(std::move(visit.error()));
  FetchOpening out{std::move(*visit), MailboxLook::Fresh};
  if (kept && !out.visit.fresh()) {
    const std::uint32_t top = highest(uids);
    if (session.imap.seen_uid_next != 0 && top < session.imap.seen_uid_next) {
      out.look = MailboxLook::Kept;
      co_return out;
    }
    // The door looked at a quiet connection (NOOP) before letting the fetch in: that look showed
    // the new mail too, and needs no second one.
    if (out.visit.looked()) {
      saw_up_to(session.imap, top);
      co_return out;
    }
    auto looked = co_await look_again(session, std::move(uids));
    if (!looked) co_return std::unexpected(FolderShut{false, looked.error().description(), looked.error()});
    co_return out;
  }
  session.selected_mailbox = path;
  saw_up_to(session.imap, highest(uids));
  co_return out;
}

asio::awaitable<imap::ImapResult<void>> look_again(BodySession session, std::vector<std::uint32_t> uids) {
  const imap::Command noop("NOOP");
  auto r = co_await run_command(session.imap, noop);
  if (!r) co_return std::unexpected(std::move(r.error()));
  saw_up_to(session.imap, highest(uids));
  co_return imap::ImapResult<void>{};
}

}  // namespace tevra
