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

imap::Command flag_fetch_command(const ServerCaps& caps, std::uint32_t lower, std::optional<std::uint32_t> upper,
                                 std::optional<std::uint64_t> changed_since) {
  std::string set = std::to_string(lower) + ":";
  set += upper ? std::to_string(*upper) : std::string("*");
  imap::Command fetch("UID FETCH");
  fetch.atom(set).atom(flag_fetch_items(caps, changed_since));
  return fetch;
}

// Outside the coroutine: braced lists of literals there trip the compiler.
imap::UntaggedFilter fetch_answers() { return imap::keep_names({"FETCH"}); }

asio::awaitable<imap::ImapResult<std::vector<FetchedFlags>>> fetch_flags_of(
    ImapSession& session, std::uint32_t lower, std::optional<std::uint32_t> upper,
    std::optional<std::uint64_t> changed_since, imap::UnreadableAnswers unreadable) {
  std::vector<FetchedFlags> out;
  std::optional<std::string> bad_answer;
  const bool labels = session.caps.gmail_ext;
  auto sink = [&](imap::Response&& r) {
    if (bad_answer) return;
    auto f = imap::read_fetch(r);
    if (!f) {
      bad_answer = f.error();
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
    out.push_back(std::move(ff));
  };
  imap::Command fetch = flag_fetch_command(session.caps, lower, upper, changed_since);
  auto r = co_await run_command(session, fetch, fetch_answers(), sink, unreadable);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (bad_answer) co_return std::unexpected(imap::ImapError{imap::ImapError::Kind::parse, *bad_answer});
  co_return out;
}

}  // namespace

asio::awaitable<imap::ImapResult<std::vector<FetchedFlags>>> fetch_flags(ImapSession& session, std::uint32_t lower,
                                                                        std::optional<std::uint32_t> upper,
                                                                        std::optional<std::uint64_t> changed_since) {
  // Changes since a MODSEQ can't be told from messages left out: an answer passed over fails.
  co_return co_await fetch_flags_of(session, lower, upper, changed_since, imap::UnreadableAnswers::fail);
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
  // An answer that can't be read leaves its message out, like one that never came.
  auto answers =
      co_await fetch_flags_of(session, slice.first, slice.last, std::nullopt, imap::UnreadableAnswers::salvage);
  if (!answers) co_return std::unexpected(folder_command_error("UID FETCH", answers.error()));
  // Every message of the slice is held here and was just listed by the window search: one the
  // answer leaves out keeps its stored flags, and the sweep stays on the slice, so the next pass
  // asks for it again instead of passing it over.
  if (!answers_every_uid(uids, slice, *answers)) co_return std::move(*answers);
  if (auto put = kv_put(*context.store, key, std::to_string(slice.next)); !put)
    co_return std::unexpected(SyncError(put.error()));
  co_return std::move(*answers);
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
