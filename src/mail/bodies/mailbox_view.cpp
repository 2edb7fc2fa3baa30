#include "mail/bodies/mailbox_view.h"

#include <algorithm>

#include "net/imap/command.h"
#include "net/imap/records.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

imap::Command examine_command(std::string_view path) {
  imap::Command c("EXAMINE");
  c.atom(examine_argument(path));
  return c;
}

// Built outside the coroutines: braced lists of literals there trip g++ 12.
imap::UntaggedFilter examine_answers() { return imap::keep_names({"OK"}); }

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

asio::awaitable<imap::ImapResult<MailboxLook>> open_for_fetch(BodySession session, std::string path,
                                                             std::vector<std::uint32_t> uids) {
  if (kept_open(session, path)) {
    const std::uint32_t top = highest(uids);
    if (session.imap.seen_uid_next != 0 && top < session.imap.seen_uid_next) co_return MailboxLook::Kept;
    auto looked = co_await look_again(session, std::move(uids));
    if (!looked) co_return std::unexpected(std::move(looked.error()));
    co_return MailboxLook::Fresh;
  }
  // A failed EXAMINE leaves the connection with no mailbox open, so the record is cleared first
  // and set again only on success.
  session.selected_mailbox.reset();
  session.imap.selected.clear();
  session.imap.seen_uid_next = 0;
  const imap::Command examine = examine_command(path);
  auto r = co_await run_command(session.imap, examine, examine_answers());
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::uint32_t uid_next = 0;
  auto take = [&](const imap::Response& resp) {
    if (auto v = imap::code_number(resp, "UIDNEXT"); v && *v <= UINT32_MAX) uid_next = static_cast<std::uint32_t>(*v);
  };
  for (const imap::Response& resp : r->untagged) take(resp);
  take(r->completion);
  session.selected_mailbox = path;
  session.imap.selected = path;
  session.imap.seen_uid_next = uid_next;
  saw_up_to(session.imap, highest(uids));
  co_return MailboxLook::Fresh;
}

asio::awaitable<imap::ImapResult<void>> look_again(BodySession session, std::vector<std::uint32_t> uids) {
  const imap::Command noop("NOOP");
  auto r = co_await run_command(session.imap, noop);
  if (!r) co_return std::unexpected(std::move(r.error()));
  saw_up_to(session.imap, highest(uids));
  co_return imap::ImapResult<void>{};
}

}  // namespace tevra
