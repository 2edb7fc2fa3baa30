#include "mail/host/move_by_copy.h"

#include <algorithm>
#include <string>
#include <vector>

#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/uid_ranges.h"
#include "net/imap/command.h"
#include "net/imap/records.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

using Copies = std::map<std::int64_t, StepCopy>;

ImapStepOutcome retry(std::string text, std::int64_t not_before_ms = 0) {
  return {ImapStepOutcome::Kind::retry, std::move(text), not_before_ms};
}

// Nothing to keep, or kept with the row.
bool keep(const ImapStepJob& job, const Copies& changed) {
  return changed.empty() || !job.keep_copies || job.keep_copies(changed);
}

const char* const kNotKept = "the move's progress could not be saved";

StepCopy copy_state(const ImapStepJob& job, std::int64_t uid) {
  auto it = job.copies.find(uid);
  return it == job.copies.end() ? StepCopy{} : it->second;
}

// "<id>" for a stored id with or without its angle brackets: the brackets keep a short id from
// matching inside a longer one.
std::optional<std::string> searched_id(const ImapStepJob& job, std::int64_t uid) {
  auto it = job.message_ids.find(uid);
  if (it == job.message_ids.end()) return std::nullopt;
  std::string_view id = it->second;
  while (!id.empty() && (id.front() == '<' || id.front() == ' ')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '>' || id.back() == ' ')) id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  std::string bracketed = "<" + std::string(id) + ">";
  if (!searchable_message_id(bracketed)) return std::nullopt;
  return bracketed;
}

// The target's UIDs of messages with that Message-ID from `floor` on.
asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapCommandError>> copies_in_target(
    ImapSession& session, const std::string& message_id, std::optional<std::uint32_t> floor) {
  imap::Command c("UID");
  c.atom("SEARCH");
  if (floor) c.atom("UID").atom(std::to_string(*floor) + ":*");
  c.atom("HEADER").atom("Message-ID").astring(message_id);
  auto r = co_await uid_search(session, std::move(c));
  if (!r) co_return std::unexpected(imap_command_error(r.error()));
  // "n:*" names the last message even below n.
  std::erase_if(*r, [&](std::uint32_t u) { return u == 0 || (floor && u < *floor); });
  co_return std::move(*r);
}

// What became of each unanswered COPY, by source UID: the copy found in the target (made), or
// nothing there (none, to be copied). Source messages sharing a Message-ID take the copies found
// one each; the lowest floor of theirs bounds the search.
asio::awaitable<std::expected<Copies, ImapStepOutcome>> look_for_copies(ImapSession& session, const ImapStepJob& job,
                                                                        const std::vector<std::int64_t>& unanswered) {
  Copies out;
  struct Group {
    std::vector<std::int64_t> uids;
    std::optional<std::uint32_t> floor;
    bool unbounded = false;
  };
  std::map<std::string, Group> by_id;
  for (std::int64_t uid : unanswered) {
    const auto id = searched_id(job, uid);
    if (!id) {
      out[uid] = StepCopy{};
      continue;
    }
    Group& g = by_id[*id];
    g.uids.push_back(uid);
    const auto floor = copy_state(job, uid).floor;
    if (!floor) g.unbounded = true;
    else g.floor = g.floor ? std::min(*g.floor, *floor) : *floor;
  }
  if (by_id.empty()) co_return out;
  const FolderRef target{job.dest_mailbox_id, job.dest_path};
  auto visit = co_await enter_folder(session, target, FolderWork::action, FolderOpen::examine);
  if (!visit) co_return std::unexpected(retry(folder_shut_text(visit.error())));
  for (const auto& [id, group] : by_id) {
    auto found = co_await copies_in_target(session, id, group.unbounded ? std::nullopt : group.floor);
    if (!found) co_return std::unexpected(outcome_of(found.error()));
    for (std::size_t i = 0; i < group.uids.size(); ++i) {
      if (i < found->size()) out[group.uids[i]] = StepCopy{StepCopy::State::made, 0, std::nullopt, (*found)[i]};
      else out[group.uids[i]] = StepCopy{};
    }
  }
  co_return out;
}

// The copies' UIDs by source UID, from the COPY's COPYUID answer when it names as many of each.
std::map<std::uint32_t, std::uint32_t> copied_uids(const imap::CommandResult& answer, std::size_t sent) {
  std::map<std::uint32_t, std::uint32_t> out;
  const auto code = imap::read_copyuid(answer.completion);
  if (!code) return out;
  // More UIDs than were copied (a "*" among them, say) is an answer not to be trusted.
  const auto expand = [sent](const std::vector<imap::SeqRange>& ranges) {
    std::uint64_t count = 0;
    for (auto [first, last] : ranges) count += std::uint64_t(std::max(first, last)) - std::min(first, last) + 1;
    std::vector<std::uint32_t> uids;
    if (count > sent) return uids;
    for (auto [first, last] : ranges)
      for (std::uint64_t u = std::min(first, last); u <= std::max(first, last); ++u)
        uids.push_back(static_cast<std::uint32_t>(u));
    return uids;
  };
  const auto source = expand(code->source);
  const auto dest = expand(code->dest);
  if (source.empty() || source.size() != dest.size()) return out;
  for (std::size_t i = 0; i < source.size(); ++i) out[source[i]] = dest[i];
  return out;
}

}  // namespace

