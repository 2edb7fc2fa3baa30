#include "mail/sync/pass_steps.h"

#include <algorithm>

#include "mail/sync/flags.h"
#include "mail/sync/window_check.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// How a step's failure goes on: a refusal (or an answer in step without what it needed) leaves the
// pass working without the step; a break has ended the session. A store failure is the pass's own.
enum class StepEnd : std::uint8_t { refused, broke, pass };

StepEnd step_end(const SyncError& error) {
  if (std::holds_alternative<SyncErrorFolder>(error)) return StepEnd::refused;
  if (std::holds_alternative<SyncErrorImap>(error)) return StepEnd::broke;
  return StepEnd::pass;
}

// The window's search, with an empty answer under a window weighed against what is held.
asio::awaitable<SyncResult<std::vector<std::uint32_t>>> search_window(ImapSession& session, const SyncContext& context,
                                                                      const SyncFolder& folder, std::uint32_t exists) {
  auto listed = co_await search_since_for_sync(session, context.since_ms, exists);
  if (!listed) co_return std::unexpected(folder_command_error("UID SEARCH", listed.error()));
  if (listed->empty() && context.since_ms)
    if (auto r = co_await check_empty_window(session, *context.store, folder.mailbox_id, *context.since_ms); !r)
      co_return std::unexpected(std::move(r).error());
  co_return std::move(*listed);
}

}  // namespace

asio::awaitable<SyncResult<PassListing>> list_pass(ImapSession& session, const SyncContext& context,
                                                   const SyncFolder& folder, std::uint32_t exists,
                                                   std::optional<std::uint32_t> uidnext_before) {
  if (!uidnext_before) {
    auto listed = co_await search_window(session, context, folder, exists);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    // The search answered: a refusal of it met before ends here.
    FolderStep(session, FolderWork::listing).worked();
    co_return PassListing{std::move(*listed), true};
  }
  {
    FolderStep step(session, FolderWork::listing);
    if (!step.held()) {
      auto listed = co_await search_window(session, context, folder, exists);
      if (listed) {
        step.worked();
        co_return PassListing{std::move(*listed), true};
      }
      if (step_end(listed.error()) != StepEnd::refused) co_return std::unexpected(std::move(listed).error());
    }
  }
  // The search is the step's; the new mail is the folder's own work, listed as the pass's.
  auto fresh = co_await list_uids_from(session, *uidnext_before);
  if (!fresh) co_return std::unexpected(folder_command_error("UID FETCH", fresh.error()));
  co_return PassListing{std::move(*fresh), false};
}

asio::awaitable<SyncResult<PassFlagStep>> read_pass_flags(ImapSession& session, const SyncContext& context,
                                                          const SyncFolder& folder, const MailboxCursor& cursor,
                                                          const SelectInfo& select, bool initial,
                                                          const std::map<std::uint32_t, std::uint32_t>& held,
                                                          std::uint32_t lower) {
  PassFlagStep out;
  // A first pass's headers brought their flags: the mod-sequence its SELECT answered holds for them.
  out.read = initial;
  FolderStep step(session, FolderWork::flags);
  if (step.held()) co_return out;
  auto failed = [&out](SyncError error) -> SyncResult<PassFlagStep> {
    out.read = false;
    switch (step_end(error)) {
      case StepEnd::refused: return std::move(out);
      case StepEnd::broke: out.broke = std::move(error); return std::move(out);
      case StepEnd::pass: break;
    }
    return std::unexpected(std::move(error));
  };
  FlagFetch fetched;
  if (!initial) {
    if (session.caps.condstore && cursor.highestmodseq) {
      const auto stored = static_cast<std::uint64_t>(std::max<std::int64_t>(*cursor.highestmodseq, 0));
      if (select.highest_modseq != stored) {
        auto r = co_await fetch_flags(session, lower, std::nullopt, stored);
        if (!r) co_return failed(folder_command_error("UID FETCH", r.error()));
        fetched = std::move(*r);
      }
    } else {
      auto r = co_await diff_flags(session, context, folder, held, lower);
      if (!r) co_return failed(std::move(r).error());
      fetched.answers = std::move(*r);
    }
  }
  // A message whose answer could not be read keeps its stored flags and is remembered, to be asked
  // for again by later passes; the folder's mod-sequence moves on all the same, so no driver of
  // passes takes the folder for changed and runs it again at once.
  auto flagged = co_await recheck_flags(session, *context.store, folder, held, lower, std::move(fetched), now_ms());
  if (!flagged) co_return failed(std::move(flagged).error());
  step.worked();
  out.flags = std::move(*flagged);
  out.read = true;
  co_return out;
}

SelectInfo cursor_select(const SelectInfo& select, const MailboxCursor& cursor, bool flags_read) {
  SelectInfo out = select;
  if (flags_read) return out;
  out.highest_modseq.reset();
  if (cursor.highestmodseq && *cursor.highestmodseq >= 0)
    out.highest_modseq = static_cast<std::uint64_t>(*cursor.highestmodseq);
  return out;
}

}  // namespace tevra
