/*
 * Reads and writes the two JSON records of a build and does the cryptography around them. Keys and
 * signatures arrive as text, pass through one strict base64 decoder and are then told apart by
 * length and leading bytes, as raw Ed25519 or minisign. Signatures are checked over the message
 * bytes as given, so a caller must pass the manifest text it read, not a re-serialised copy. The
 * functions keep no state beyond libsodium's one-time set-up.
 */
#include "bundle/manifest.h"

#include <sodium.h>

#include <mutex>

#include "util/json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tevra::bundle {

namespace {

// libsodium wants its set-up before other calls; call_once makes concurrent first users wait for
// it to finish.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sodium_init(); });
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Standard base64 with canonical padding; none for anything else.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  sodium_ready();
  if (text.size() % 4 != 0) return std::nullopt;
  // Four characters give at most three bytes: the 88 characters of a 64-byte signature get a
  // 67-byte buffer, cut to 64 below.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // the end must also be the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::optional<Manifest> parse_bundle_manifest(std::string_view text) {
  // The lambda gives TRY a Result to return through; the reason for a failure is then dropped, and
  // callers see only none.
  auto read = [&]() -> Result<Manifest> {
    Json j = TRY(parse_json(text));
    if (!j.is_object()) return fail("not an object");
    auto f = TRY(FieldReader::open(j, "Manifest", 9));
    Manifest m;
    m.schema = TRY(f.u32("schema"));
    m.kind = TRY(f.text("kind"));
    m.channel = TRY(f.text("channel"));
    m.version = TRY(f.text("version"));
    m.build = TRY(f.u64("build"));
    m.git_sha = TRY(f.text("gitSha"));
    m.min_native_api = TRY(f.u32("minNativeApi"));
    m.zip_sha256 = TRY(f.text("zipSha256"));
    m.zip_size = TRY(f.u64("zipSize"));
    return m;
  };
  auto m = read();
  if (!m || m->schema != 1 || m->kind != "tevra-ota-bundle") return std::nullopt;
  return std::move(*m);
}

// The key names must match those parse_completion_record asks for, or a fresh install fails its
// own check.
std::string completion_record_json(const CompletionRecord& record) {
  Json files = Json::array();
  for (const auto& f : record.files) {
    Json e = Json::object();
    e["path"] = f.path;
    e["size"] = f.size;
    files.push_back(std::move(e));
  }
  Json j = Json::object();
  j["build"] = record.build;
  j["files"] = std::move(files);
  return json_text(j);
}

// Checks shape and types only; whether the paths are safe and the files present is left to
// check_site_files.
Result<CompletionRecord> parse_completion_record(std::string_view text) {
  Json j = TRY(parse_json(text));
  if (!j.is_object()) return fail(invalid_type(j, "struct CompletionRecord"));
  auto f = TRY(FieldReader::open(j, "CompletionRecord", 2));
  CompletionRecord r;
  r.build = TRY(f.u64("build"));
  const Json* files = TRY(f.required("files"));
  if (!files->is_array()) return fail(invalid_type(*files, "a sequence"));
  for (const auto& e : *files) {
    if (!e.is_object()) return fail(invalid_type(e, "struct BundleFile"));
    auto ef = TRY(FieldReader::open(e, "BundleFile", 2));
    BundleFile bf;
    bf.path = TRY(ef.text("path"));
    bf.size = TRY(ef.u64("size"));
    r.files.push_back(std::move(bf));
  }
  return r;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  // Trimming comes first so that a final line break doesn't make the last line empty.
  text = trim_ascii(text);
  // A whole minisign key file: the key is on the last line.
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text = trim_ascii(text.substr(nl + 1));
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  PublicKey key{};
  if (bytes->size() == 32) {
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  // minisign: "Ed", an 8-byte key id, the 32 key bytes.
  if (bytes->size() == 42 && (*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    // 2 + 8 + 32 = 42, so the key starts at offset 10.
    std::copy(bytes->begin() + 10, bytes->end(), key.begin());
    return key;
  }
  return std::nullopt;
}

namespace {

bool ed25519_ok(const unsigned char* sig, const PublicKey& key, const unsigned char* msg, std::size_t len) {
  return crypto_sign_verify_detached(sig, msg, len, key.data()) == 0;
}

// A minisign signature file: "untrusted comment: …", the signature line, "trusted comment: …"
// and the global signature over the signature and the trusted comment. "ED" signs the BLAKE2b-512
// hash of the message, "Ed" the message itself.
bool verify_minisign(const PublicKey& key, std::string_view message, std::string_view text) {
  const auto lines = split_lines(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return false;
  auto sig = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  // The signature line decodes to 2 algorithm bytes, an 8-byte key id and 64 signature bytes, 74
  // in all. Checking this here keeps the fixed offsets below in range.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return false;
  const unsigned char* sig64 = sig->data() + 10;
  // Stays false for an algorithm mark other than "Ed" or "ED", so an unknown one is refused.
  bool ok = false;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    ok = ed25519_ok(sig64, key, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    ok = ed25519_ok(sig64, key, hash, sizeof hash);
  }
  if (!ok) return false;
  // Rebuilds what the global signature covers: the 64 raw signature bytes, then the comment
  // without its prefix. The comment isn't trimmed, as a changed byte would break the match.
  std::string signed_comment(reinterpret_cast<const char*>(sig64), crypto_sign_BYTES);
  signed_comment += lines[2].substr(kTrusted.size());
  return ed25519_ok(global->data(), key, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                    signed_comment.size());
}

}  // namespace

bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature_text) {
  sodium_ready();
  if (trim_ascii(signature_text).starts_with("untrusted comment:")) return verify_minisign(key, message, signature_text);
  auto sig = base64_decode(trim_ascii(signature_text));
  // The length must be tested before verifying, since libsodium reads 64 bytes from the pointer
  // whatever the vector holds.
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::string sha256_hex(std::string_view bytes) {
  sodium_ready();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first: 0xaf gives "a", then "f", so 32 bytes make 64 characters, leading zeros kept.
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace tevra::bundle
