/*
 * Copies the payload's notes into the store once, then reads the store back and answers with
 * counts and digests of what it holds. A marker row decides whether an import runs, and one
 * process-wide mutex spans the check, the writes and the read-back. The digests are SipHash values
 * of the JSON text built by the list writers.
 */
#include "notes/legacy_import.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "notes/stored_json.h"
#include "util/time.h"

namespace tevra {

namespace {

constexpr std::string_view kMarkerTable = "migration_markers";
constexpr std::string_view kMarkerKey = "legacy_v1";
constexpr std::string_view kDefaultWorkspace = "default-workspace";

// b must lie between 1 and 63, since 0 would shift by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Same four keys as a fresh import, so the caller reads one shape.
Json already_migrated() {
  Json j = Json::object();
  j["alreadyMigrated"] = true;
  j["imported"] = false;
  j["notesCount"] = 0;
  j["checksums"] = Json::object();
  return j;
}

std::mutex g_import_mutex;

}  // namespace

std::uint64_t siphash13(std::string_view in, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i + b])) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // At most 7 bytes remain, so the length byte on top never overlaps them. For "abc" plus 0xFF,
  // last is 0x04000000ff636261.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) {
    // The unsigned cast keeps bytes above 0x7F from sign-extending into the higher bits.
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i + b])) << (8 * b);
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string legacy_digest(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  // No zero padding: a hash of 0xab prints as "ab", not as 16 digits.
  return fmt::format("{:x}", siphash13(bytes));
}

Result<Json> import_legacy(KvStore& store, const LegacyPayload& payload) {
  // Without this, two overlapping calls would both find no marker and both import.
  std::lock_guard serial(g_import_mutex);
  // The marker's value is never read: any stored text, JSON or not, means imported.
  if (TRY(kv_store_has_key(store, kMarkerTable, kMarkerKey))) return already_migrated();

  // A failed write returns before the marker is set, so the next call repeats the whole loop under
  // the same ids.
  for (const auto& note : payload.notes) {
    TRY(kv_store_write_json(store, "notes_nodes", note.id, note_meta_json(note)));
  }
  // The time of the import as bare text, not as a JSON string.
  TRY(kv_store_write_text(store, kMarkerTable, kMarkerKey, rfc3339_now()));

  const std::string ws = payload.notes.empty() ? std::string(kDefaultWorkspace) : payload.notes.front().workspace_id;
  auto notes = TRY(load_note_metas(store, ws));
  auto data = TRY(load_legacy_task_data(store, ws));
  // Tag links enter only this count and have no digest: 2 buckets, 5 tasks, 3 tags and 4 links
  // give 14.
  const std::size_t task_count = data.buckets.size() + data.tasks.size() + data.tags.size() + data.tag_links.size();

  Json checksums = Json::object();
  checksums["notes"] = fmt::format("{}:{}", notes.size(), legacy_digest(json_text(note_metas_json(notes))));
  checksums["tasks"] = fmt::format("{}:{}:{}:{}", task_count, legacy_digest(write_bucket_list(data.buckets)),
                                   legacy_digest(write_task_list(data.tasks)), legacy_digest(write_tag_list(data.tags)));
  Json j = Json::object();
  j["alreadyMigrated"] = false;
  j["imported"] = true;
  // Counts the whole payload, whereas the "notes" checksum counts the stored notes of one
  // workspace.
  j["notesCount"] = payload.notes.size();
  j["checksums"] = std::move(checksums);
  return j;
}

}  // namespace tevra
