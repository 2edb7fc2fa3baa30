// The keychain operations when no Secret Service runs: no plaintext fallback, clear texts.
#include <gtest/gtest.h>

#include "mail/auth/keychain.h"
#include "peers/keyring.h"
#include "platform/linux/libsecret_backend.h"

namespace tevra {
namespace {

TEST(KeychainWithoutSecretService, ReadsSayNoAccessAndNothingFallsBack) {
  // A session bus on which no Secret Service runs and none can be activated. (This program's own
  // process never meets a keyring: the session bus connection is set up once per process.)
  auto bare_bus = test::KeyringPeer::start(/*with_keyring=*/false);
  ASSERT_TRUE(bare_bus) << bare_bus.error();
  setenv("DBUS_SESSION_BUS_ADDRESS", (*bare_bus)->bus_address().c_str(), 1);
  set_secret_backend(make_libsecret_backend());
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed connection is retried, and fails alike
    SCOPED_TRACE(attempt);
    auto r = read_keychain_secret("svc", "user");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no keychain access: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("no keychain access: ").size());
    auto n = read_keychain_secret_or_none("svc", "user");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, std::nullopt);
    auto w = write_keychain_secret("svc", "user", "secret");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "failed to write keychain secret");
    EXPECT_TRUE(delete_keychain_secret("svc", "user"));
    auto strict = delete_keychain_secret_reporting("svc", "user");  // forgetting must not pass over it
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().starts_with("no keychain access: ")) << strict.error();
    EXPECT_FALSE(delete_keychain_secrets_by_prefix("svc", "email_u1_"));
  }
  set_secret_backend(make_memory_secret_backend());
}

TEST(KeychainWithoutSessionBus, ReadsSayNoAccess) {
  // Runs in its own process under ctest; when the whole program runs at once the bus above may
  // already be connected, so only check what holds either way.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tevra-test-bus", 1);
  set_secret_backend(make_libsecret_backend());
  auto r = read_keychain_secret("svc", "user");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("no keychain access: ")) << r.error();
  EXPECT_EQ(write_keychain_secret("svc", "user", "s").error(), "failed to write keychain secret");
  set_secret_backend(make_memory_secret_backend());
}

}  // namespace
}  // namespace tevra
