/*
 * Gathers the tries that are due into one list ordered by due time, then runs them one after
 * another on the live session. Actions and bodies come from the account's in-memory book, header
 * sets from the store, and the folder gate filters both bodies and header sets. The list is a
 * snapshot taken as the turn starts, so the stop flag is read again before each try and a header
 * set's folder is checked again. The turn ends early once the session is no longer usable.
 */
#include "mail/host/message_turn.h"

#include <algorithm>

#include "mail/bodies/body_store.h"
#include "mail/bodies/body_types.h"
#include "mail/host/body_ends.h"
#include "mail/host/message_breaks_kept.h"
#include "mail/host/ondemand.h"
#include "mail/sync/header_breaks.h"
#include "mail/sync/withheld.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// The result points into `folders`, so it holds only while that vector lives unchanged; null when
// no direct folder has the id.
const SyncFolder* direct_folder(const std::vector<SyncFolder>& folders, const std::string& mailbox_id) {
  for (const SyncFolder& f : folders)
    if (f.direct && f.mailbox_id == mailbox_id) return &f;
  return nullptr;
}

// An empty mailbox id counts as not held, so a body with no folder recorded still gets its try.
bool body_held(const AccountContext& context, const std::string& mailbox_id) {
  if (mailbox_id.empty()) return false;
  const std::vector<std::string> held = folders_held_for(context, FolderWork::body);
  return std::find(held.begin(), held.end(), mailbox_id) != held.end();
}

std::string lost_text() { return fmt_sync_error(SyncErrorImap{"imap:connection lost"}); }

// A body's try: asked for alone. Whatever the fetch met, other than the session's end, says it no
// longer ends sessions: it leaves the turn, and one that did not come is let go as the prefetch lets
// go of a failure.
asio::awaitable<void> try_body(ImapSession& session, const AccountWork& work, const AccountTaskServices& services,
                               std::int64_t id) {
  const AccountContext& context = *work.context;
  if (!services.hooks.fetch_body) co_return;
  std::optional<std::string> selected;
  if (!session.selected.empty()) selected = session.selected;
  std::vector<std::pair<std::int64_t, std::uint8_t>> one{{id, std::uint8_t{0}}};
  const auto results = co_await services.hooks.fetch_body(session, context.store, std::move(one), selected);
  // An empty answer becomes a failure of its own, since front() on an empty vector is undefined.
  const Result<void> got = results.empty() ? Result<void>(fail("no answer")) : results.front();
  // A message that no longer exists is settled the same way as one that came, as there is nothing
  // left to fetch.
  if (got || got.error() == "message not found") {
    note_body_came(context, id);
    co_return;
  }
  // Tested before the session check below: this error lays the session's end on the body itself,
  // so it is recorded against it, while a connection lost otherwise records nothing.
  if (is_broke_text(got.error())) {
    log_line("mail", context.account_id + ": body of message " + std::to_string(id) + ": " + got.error());
    note_body_ended(context, id, got.error());
    co_return;
  }
  // The connection went for some other cause: the body keeps its place, and its turn comes again.
  if (!session_usable(session)) co_return;
  log_line("mail", context.account_id + ": body of message " + std::to_string(id) + ": " + got.error());
  if (context.message_breaks && context.message_breaks->forget_body(id)) keep_message_breaks(context);
  if (work.inputs.registry)
    if (auto entry = own_running_account(*work.inputs.registry, context))
      entry->prefetch_failed.lock_ignoring_poison()->insert(id);
}

}  // namespace

