#pragma once
// Learning the server's flags of messages already held: one UID FETCH over a
// range (optionally CHANGEDSINCE a MODSEQ), or a rotating sweep of at most 2000
// local UIDs per pass that remembers where the next pass resumes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"

namespace tevra {

inline constexpr std::size_t kFlagSweepSlice = 2000;

struct FetchedFlags {
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> modseq;
  // Only on servers with X-GM-EXT-1, and only when the answer carried X-GM-LABELS.
  std::optional<std::vector<std::string>> labels;
};

// "(UID FLAGS[ MODSEQ][ X-GM-LABELS])[ (CHANGEDSINCE n)]" for the session's capabilities.
[[nodiscard]] std::string flag_fetch_items(const ServerCaps& caps, std::optional<std::uint64_t> changed_since);

// A flag fetch's answers, and what of it could not be read. The line of such an answer came
// whole (the stream is in step), so it costs only its message, which keeps its stored flags.
struct FlagFetch {
  std::vector<FetchedFlags> answers;
  std::vector<std::uint32_t> unreadable_uids;  // an item of their answer could not be read
  std::size_t unreadable_unknown = 0;          // answers that could not be tied to a UID
  [[nodiscard]] bool complete() const { return unreadable_uids.empty() && unreadable_unknown == 0; }
};

// UID FETCH lower:upper (or lower:*). Answers below `lower` or without UID are dropped; an
// answer without FLAGS says nothing, and one with an item that can't be read (FLAGS NIL,
// MODSEQ (x1), a line over the bound) is counted in FlagFetch, never read as flags. Fails
// with the client's error record (a refusal is NO).
boost::asio::awaitable<imap::ImapResult<FlagFetch>> fetch_flags(
    ImapSession& session, std::uint32_t lower, std::optional<std::uint32_t> upper,
    std::optional<std::uint64_t> changed_since);

// UID FETCH of exactly `uids` (a set kept small by the caller: it goes on one command line), read
// as fetch_flags reads its answers, but telling nothing of those that can't be read (they are asked
// again, and were told of the first time). An empty list sends nothing.
boost::asio::awaitable<imap::ImapResult<FlagFetch>> fetch_flags_of_uids(ImapSession& session,
                                                                       const std::vector<std::uint32_t>& uids);

// The stored resume point: decimal with an optional "+"; anything else is 0.
[[nodiscard]] std::uint32_t parse_sweep_cursor(const std::optional<std::string>& text);

struct SweepSlice {
  std::uint32_t first = 0, last = 0;  // the UID range to fetch
  std::uint32_t next = 0;             // where the following pass resumes (0: from the start)
};
// The slice of the ascending `uids` (non-empty) a pass fetches from `resume`.
[[nodiscard]] SweepSlice sweep_slice(const std::vector<std::uint32_t>& uids, std::uint32_t resume,
                                     std::size_t max = kFlagSweepSlice);
// Whether `answers` hold every one of the ascending `uids` within the slice's range.
[[nodiscard]] bool answers_every_uid(const std::vector<std::uint32_t>& uids, const SweepSlice& slice,
                                     const std::vector<FetchedFlags>& answers);
// Where the pass after the one that fetched `slice` resumes: the slice's `next` when every
// message of it answered; else the first one left unanswered, so the next pass asks it again;
// but when that one is the slice's first (the pass began at it), past the slice, so a message
// that never answers can't hold the sweep on one slice: it is asked again when the sweep comes
// round (at once, for a folder of one slice).
[[nodiscard]] std::uint32_t sweep_resume(const std::vector<std::uint32_t>& uids, const SweepSlice& slice,
                                         const std::vector<FetchedFlags>& answers);

// One sweep pass over the locally held UIDs at or above `lower`; the resume
// point lives in `kv` under "flagdiff:" + mailbox id (see sweep_resume). `local_flags`
// holds only UIDs the server has just listed: those a FETCH leaves unanswered, or
// answers unreadably, keep their stored flags. A FETCH the server refuses fails the
// folder (folder_command_error).
boost::asio::awaitable<SyncResult<std::vector<FetchedFlags>>> diff_flags(ImapSession& session,
                                                                        const SyncContext& context,
                                                                        const SyncFolder& folder,
                                                                        const std::map<std::uint32_t, std::uint32_t>& local_flags,
                                                                        std::uint32_t lower);

}  // namespace tevra
