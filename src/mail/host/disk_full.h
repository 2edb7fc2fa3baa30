#pragma once
// A full disk under the user's mail folder. The account says so in words, holds the words in
// memory (the store may not take even that write), lays them over the stored state in the
// accounts answer, and tries again once the disk has room.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/accounts/account_records.h"
#include "mail/host/host_state.h"

namespace tevra {

// Free space must grow by this much before a full disk is tried again: a little room comes and
// goes by itself (a temporary file removed, a log rolled back) and would only fail once more.
inline constexpr std::uint64_t kRoomBytes = 1 << 20;

// The account's last error while its store is full: "The disk is full: " and what it means.
[[nodiscard]] std::string disk_full_message(const std::filesystem::path& folder, std::string_view cause);
// What sending answers when the store has no room to queue the message: the same words, for it.
[[nodiscard]] std::string queue_disk_full_message(const std::filesystem::path& folder, std::string_view cause);

// Bytes an unprivileged writer may still use on the file system holding `path`; none when that
// can't be read.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Room came back: both figures are known and free space grew by kRoomBytes since the failure.
[[nodiscard]] bool room_returned(std::optional<std::uint64_t> at_failure, std::optional<std::uint64_t> now);

// Each running account that holds a store fault answers state "error" with the fault as its last
// error, whatever the store could record.
void show_held_faults(MailHostState& host, std::vector<AccountView>& views);

}  // namespace tevra
