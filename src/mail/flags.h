#pragma once
// Message flag bits, as the `flags` column of the mail database stores them.
#include <cstdint>

namespace tevra {

inline constexpr std::uint32_t kFlagSeen = 1, kFlagFlagged = 2, kFlagAnswered = 4, kFlagDraft = 8, kFlagDeleted = 16;

}  // namespace tevra
