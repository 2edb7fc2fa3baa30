#pragma once
// One outbox pass per account at a time. A restarted account task does not wait for its old task's
// pass, which may still be on the blocking pool, waiting on its server; both would otherwise take
// back and claim the same rows. One record for the program's life, shared by every task's passes:
// a pass that finds its account's pass running leaves the rows to it, and the next pass goes on.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/guarded.h"

namespace tevra::outbox {

class OutboxPasses {
 public:
  // The turn of one pass; ends when destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class OutboxPasses;
    Turn(OutboxPasses* passes, std::string account_id) : passes_(passes), account_id_(std::move(account_id)) {}
    OutboxPasses* passes_;
    std::string account_id_;
  };

  // The account's turn, or none while another pass of the account runs. The empty id is a pass over
  // every account: it waits for no pass to run, and no account's pass begins beside it.
  [[nodiscard]] std::optional<Turn> begin(std::string_view account_id);

 private:
  void end(const std::string& account_id);
  Guarded<std::set<std::string, std::less<>>> running_;
};

}  // namespace tevra::outbox
