#pragma once
// Messages whose own fetch or command ended a session: the user's action on one, or its body fetch (a
// header fetch's ends are kept with its folder's sets, header_breaks.h). A server that drops the
// connection, or stops answering, whenever it is asked for one message would otherwise take every
// session down with it, at the pace of the account's loop, for as long as the message exists. One rule
// paces them all: such a message is tried again only after a delay counted from when that try ended,
// doubling with each further end, up to hours; and its try comes after the rest of a session's work
// (the message turn, message_turn.h), so nothing waits behind it.
//
// Bodies of one folder that end sessions one after another, none answered between, are the folder's
// body work breaking rather than its messages: past kFolderBodyEndsInARow the folder's body work is set
// aside as a folder's break is, at the folder's pace.
//
// The book lives with the account's context (a restarted task takes it over) and is kept in the
// account's `kv` row (message_breaks_kept.h), so a restart of the program waits out the same delays.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/actor/folder_faults.h"
#include "mail/sync/message_pace.h"
#include "util/guarded.h"

namespace tevra {

// Bodies of one folder ending sessions in a row, none of the folder's answered between, before the
// folder's body work is what breaks.
inline constexpr std::uint32_t kFolderBodyEndsInARow = 3;

enum class MessageWork : std::uint8_t {
  action,  // one of the user's queued actions, by op id
  body,    // a message's body, by message id
};

struct MessageBreak {
  // Sessions its own try ended; 0: asked together with others when their fetch ended one, so asked
  // for alone from now on, once.
  std::uint32_t ends = 0;
  std::int64_t ended_ms = 0;  // when the last ended, or when it was set apart
  std::string words;          // what the last end met
  std::string mailbox_id;     // a body's folder; empty for an action
  bool operator==(const MessageBreak&) const = default;
};

// What an end of a body's fetch came to.
struct BodyEnd {
  MessageBreak kept;
  // Set when this end made the folder's run of ends reach kFolderBodyEndsInARow (or go past it): the
  // folder's body work waits this long.
  std::optional<std::int64_t> folder_delay_ms;
};

class MessageBreaks {
 public:
  explicit MessageBreaks(MessagePace pace = {}) : pace_(pace) {}
  // When it may be tried again.
  [[nodiscard]] std::int64_t due_ms(const MessageBreak& b) const { return message_retry_due_ms(b.ends, b.ended_ms, pace_); }
  [[nodiscard]] const MessagePace& pace() const { return pace_; }

  // An action's command ended the session at `now`: answers the entry as kept.
  MessageBreak note_action_end(const std::string& op_id, std::int64_t now, std::string words);
  // A body's own fetch ended the session at `now`; `folder_delays` pace its folder's body work once
  // its bodies keep ending sessions.
  BodyEnd note_body_end(std::int64_t message_id, const std::string& mailbox_id, std::int64_t now, std::string words,
                        const FolderRetryDelays& folder_delays);
  // Asked for together when their fetch ended the session: each is asked for alone from now on.
  void note_bodies_apart(const std::vector<std::pair<std::int64_t, std::string>>& bodies, std::int64_t now);
  // A fetch of the folder's bodies ended a session, whichever message it was: answers the folder's body
  // work's wait once its run of such ends reaches kFolderBodyEndsInARow.
  std::optional<std::int64_t> note_folder_body_end(const std::string& mailbox_id,
                                                   const FolderRetryDelays& folder_delays);
  // A body of the folder came: its run of ends is over.
  void note_body_answered(const std::string& mailbox_id);
  // Whether some folder's bodies have ended sessions lately.
  [[nodiscard]] bool any_body_rows();

  [[nodiscard]] std::optional<MessageBreak> find(MessageWork work, const std::string& key);
  [[nodiscard]] std::optional<MessageBreak> find_body(std::int64_t message_id);
  // The words of its last end while it waits out its delay at `now`; none when it may be tried.
  [[nodiscard]] std::optional<std::string> waiting(MessageWork work, const std::string& key, std::int64_t now);
  // It went without ending a session (done, answered, gone): true when one was kept.
  bool forget(MessageWork work, const std::string& key);
  bool forget_body(std::int64_t message_id) { return forget(MessageWork::body, std::to_string(message_id)); }
  // Every entry of a work, by key.
  [[nodiscard]] std::vector<std::pair<std::string, MessageBreak>> all(MessageWork work);
  [[nodiscard]] bool empty();
  // No message and no folder's run of ends: nothing worth a row.
  [[nodiscard]] bool nothing_kept();

  // The book as kept in the account's `kv` row, and taken in from it beside what the book holds (a
  // restarted task's own entries come first). A text that can't be read changes nothing: false.
  [[nodiscard]] std::string text();
  bool restore(std::string_view text);
  // Whether the book changed since the last call: the kept row is written again only then.
  [[nodiscard]] bool take_changed();
  // The kept row could not be written: it is written again at the next chance.
  void mark_changed();

 private:
  struct Book {
    std::map<std::pair<MessageWork, std::string>, MessageBreak> messages;
    struct Row {
      std::uint32_t ends = 0;     // bodies of the folder whose fetch ended a session, in a row
      std::int64_t delay_ms = 0;  // the folder's body work's last wait, grown while the run goes on
    };
    std::map<std::string, Row> body_rows;  // by mailbox id
    bool changed = false;
  };
  MessagePace pace_;
  Guarded<Book> book_;
};

// "the server drops the connection when asked for it" with what the last end met: the words of an
// action, or a kept-back message, waiting out its delay.
[[nodiscard]] std::string message_break_words(std::string_view met);

}  // namespace tevra
