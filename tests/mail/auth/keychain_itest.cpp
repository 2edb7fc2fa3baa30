// The keychain operations over the real Secret Service (gnome-keyring on a private bus).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>

#include "mail/auth/keychain.h"
#include "peers/keyring.h"
#include "platform/linux/libsecret_backend.h"

namespace tevra {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// All tests share one keyring process, started once for the suite, so entries outlive a single
// test. That is why the tests use service names of their own, such as `svc.a` and `svc.p`.
class KeychainOverKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The store talks to the session bus; point this process at the peer's before first use.
    auto p = test::KeyringPeer::start();
    ASSERT_TRUE(p) << p.error();
    peer_ = std::move(*p);
    // The last argument replaces an address the process inherited, which keeps the tests off the
    // keyring of the desktop they run on.
    setenv("DBUS_SESSION_BUS_ADDRESS", peer_->bus_address().c_str(), 1);
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    // If the peer failed to start, `peer_` is null and the test stops here, before it can reach
    // some other bus.
    ASSERT_NE(peer_, nullptr);
    set_secret_backend(make_libsecret_backend());
  }
  // Puts a memory backend back, so later code in this process doesn't go on using the keyring.
  void TearDown() override { set_secret_backend(make_memory_secret_backend()); }
  static std::unique_ptr<test::KeyringPeer> peer_;
};
std::unique_ptr<test::KeyringPeer> KeychainOverKeyring::peer_;

// The limit is 1280 UTF-16 units, not bytes or characters. 640 astral characters take two units
// each and just fit; one more letter makes 1281. 639 of them and three letters make 639 * 2 + 3 =
// 1281 as well. 1280 euro signs fit although they take 3840 bytes.
TEST_F(KeychainOverKeyring, SecretLengthIsCountedInUtf16Units) {
  const std::string astral = "\xF0\x9F\x94\x91";  // U+1F511, a surrogate pair
  const std::string bmp = "\xE2\x82\xAC";         // U+20AC, one unit in three bytes
  struct Case {
    const char* name;
    std::string secret;
    bool fits;
  } cases[] = {
      {"ascii 1280", std::string(1280, 'a'), true},
      {"ascii 1281", std::string(1281, 'a'), false},
      {"astral pairs to 1280", repeat(astral, 640), true},
      {"astral pairs to 1281", repeat(astral, 640) + "x", false},
      {"odd astral count 1281", repeat(astral, 639) + "abc", false},
      {"three-byte characters count one", repeat(bmp, 1280), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a known entry, so a refused write can be told from one that cleared or
    // cut the old value.
    ASSERT_TRUE(write_keychain_secret("svc.test", "limit", "previous"));
    auto w = write_keychain_secret("svc.test", "limit", c.secret);
    auto r = read_keychain_secret("svc.test", "limit");
    ASSERT_TRUE(r) << r.error();
    if (c.fits) {
      EXPECT_TRUE(w) << w.error();
      EXPECT_EQ(r->value_or("<none>"), c.secret);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), "failed to write keychain secret");
      EXPECT_EQ(r->value_or("<none>"), "previous");  // a refused write leaves the entry alone
    }
  }
}

// Service and user together are the key. The same user under another service, or a user whose name
// merely begins alike, keeps its own value through a replace and a delete.
TEST_F(KeychainOverKeyring, EntriesAreAddressedByServiceAndUser) {
  ASSERT_TRUE(write_keychain_secret("svc.a", "alice", "one"));
  ASSERT_TRUE(write_keychain_secret("svc.a", "alice", "two"));  // replaces
  ASSERT_TRUE(write_keychain_secret("svc.b", "alice", "other service"));
  ASSERT_TRUE(write_keychain_secret("svc.a", "alice2", "other user"));
  EXPECT_EQ(read_keychain_secret("svc.a", "alice")->value_or(""), "two");
  EXPECT_EQ(read_keychain_secret_or_none("svc.b", "alice")->value_or(""), "other service");
  EXPECT_EQ(read_keychain_secret("svc.a", "alice2")->value_or(""), "other user");

  ASSERT_TRUE(delete_keychain_secret("svc.a", "alice"));
  // After a delete both ways of reading succeed with an empty value; a missing entry is not an
  // error.
  EXPECT_EQ(read_keychain_secret("svc.a", "alice").value(), std::nullopt);
  EXPECT_EQ(read_keychain_secret_or_none("svc.a", "alice").value(), std::nullopt);
  EXPECT_TRUE(delete_keychain_secret("svc.a", "alice"));  // already gone
  EXPECT_EQ(read_keychain_secret("svc.b", "alice")->value_or(""), "other service");
}

// The closing underscore of the prefix keeps `u10` out when `u1` is removed. This is a plain
// prefix match on the user name, within one service, and returns how many entries went.
TEST_F(KeychainOverKeyring, RemoveByPrefixTakesOnlyThatUsersEntriesOfTheService) {
  ASSERT_TRUE(write_keychain_secret("svc.p", "email_u1_gmail:a@x.com", "1"));
  ASSERT_TRUE(write_keychain_secret("svc.p", "email_u1_imap:b@y.com", "2"));
  ASSERT_TRUE(write_keychain_secret("svc.p", "email_u10_imap:c@z.com", "3"));
  ASSERT_TRUE(write_keychain_secret("svc.q", "email_u1_imap:b@y.com", "4"));
  auto removed = secret_backend()->remove_by_prefix("svc.p", "email_u1_");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(read_keychain_secret("svc.p", "email_u1_gmail:a@x.com").value(), std::nullopt);
  EXPECT_EQ(read_keychain_secret("svc.p", "email_u10_imap:c@z.com")->value_or(""), "3");
  EXPECT_EQ(read_keychain_secret("svc.q", "email_u1_imap:b@y.com")->value_or(""), "4");
}

// The error must differ from the fixed text a too long secret gets, so a caller can see that the
// store itself turned the name down.
TEST_F(KeychainOverKeyring, EmptyNamesAreRefusedWithTheStoresText) {
  auto w = write_keychain_secret("", "user", "x");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error(), "failed to write keychain secret");
  EXPECT_FALSE(read_keychain_secret("svc", ""));
  EXPECT_FALSE(delete_keychain_secret("svc", ""));
}

// Defined last: it leaves the shared keyring locked for the rest of this process.
TEST_F(KeychainOverKeyring, LockedKeyringIsNoAccessNotAMissingEntry) {
  ASSERT_TRUE(write_keychain_secret("svc.lock", "u", "s"));
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr);
  // Asks for the collection behind the default alias, so that the test locks the one the backend
  // writes to.
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  // The call returns how many collections it locked. Anything but 1 would leave the entry
  // readable, and the checks below would mean nothing.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1);
  // Frees only the list cells; the collection in it is a reference of its own and is released
  // next.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  auto t0 = std::chrono::steady_clock::now();
  auto r = read_keychain_secret("svc.lock", "u");
  auto w = write_keychain_secret("svc.lock", "u", "t");
  // A locked keyring may ask for a password that nobody here can type. The bound makes sure that
  // both calls give up instead of waiting on such a prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  ASSERT_FALSE(r) << (r->has_value() ? **r : std::string("<none>"));
  // A locked store must be an error, not an empty value: the credential load takes an empty value
  // for a missing secret and would ask the user to sign in again.
  EXPECT_TRUE(r.error().starts_with("no keychain access: ")) << r.error();
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace tevra
