#pragma once
// The credential store of the Linux programs: the Secret Service (gnome-keyring, KWallet) over D-Bus.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_backend.h"

namespace tevra {

// The largest secret the store takes, in UTF-16 code units (the Windows credential blob limit,
// kept so that a secret that works here works everywhere).
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// UTF-16 code units of UTF-8 text (characters outside the Basic Multilingual Plane count two);
// none when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::size_t> utf16_length(std::string_view utf8);

// A store over the session bus (DBUS_SESSION_BUS_ADDRESS as the process found it at first use).
// Entries are items of the default collection with the attributes `service` and `user`, labelled
// with the target name user + "." + service. Without a reachable Secret Service every operation
// fails with SecretFailure::NoAccess; nothing falls back to a file.
[[nodiscard]] std::shared_ptr<SecretBackend> make_libsecret_backend();

}  // namespace tevra