// Due is inclusive: with `now` at 5000, a try due at 5000 is taken and one due at 5001 is left
// out. Nothing is removed from the book or the store here, so a try skipped now can be listed
// again by a later call.
std::vector<MessageTry> message_tries_due(const AccountContext& context, const std::vector<SyncFolder>& folders,
                                          std::int64_t now) {
  std::vector<MessageTry> out;
  if (const auto& breaks = context.message_breaks) {
    for (auto& [key, b] : breaks->all(MessageWork::action))
      if (const std::int64_t due = breaks->due_ms(b); due <= now) out.push_back({MessageTry::Kind::action, due, key});
    for (auto& [key, b] : breaks->all(MessageWork::body)) {
      const std::int64_t due = breaks->due_ms(b);
      if (due > now || body_held(context, b.mailbox_id)) continue;
      out.push_back({MessageTry::Kind::body, due, key, b.mailbox_id});
    }
  }
  if (context.store) {
    // Header sets come from the store and are listed even without a book; a default pace then sets
    // their delays.
    const MessagePace pace = context.message_breaks ? context.message_breaks->pace() : MessagePace{};
    auto sets = account_header_breaks(*context.store, context.account_id);
    if (!sets) log_line("mail", context.account_id + ": header fetches that ended a session: " + sets.error().text());
    // A failed read counts as an empty list, so the actions and bodies already gathered still get
    // their turn.
    for (const auto& [mailbox_id, list] : sets ? *sets : std::vector<std::pair<std::string, HeaderBreaks>>{}) {
      const SyncFolder* folder = direct_folder(folders, mailbox_id);
      if (!folder || !folder_ready(context, *folder, now)) continue;
      for (const BrokenFetch& set : list)
        if (const std::int64_t due = broken_fetch_due_ms(set, pace); due <= now)
          out.push_back({MessageTry::Kind::header, due, {}, mailbox_id, set.uids});
    }
  }
  // Stable, so tries due at the same moment keep the order they were gathered in: actions, then
  // bodies, then header sets.
  std::stable_sort(out.begin(), out.end(), [](const MessageTry& a, const MessageTry& b) { return a.due_ms < b.due_ms; });
  return out;
}

// The session, folders, services and `shown` are held by reference across suspensions, so the
// caller must keep them alive until the turn finishes.
asio::awaitable<std::optional<std::string>> message_turn(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                         AccountWork work, const AccountTaskServices& services,
                                                         FolderShown& shown) {
  const AccountContext& context = *work.context;
  for (const MessageTry& one : message_tries_due(context, folders, now_ms())) {
    // This break stands outside the switch and leaves the loop, so a stop ends the turn without an
    // error.
    if (work.inputs.stop_flag && work.inputs.stop_flag->load()) break;
    switch (one.kind) {
      case MessageTry::Kind::action: {
        if (!services.hooks.run_operations) break;
        // A copy, so the turn kind and action id set for this try don't carry over to the next
        // one.
        AccountWork last = work;
        last.actions = ActionTurn::last;
        last.action_id = one.key;
        if (auto r = co_await services.hooks.run_operations(session, last); !r) co_return r.error();
        break;
      }
      case MessageTry::Kind::header: {
        const SyncFolder* folder = direct_folder(folders, one.mailbox_id);
        // Earlier tries may have suspended for a while since the list was built, and the gate may
        // have closed on this folder meanwhile.
        if (!folder || !folder_ready(context, *folder, now_ms())) break;
        const SyncContext ctx = make_sync_context(context, services.hooks);
        auto r = co_await retry_withheld(session, ctx, folders, *folder, one.uids);
        // Only a failure that settle_folder hands back ends the turn; otherwise the next try
        // follows.
        if (auto failed = settle_folder(context, *folder, FolderWork::withheld, r, &shown))
          co_return fmt_sync_error(*failed);
        break;
      }
      case MessageTry::Kind::body: {
        std::int64_t id = 0;
        // stoll throws on a key that doesn't start with a number or is out of range; that try is
        // skipped and the rest go on.
        try {
          id = std::stoll(one.key);
        } catch (const std::exception&) {
          break;
        }
        // No result comes back from a body's try; a session it ended is noticed by the check after
        // the switch.
        co_await try_body(session, work, services, id);
        break;
      }
    }
    // The try ended the session: it waits longer now, and the rest go first in the next one.
    if (!session_usable(session)) co_return lost_text();
  }
  co_return std::nullopt;
}

}  // namespace tevra
