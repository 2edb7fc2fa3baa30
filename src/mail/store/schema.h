#pragma once
// The mail database schema as version steps of `user_version`.
#include <cstdint>
#include <span>
#include <string_view>

#include "mail/store/error.h"

namespace tevra {

inline constexpr std::uint32_t kMailSchemaVersion = 8;

// The statements of each step; step n (1-based) is element n - 1.
[[nodiscard]] std::span<const std::string_view> mail_schema_steps();

// The database's `user_version`; a value that is not an unsigned 32-bit number fails.
[[nodiscard]] StoreResult<std::uint32_t> read_user_version(sqlite::Connection& conn);

// Runs the steps after the current version up to `target`, each in its own
// transaction; a failing step is rolled back and ends the migration with its
// error, the steps committed before it stay.
[[nodiscard]] StoreResult<void> migrate_mail_db(sqlite::Connection& conn,
                                                std::uint32_t target = kMailSchemaVersion);

}  // namespace tevra
