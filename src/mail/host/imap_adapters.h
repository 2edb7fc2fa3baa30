#pragma once
// One IMAP operation run to its end on a session the caller holds, through the folder's door, with a
// plain answer: replaying an operation step (flags, copy, move), appending a
// message and finding its new UID, looking a message up by Message-ID,
// deleting one message. The session stays with the caller, the last mailbox
// still selected.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/folder_door.h"
#include "mail/session/imap_session.h"
#include "mail/store/mail_store.h"
#include "mail/store/mailbox_role.h"

namespace tevra {

// How far a move made by COPY (the server has no MOVE) got with one message, as kept with its row:
// nothing sent yet, its COPY sent and not answered (the server may hold the copy), or made.
struct StepCopy {
  enum class State : std::uint8_t { none, sent, made };
  State state = State::none;
  std::int64_t at_ms = 0;               // sent: when the COPY first went
  std::optional<std::uint32_t> floor;   // sent: the target's next UID when it went; older copies lie below
  std::optional<std::uint32_t> uid;     // made: the copy's UID, where the server said it
  bool operator==(const StepCopy&) const = default;
};
// Writes the copies' progress (by source UID) with the row; false when it could not be written.
using KeepCopies = std::function<bool(const std::map<std::int64_t, StepCopy>& changed)>;

// The step as the operation executor hands it over.
struct ImapStepJob {
  enum class Action : std::uint8_t { add_flags = 0, remove_flags = 1, move_to = 2, copy_to = 3 };
  std::optional<std::uint32_t> uidvalidity;  // of the source mailbox when planned
  std::string path;                          // source mailbox
  std::vector<std::int64_t> uids;            // sorted, unique
  Action action = Action::add_flags;
  std::uint32_t bits = 0;                    // flag bits for the flag actions
  std::string dest_mailbox_id;
  std::string dest_path;
  std::string mailbox_id;  // of the source mailbox: its gate is asked before it is opened
  // A move: each message's Message-ID and its copy's progress, by source UID, and the target's next
  // UID as last synced. A move made by COPY keeps each copy's progress through keep_copies before
  // the next command goes; without it, nothing is kept.
  std::map<std::int64_t, std::string> message_ids;
  std::map<std::int64_t, StepCopy> copies;
  std::optional<std::uint32_t> dest_uid_next;
  KeepCopies keep_copies;
};

// done; retry with a text (the server could not be reached or answered oddly);
// fail with a text (the server refused: NO or BAD).
struct ImapStepOutcome {
  enum class Kind : std::uint8_t { done, retry, fail };
  Kind kind = Kind::done;
  std::string text;
  std::int64_t not_before_ms = 0;  // retry: not before this time (ms since the epoch), whatever the row's delay
};

// What a step's failed command comes to: a refusal fails the row for good, anything else is tried again.
[[nodiscard]] ImapStepOutcome outcome_of(const ImapCommandError& e);
// One of a step's commands, run through the session's door.
boost::asio::awaitable<std::expected<imap::CommandResult, ImapCommandError>> run_step_command(ImapSession& session,
                                                                                             imap::Command command);
// "UID <verb> <set>".
[[nodiscard]] imap::Command uid_command(std::string_view verb, const std::string& set);

// "(\Seen \Answered)" for the bits 5; "()" for none. Unnamed bits are ignored.
[[nodiscard]] std::string imap_flag_list(std::uint32_t bits);

// The mailbox a run of steps last selected, so the next step on the same one
// needs no second SELECT (a selected mailbox keeps its UIDVALIDITY).
struct SelectedMailbox {
  std::string path;
  std::uint32_t uidvalidity = 0;
};

// Long UID sets go as several commands of bounded length, in order. With
// `selected`, a step on the mailbox already selected skips its SELECT; the
// record is cleared whenever a step does not end done.
boost::asio::awaitable<ImapStepOutcome> imap_apply_step(ImapSession& session, ImapStepJob job,
                                                        std::optional<SelectedMailbox>* selected = nullptr);

// Usable in a quoted HEADER search: not empty, ASCII, no quote, backslash, CR or LF.
[[nodiscard]] bool searchable_message_id(std::string_view message_id);

// APPEND without a date; the new copy's UID from APPENDUID, else by searching
// the message's Message-ID (none when it has none or it isn't searchable). A failure
// with neither `held` nor `unsent` nor kind kRefused may have left the copy on the
// server: the APPEND ended without its answer, or its copy's UID could not be found.
boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapCommandError>> imap_append(
    ImapSession& session, FolderRef folder, FolderWork work, std::vector<std::string> flags, std::string message);

// Selects the mailbox and searches the Message-ID header; an id that isn't
// searchable is refused ("unsearchable_message_id") before anything is sent.
boost::asio::awaitable<std::expected<bool, ImapCommandError>> imap_find_by_message_id(ImapSession& session,
                                                                                      FolderRef folder,
                                                                                      FolderWork work,
                                                                                      std::string message_id);

// Marks \Deleted and expunges just that UID (UID EXPUNGE only with UIDPLUS;
// without it the message stays marked rather than expunging others' deletions).
// A UID outside 1 to 4,294,967,295 is refused with "bad uid <n>" before anything is sent.
boost::asio::awaitable<std::expected<void, ImapCommandError>> imap_delete_uid(ImapSession& session, FolderRef folder,
                                                                             FolderWork work, std::int64_t uid);

// The account's mailbox of that role (id, path): the first by id.
[[nodiscard]] StoreResult<std::optional<std::pair<std::string, std::string>>> find_role_mailbox(
    MailStore& store, std::string_view account_id, MailboxRole role);

}  // namespace tevra
