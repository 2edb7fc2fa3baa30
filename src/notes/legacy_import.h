#pragma once
// The one-time import of the legacy payload's notes, answered with checksums of what the store then
// holds for the workspace of the first note.
#include <cstdint>
#include <string>
#include <string_view>

#include "kv_store/kv_store.h"
#include "notes/legacy_payload.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// SipHash-1-3 with an all-zero key over the text's bytes and one 0xFF byte, in lower-case hex.
[[nodiscard]] std::string legacy_digest(std::string_view text);
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// {alreadyMigrated, imported, notesCount, checksums}. Overlapping calls are serialised, so only
// one of them imports.
[[nodiscard]] Result<Json> import_legacy(KvStore& store, const LegacyPayload& payload);

}  // namespace tevra
