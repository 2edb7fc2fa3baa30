#pragma once
// The device identity kept in the key-value store (table device_identity, key "current").
#include <optional>
#include <string>

#include "shared/app_state.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

class KvStore;

inline constexpr std::string_view kIdentityTable = "device_identity";
inline constexpr std::string_view kIdentityKey = "current";

// A new identity: UUID v4 device id, 32 random bytes as unpadded standard base64, the time now.
[[nodiscard]] Result<LocalIdentity> new_local_identity();

// {deviceId, publicKey, keyRotatedAt} in this order.
[[nodiscard]] Json local_identity_json(const LocalIdentity& identity);

// Reads the object or three-element array form; the reader's error text when it can't.
[[nodiscard]] Result<LocalIdentity> parse_local_identity(const Json& value);

// Standard base64 without "=" padding.
[[nodiscard]] std::string base64_unpadded(const unsigned char* data, std::size_t size);

// The identity of this device: the slot's copy, else the stored one, else a new one that is
// stored. A stored record that can't be read is moved aside (key "current.unreadable.<UTC stamp>")
// with one stderr line and replaced by a new identity, so a damaged record never blocks start-up.
[[nodiscard]] Result<LocalIdentity> load_device_identity(Guarded<std::optional<LocalIdentity>>& slot,
                                                         KvStore& store);

}  // namespace tevra
