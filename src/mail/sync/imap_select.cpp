#include "mail/sync/imap_select.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "mail/sync/headers.h"
#include "net/imap/parser.h"
#include "net/imap/records.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra {

namespace asio = boost::asio;

namespace {
imap::UntaggedFilter search_filter() { return imap::keep_names({"SEARCH", "ESEARCH"}); }
// The window search also keeps the folder's count as the server moves it meanwhile.
imap::UntaggedFilter counted_search_filter() { return imap::keep_names({"SEARCH", "ESEARCH", "EXISTS", "EXPUNGE"}); }
imap::UntaggedFilter fetch_filter() { return imap::keep_names({"FETCH"}); }
// Built outside the coroutines: braced lists of literals there trip g++ 12.
std::vector<std::string> search_answers() { return {"SEARCH", "ESEARCH"}; }

}  // namespace

std::string imap_search_date(std::int64_t since_ms) {
  using namespace std::chrono;
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor division so an instant before 1970 lands on its own day.
  std::int64_t secs = since_ms / 1000 - (since_ms % 1000 < 0 ? 1 : 0);
  std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  if (!ymd.ok() || int(ymd.year()) < 1 || int(ymd.year()) > 9999) return "01-Jan-1970";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", unsigned(ymd.day()), months[unsigned(ymd.month()) - 1],
                int(ymd.year()));
  return buf;
}

namespace {

// UID SEARCH (SINCE <date>) or UID SEARCH ALL.
imap::Command window_search(std::optional<std::int64_t> since_ms) {
  imap::Command search("UID SEARCH");
  if (since_ms) search.atom("SINCE").atom(imap_search_date(*since_ms));
  else search.atom("ALL");
  return search;
}

// uid_search, keeping `keep`'s answers beside the search's own; those others are left in `others`.
asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> run_uid_search(ImapSession& session,
                                                                             imap::Command search,
                                                                             imap::UntaggedFilter keep,
                                                                             std::vector<imap::Response>& others) {
  // A search always answers, if only with an empty "* SEARCH": its tagged OK alone
  // is no answer, and never reads as "no messages".
  search.requires_answer(search_answers());
  auto r = co_await run_command(session, search, std::move(keep));
  if (!r) co_return std::unexpected(std::move(r).error());
  for (const imap::Response& resp : r->untagged)
    if (resp.name != "SEARCH" && resp.name != "ESEARCH") others.push_back(resp);
  auto uids = imap::search_answer_numbers(std::move(r->untagged), true);
  if (!uids) {
    imap::ImapError error{imap::ImapError::Kind::unreadable, std::move(uids).error()};
    log_unreadable_answer(session, search, error.text);
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*uids);
}

// The fewest messages the folder held from its SELECT (`exists`) through `answers`, in the order
// they came: each EXISTS sets the count, each EXPUNGE takes one.
std::uint32_t fewest_counted(std::uint32_t exists, const std::vector<imap::Response>& answers) {
  std::uint32_t count = exists, fewest = exists;
  for (const imap::Response& r : answers) {
    if (r.name == "EXISTS" && r.number) count = *r.number;
    else if (r.name == "EXPUNGE" && count > 0) --count;
    fewest = std::min(fewest, count);
  }
  return fewest;
}

}  // namespace

asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> uid_search(ImapSession& session,
                                                                         imap::Command search) {
  std::vector<imap::Response> others;
  co_return co_await run_uid_search(session, std::move(search), search_filter(), others);
}

asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> search_since_for_sync(
    ImapSession& session, std::optional<std::int64_t> since_ms, std::uint32_t exists) {
  const imap::Command search = window_search(since_ms);
  std::vector<imap::Response> counts;
  auto uids = co_await run_uid_search(session, search, counted_search_filter(), counts);
  if (!uids || since_ms || !uids->empty()) co_return std::move(uids);
  // The server may tell of messages leaving or coming on either side of its answer: the answer is
  // weighed against the fewest the folder held meanwhile.
  if (const std::uint32_t fewest = fewest_counted(exists, counts); fewest > 0) {
    imap::ImapError error{imap::ImapError::Kind::unreadable,
                          "the search for every message listed none, which contradicts the folder's count of " +
                              std::to_string(fewest) + (fewest == 1 ? " message" : " messages")};
    log_unreadable_answer(session, search, error.text);
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(uids);
}

asio::awaitable<imap::ImapResult<void>> confirm_empty_window(ImapSession& session, std::int64_t since_ms,
                                                            const std::vector<std::uint32_t>& held) {
  if (held.empty()) co_return imap::ImapResult<void>{};
  // A FETCH, not another search: a server whose searches fail would answer that one empty too.
  imap::Command fetch("UID FETCH");
  fetch.atom(uid_set(held)).atom("(UID)");
  auto r = co_await run_command(session, fetch, fetch_filter());
  if (!r) co_return std::unexpected(std::move(r).error());
  std::set<std::uint32_t> there;
  for (const imap::Response& resp : r->untagged)
    if (auto f = imap::read_fetch(resp); f && f->uid && std::binary_search(held.begin(), held.end(), *f->uid))
      there.insert(*f->uid);
  if (there.empty()) co_return imap::ImapResult<void>{};
  const std::string held_there = there.size() == 1 ? std::string("1 held message is")
                                                  : std::to_string(there.size()) + " held messages are";
  imap::ImapError error{imap::ImapError::Kind::unreadable, "the search since " + imap_search_date(since_ms) +
                                                               " listed none, but " + held_there + " still on the server"};
  log_unreadable_answer(session, window_search(since_ms), error.text);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> list_uids_from(ImapSession& session,
                                                                             std::uint32_t lower) {
  lower = std::max<std::uint32_t>(lower, 1);
  imap::Command fetch("UID FETCH");
  fetch.atom(std::to_string(lower) + ":*").atom("(UID)");
  auto r = co_await run_command(session, fetch, fetch_filter());
  if (!r) co_return std::unexpected(std::move(r).error());
  std::vector<std::uint32_t> out;
  for (const imap::Response& resp : r->untagged)
    if (auto f = imap::read_fetch(resp); f && f->uid && *f->uid >= lower) out.push_back(*f->uid);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

asio::awaitable<Result<std::vector<std::uint32_t>>> search_since(ImapSession& session,
                                                                  std::optional<std::int64_t> since_ms) {
  auto uids = co_await uid_search(session, window_search(since_ms));
  if (!uids) co_return fail(imap_error_text(uids.error()));
  co_return std::move(*uids);
}

MailboxCursor cursor_after_select(const SelectInfo& select, std::optional<std::uint32_t> floor_uid,
                                  bool backfill_pending) {
  MailboxCursor c;
  c.uidvalidity = select.uid_validity;
  if (select.uid_next) c.uidnext = *select.uid_next;
  // Mod-sequences above the signed range cannot be stored in an INTEGER column;
  // leaving it absent makes the next pass a full comparison instead of a wrong one.
  if (select.highest_modseq && *select.highest_modseq <= static_cast<std::uint64_t>(INT64_MAX))
    c.highestmodseq = static_cast<std::int64_t>(*select.highest_modseq);
  if (floor_uid) c.floor_uid = *floor_uid;
  c.backfill_state = backfill_pending ? "pending" : "done";
  return c;
}

bool uidvalidity_changed(const std::optional<MailboxCursor>& stored, const SelectInfo& select) {
  return stored && stored->uidvalidity && *stored->uidvalidity != static_cast<std::int64_t>(select.uid_validity);
}

MailboxCursor cursor_after_reset(std::uint32_t new_uidvalidity) {
  MailboxCursor c;
  c.uidvalidity = new_uidvalidity;
  return c;
}

}  // namespace tevra
