#pragma once
// What the delivery side of an account's outbox hands its IMAP side beside the store. The delivery
// talks to the SMTP server (or Graph) alone; the Sent copy of a message it delivered is written on
// the IMAP side, which reads here
//   - the rows the delivery marked sent whose copy no one has tried yet: their copy is appended
//     without a search first (any other 'sent' row may have met an APPEND whose answer was lost);
//   - the messages the server accepted that the store could not record (a full disk): their Sent
//     copy is written all the same, so the later look for those unconfirmed rows finds them. One
//     the server refused or did not answer is kept here and tried again, later each time.
// Kept in memory for the program's life and shared by every task: after a restart each copy is
// looked for before it is written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.h"

namespace tevra::outbox {

// The Sent copy of a message the server accepted that the store could not record.
struct UnrecordedCopy {
  std::string mime;
  std::int64_t refusals = 0;  // tries in a row the server refused or did not answer
  std::int64_t due_ms = 0;    // not tried again before
};

class DeliveredCopies {
 public:
  // The row is about to read 'sent' after its delivery; its Sent copy was never tried.
  void untried(std::string outbox_id);
  // True once for a row handed over untried (and forgets it): its copy goes without a search.
  [[nodiscard]] bool take_untried(std::string_view outbox_id);
  // A message the server accepted whose acceptance the store refused: its bytes, for the Sent
  // mailbox of its account.
  void unrecorded(std::string account_id, std::string mime);
  // One handed back by the IMAP side, tried or not.
  void unrecorded(std::string account_id, UnrecordedCopy copy);
  // The copies of the account (every account for the empty id) handed over unrecorded and due by
  // `now_ms`, once.
  [[nodiscard]] std::vector<UnrecordedCopy> take_unrecorded(std::string_view account_id, std::int64_t now_ms);

 private:
  // Bounds against hand-overs nothing takes (a row settled another way, a store that keeps
  // refusing). Past them an untried row may be forgotten, which costs its copy one search.
  static constexpr std::size_t kMaxUntried = 1024;
  static constexpr std::size_t kMaxUnrecorded = 64;
  struct State {
    std::set<std::string, std::less<>> untried;
    std::multimap<std::string, UnrecordedCopy, std::less<>> unrecorded;  // account id -> copy
  };
  Guarded<State> state_;
};

}  // namespace tevra::outbox
