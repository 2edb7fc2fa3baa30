/*
 * Supplies the device identity and converts it to and from JSON. Loading looks in the in-memory
 * slot, then in the store, and creates an identity only when the store has none or holds one that
 * can't be read. A new identity is written to the store before it goes into the slot, so a failed
 * write leaves the slot empty and the next call starts over.
 */
#include "app/identity.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>
#include <vector>

#include "kv_store/kv_store.h"
#include "util/ids.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

// Three bytes become four characters, and one or two left-over bytes become two or three. For 32
// bytes, ten full groups give 40 characters and the last two bytes give 3, so 43, which is also
// what the reserve computes: (32 * 4 + 2) / 3.
std::string base64_unpadded(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Eight bits need two characters, with the missing low bits as zero: the single byte 0xFF gives
  // the values 63 and 48, written "/w".
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<LocalIdentity> new_local_identity() {
  std::array<unsigned char, 32> key{};
  // RAND_bytes answers 1 only on success; with anything else the buffer must not be used as a key,
  // so no identity is made.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("secure random source failed");
  return LocalIdentity{new_id(), base64_unpadded(key.data(), key.size()), rfc3339_now()};
}

Json local_identity_json(const LocalIdentity& identity) {
  Json j = Json::object();
  j["deviceId"] = identity.device_id;
  j["publicKey"] = identity.public_key;
  j["keyRotatedAt"] = identity.key_rotated_at;
  return j;
}

Result<LocalIdentity> parse_local_identity(const Json& value) {
  auto r = TRY(FieldReader::open(value, "LocalIdentity", 3));
  LocalIdentity id;
  id.device_id = TRY(r.text("deviceId"));
  id.public_key = TRY(r.text("publicKey"));
  id.key_rotated_at = TRY(r.text("keyRotatedAt"));
  return id;
}

namespace {

// Fourteen digits, so stamps sort by time as plain text. The resolution is one second: two calls
// within the same second give the same stamp.
std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<LocalIdentity> load_device_identity(Guarded<std::optional<LocalIdentity>>& slot, KvStore& store) {
  // The lock is held until return, across the store's reads and writes, so two callers can't both
  // find the slot empty and create different identities.
  auto lock = TRY(slot.lock());
  if (lock->has_value()) return **lock;

  auto read = kv_store_read_json(store, kIdentityTable, kIdentityKey);
  if (!read) {
    // Text that is not JSON at all can't be copied aside through the store's JSON interface;
    // it is replaced, with the same stderr line, rather than blocking every start.
    std::vector<std::string> unreadable;
    auto listed = kv_store_list(store, kIdentityTable, &unreadable);
    // Only a record that the listing names as unreadable is replaced. When the listing fails or
    // doesn't name this key, the first read error is returned and nothing is overwritten.
    if (!listed || std::find(unreadable.begin(), unreadable.end(), kIdentityKey) == unreadable.end()) {
      return std::unexpected(read.error());
    }
    auto fresh = TRY(new_local_identity());
    TRY(kv_store_write_json(store, kIdentityTable, kIdentityKey, local_identity_json(fresh)));
    log_line("identity", "stored device identity is not JSON (" + read.error() + "); new identity created");
    *lock = fresh;
    return fresh;
  }
  auto stored = std::move(*read);
  // From here the stored text is valid JSON, or there is no record. JSON of the wrong shape can be
  // copied aside as it stands, unlike the case above.
  if (stored) {
    auto parsed = parse_local_identity(*stored);
    if (parsed) {
      *lock = *parsed;
      return *parsed;
    }
    auto fresh = TRY(new_local_identity());
    const std::string aside = std::string(kIdentityKey) + ".unreadable." + utc_stamp();
    std::vector<std::tuple<std::string, std::string, std::optional<Json>>> ops;
    ops.emplace_back(std::string(kIdentityTable), aside, *stored);
    ops.emplace_back(std::string(kIdentityTable), std::string(kIdentityKey), local_identity_json(fresh));
    // The copy of the old record and its replacement go to the store in one batch; if that fails,
    // the slot stays empty and the error is returned.
    TRY(kv_store_write_batch(store, ops));
    log_line("identity", "stored device identity unreadable (" + parsed.error() + "); kept as " + aside +
                             ", new identity created");
    *lock = fresh;
    return fresh;
  }

  // No record at all, as on a first start: this creates the identity without a log line.
  auto fresh = TRY(new_local_identity());
  TRY(kv_store_write_json(store, kIdentityTable, kIdentityKey, local_identity_json(fresh)));
  *lock = fresh;
  return fresh;
}

}  // namespace tevra
