#include "mail/sync/flags.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "mail/store/kv.h"
#include "mail/sync/headers.h"
#include "net/imap/command.h"
#include "net/imap/records.h"

namespace tevra {

namespace asio = boost::asio;

std::string flag_fetch_items(const ServerCaps& caps, std::optional<std::uint64_t> changed_since) {
  std::string items = "(UID FLAGS";
  if (caps.condstore) items += " MODSEQ";
  if (caps.gmail_ext) items += " X-GM-LABELS";
  items += ")";
  if (changed_since) items += " (CHANGEDSINCE " + std::to_string(*changed_since) + ")";
  return items;
}

namespace {

std::string range_set(std::uint32_t lower, std::optional<std::uint32_t> upper) {
  return std::to_string(lower) + ":" + (upper ? std::to_string(*upper) : std::string("*"));
}

// Outside the coroutine: braced lists of literals there trip the compiler.
imap::UntaggedFilter fetch_answers() { return imap::keep_names({"FETCH"}); }

// Whether a fetch tells of its unreadable answers in a "[mail]" line.
enum class TellUnreadable : std::uint8_t { no, yes };

// UID FETCH of `set`; answers below `lower` are dropped.
asio::awaitable<imap::ImapResult<FlagFetch>> fetch_flags_of(ImapSession& session, std::string set, std::uint32_t lower,
                                                            std::optional<std::uint64_t> changed_since,
                                                            TellUnreadable tell = TellUnreadable::yes) {
  FlagFetch out;
  std::optional<std::string> first_unreadable;
  const bool labels = session.caps.gmail_ext;
  // Each answer is read on its own: one whose item can't be read costs its message alone.
  auto sink = [&](imap::Response&& r) {
    auto f = imap::read_fetch(r, imap::FetchReading::salvage);
    if (!f || f->skipped_item) {
      if (!first_unreadable) first_unreadable = f ? *f->skipped_item : f.error();
      if (f && f->uid) out.unreadable_uids.push_back(*f->uid);
      else ++out.unreadable_unknown;
      return;
    }
    if (!f->uid || *f->uid < lower) return;
    // An item asked for and not answered says nothing: a FETCH without FLAGS
    // (an unsolicited MODSEQ update, say) is no "no flags", and one without
    // X-GM-LABELS no "no labels", which would take the message out of its folders.
    if (f->flags.empty()) return;
    FetchedFlags ff;
    ff.uid = *f->uid;
    for (const auto& list : f->flags)
      for (const auto& flag : list) ff.flags |= flag_bit(flag);
    ff.modseq = f->modseq;
    if (labels) ff.labels = f->gm_labels;
    out.answers.push_back(std::move(ff));
  };
  imap::Command fetch("UID FETCH");
  fetch.atom(set).atom(flag_fetch_items(session.caps, changed_since));
  // An answer over the reader's bounds was passed over whole: the stream is in step.
  auto r = co_await run_command(session, fetch, fetch_answers(), sink, imap::UnreadableAnswers::salvage);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (r->unreadable > 0) {
    out.unreadable_unknown += r->unreadable;
    if (!first_unreadable) first_unreadable = r->first_unreadable;
  }
  if (first_unreadable && tell == TellUnreadable::yes) {
    std::string why = std::to_string(out.unreadable_uids.size() + out.unreadable_unknown) +
                      " answer(s) could not be read, their messages keep their stored flags";
    if (!out.unreadable_uids.empty()) why += " (UID " + uid_set(out.unreadable_uids) + ")";
    log_unreadable_answer(session, fetch, why + "; first: " + *first_unreadable);
  }
  co_return out;
}

}  // namespace

asio::awaitable<imap::ImapResult<FlagFetch>> fetch_flags(ImapSession& session, std::uint32_t lower,
                                                        std::optional<std::uint32_t> upper,
                                                        std::optional<std::uint64_t> changed_since) {
  co_return co_await fetch_flags_of(session, range_set(lower, upper), lower, changed_since);
}

asio::awaitable<imap::ImapResult<FlagFetch>> fetch_flags_of_uids(ImapSession& session,
                                                                const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) co_return FlagFetch{};
  // Those asked again were told of when first read unreadably: a line a minute would say nothing new.
  co_return co_await fetch_flags_of(session, uid_set(uids), 1, std::nullopt, TellUnreadable::no);
}

std::uint32_t parse_sweep_cursor(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return value;
}

SweepSlice sweep_slice(const std::vector<std::uint32_t>& uids, std::uint32_t resume, std::size_t max) {
  std::size_t start = static_cast<std::size_t>(std::lower_bound(uids.begin(), uids.end(), resume) - uids.begin());
  if (start == uids.size()) start = 0;
  const std::size_t end = std::min(start + max, uids.size());
  return {uids[start], uids[end - 1], end < uids.size() ? uids[end] : 0};
}

asio::awaitable<SyncResult<std::vector<FetchedFlags>>> diff_flags(
    ImapSession& session, const SyncContext& context, const SyncFolder& folder,
    const std::map<std::uint32_t, std::uint32_t>& local_flags, std::uint32_t lower) {
  std::vector<std::uint32_t> uids;
  for (auto it = local_flags.lower_bound(lower); it != local_flags.end(); ++it) uids.push_back(it->first);
  if (uids.empty()) co_return std::vector<FetchedFlags>{};
  const std::string key = std::string(kv_keys::kFlagDiff) + folder.mailbox_id;
  auto stored = kv_get(*context.store, key);
  if (!stored) co_return std::unexpected(SyncError(stored.error()));
  const SweepSlice slice = sweep_slice(uids, parse_sweep_cursor(*stored));
  auto fetched = co_await fetch_flags_of(session, range_set(slice.first, slice.last), slice.first, std::nullopt);
  if (!fetched) co_return std::unexpected(folder_command_error("UID FETCH", fetched.error()));
  // Every message of the slice is held here and was just listed by the window search: one the
  // answer leaves out, or answers unreadably, keeps its stored flags and is asked for again.
  if (auto put = kv_put(*context.store, key, std::to_string(sweep_resume(uids, slice, fetched->answers))); !put)
    co_return std::unexpected(SyncError(put.error()));
  co_return std::move(fetched->answers);
}

std::uint32_t sweep_resume(const std::vector<std::uint32_t>& uids, const SweepSlice& slice,
                           const std::vector<FetchedFlags>& answers) {
  std::set<std::uint32_t> answered;
  for (const FetchedFlags& a : answers) answered.insert(a.uid);
  for (auto it = std::lower_bound(uids.begin(), uids.end(), slice.first); it != uids.end() && *it <= slice.last; ++it)
    if (!answered.contains(*it)) return *it == slice.first ? slice.next : *it;
  return slice.next;
}

bool answers_every_uid(const std::vector<std::uint32_t>& uids, const SweepSlice& slice,
                       const std::vector<FetchedFlags>& answers) {
  std::set<std::uint32_t> answered;
  for (const FetchedFlags& a : answers) answered.insert(a.uid);
  for (auto it = std::lower_bound(uids.begin(), uids.end(), slice.first); it != uids.end() && *it <= slice.last; ++it)
    if (!answered.contains(*it)) return false;
  return true;
}

}  // namespace tevra