bool moves_by_copy(const ImapSession& session, const ImapStepJob& job) {
  if (job.action != ImapStepJob::Action::move_to) return false;
  if (!session.caps.move_ext) return true;
  return std::any_of(job.copies.begin(), job.copies.end(),
                     [](const auto& c) { return c.second.state != StepCopy::State::none; });
}

asio::awaitable<ImapStepOutcome> move_by_copy(ImapSession& session, ImapStepJob job,
                                              std::optional<SelectedMailbox>& current) {
  std::vector<std::uint32_t> uids;
  for (auto u : job.uids)
    if (u >= 0 && u <= 4294967295LL) uids.push_back(static_cast<std::uint32_t>(u));
  if (uids.empty()) co_return ImapStepOutcome{};

  // COPYs that went unanswered: looked for once the server has had time to finish them. One sent
  // "later" than now was sent before the clock went back, long enough ago.
  std::vector<std::int64_t> unanswered;
  std::int64_t settled_at = 0;
  const std::int64_t now = now_ms();
  for (std::uint32_t uid : uids) {
    const StepCopy c = copy_state(job, uid);
    if (c.state != StepCopy::State::sent) continue;
    unanswered.push_back(uid);
    if (c.at_ms <= now) settled_at = std::max(settled_at, c.at_ms + kCopySettleMs);
  }
  if (!unanswered.empty()) {
    if (now < settled_at)
      co_return retry("no answer came to the copy into " + job.dest_path + ": it is looked for there first",
                      settled_at);
    current.reset();
    auto found = co_await look_for_copies(session, job, unanswered);
    if (!found) co_return found.error();
    if (!keep(job, *found)) co_return retry(kNotKept);
    for (const auto& [uid, c] : *found) job.copies[uid] = c;
  }

  const FolderOpen open = current && current->path == job.path ? FolderOpen::select_kept : FolderOpen::select;
  current.reset();
  const FolderRef source{job.mailbox_id, job.path};
  auto visit = co_await enter_folder(session, source, FolderWork::action, open);
  if (!visit) co_return retry(folder_shut_text(visit.error()));
  current = SelectedMailbox{job.path, visit->opened().uid_validity};
  if (job.uidvalidity && *job.uidvalidity != current->uidvalidity) co_return retry("uidvalidity_changed");

  std::vector<std::uint32_t> to_copy;
  for (std::uint32_t uid : uids)
    if (copy_state(job, uid).state != StepCopy::State::made) to_copy.push_back(uid);
  for (const std::string& set : uid_set_chunks(to_copy)) {
    const std::vector<std::uint32_t> members = uids_of(parse_uid_ranges(set).value_or(UidRanges{}));
    const std::int64_t at = now_ms();
    Copies sent;
    for (std::uint32_t uid : members) sent[uid] = StepCopy{StepCopy::State::sent, at, job.dest_uid_next, std::nullopt};
    if (!keep(job, sent)) co_return retry(kNotKept);
    auto c = uid_command("COPY", set);
    c.astring(job.dest_path);
    auto copied = co_await run_step_command(session, std::move(c));
    if (!copied) {
      current.reset();
      const ImapCommandError& e = copied.error();
      ImapStepOutcome outcome = outcome_of(e);
      if (e.kind == ImapCommandError::kRefused || e.unsent || e.held) {
        // The server made no copy: nothing is looked for next time.
        Copies none;
        for (std::uint32_t uid : members) none[uid] = StepCopy{};
        (void)keep(job, none);
      } else {
        outcome.not_before_ms = at + kCopySettleMs;
      }
      co_return outcome;
    }
    const auto dest = copied_uids(*copied, members.size());
    Copies made;
    for (std::uint32_t uid : members) {
      auto it = dest.find(uid);
      made[uid] = StepCopy{StepCopy::State::made, 0, std::nullopt,
                           it == dest.end() ? std::nullopt : std::optional<std::uint32_t>(it->second)};
    }
    if (!keep(job, made)) co_return retry(kNotKept);
  }

  std::vector<imap::Command> commands;
  for (const std::string& set : uid_set_chunks(uids)) {
    commands.push_back(uid_command("STORE", set));
    commands.back().atom("+FLAGS.SILENT").atom("(\\Deleted)");
    // Without UIDPLUS a plain EXPUNGE would also remove other clients' deletions: the copies stay marked.
    if (session.caps.uidplus) commands.push_back(uid_command("EXPUNGE", set));
  }
  for (auto& c : commands) {
    auto r = co_await run_step_command(session, std::move(c));
    if (!r) {
      current.reset();
      co_return outcome_of(r.error());
    }
  }
  co_return ImapStepOutcome{};
}

}  // namespace tevra
