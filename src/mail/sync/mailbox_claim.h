#pragma once
// The per-mailbox claim: a sync pass, the withheld retry and a backfill's cursor save hold it so
// their reads and writes of one mailbox never interleave in this process (the session loop and
// the IDLE watcher, say).
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mail/sync/sync_types.h"

namespace tevra {

class MailboxClaim {
 public:
  MailboxClaim(MailboxClaim&& other) noexcept;
  MailboxClaim& operator=(MailboxClaim&&) = delete;
  ~MailboxClaim();

 private:
  explicit MailboxClaim(std::string id) : id_(std::move(id)) {}
  friend boost::asio::awaitable<SyncResult<MailboxClaim>> claim_mailbox(std::string mailbox_id);
  std::string id_;
  bool held_ = false;
};
// Waits (in short ticks) until no one else holds the mailbox's claim, then takes it.
boost::asio::awaitable<SyncResult<MailboxClaim>> claim_mailbox(std::string mailbox_id);

}  // namespace tevra
