#include "mail/host/disk_full.h"

#include <sys/statvfs.h>

#include "mail/actor/running_account.h"
#include "mail/host/account_requests_host.h"

namespace tevra {

std::string disk_full_message(const std::filesystem::path& folder, std::string_view cause) {
  return "The disk is full: mail can't be stored in " + folder.string() + " (" + std::string(cause) +
         "). Syncing goes on by itself once space is freed there.";
}

std::string queue_disk_full_message(const std::filesystem::path& folder, std::string_view cause) {
  return "The disk is full: the message can't be queued in " + folder.string() + " (" + std::string(cause) +
         "). It was not sent; send it again once space is freed there.";
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

bool room_returned(std::optional<std::uint64_t> at_failure, std::optional<std::uint64_t> now) {
  return at_failure && now && *now >= *at_failure + kRoomBytes;
}

void show_held_faults(MailHostState& host, std::vector<AccountView>& views) {
  for (AccountView& view : views) {
    auto account = host_running_account(host, view.id);
    if (!account || !(*account)->actor) continue;
    auto fault = store_fault(*(*account)->actor);
    if (!fault) continue;
    view.sync_state = "error";
    view.backfill_progress = std::nullopt;
    view.last_error = std::move(*fault);
  }
}

}  // namespace tevra
