/*
 * Produces signed web bundles in memory and hands them to code under test in two ways: unpacked
 * through the real installer, or served over loopback HTTPS. A build starts as a zip, whose hash
 * and size go into a manifest, whose exact text is then signed. The service fake keeps one current
 * check answer and a table of downloads by path. Both sit behind one mutex, since the server's
 * handler reads them while a test changes them.
 */
#include "peers/bundle_fake.h"

#include <sodium.h>
#include <zip.h>

#include <stdexcept>

#include "bundle/check.h"
#include "bundle/install.h"
#include "util/json.h"

namespace tevra::test {

namespace {

std::string base64(const unsigned char* data, std::size_t len) {
  // The encoded length counts a terminating NUL: a 64-byte signature needs 88 characters, so the
  // buffer is 89 bytes and is cut back to 88.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

SigningKey SigningKey::generate() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

std::string SigningKey::minisign_public_line() const {
  // The key id bytes 1 to 8 must equal those written by minisign(), because minisign matches a
  // signature to its key by this id.
  std::vector<unsigned char> bytes = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  bytes.insert(bytes.end(), public_key.begin(), public_key.end());
  return base64(bytes.data(), bytes.size());
}

std::string SigningKey::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return base64(sig, sizeof sig);
}

std::string SigningKey::minisign(std::string_view message, bool prehashed, std::string_view trusted_comment) const {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // For a prehashed signature this view is redirected into `hash`, which therefore has to stay in
  // scope until the signing below.
  std::string_view signed_part = message;
  if (prehashed) {
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    signed_part = std::string_view(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  std::vector<unsigned char> sig = {'E', prehashed ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d'),
                                    1, 2, 3, 4, 5, 6, 7, 8};
  // Ten header bytes (algorithm and key id) plus the 64-byte signature give 74 bytes; the
  // signature is written in place at offset 10.
  sig.resize(10 + crypto_sign_BYTES);
  crypto_sign_detached(sig.data() + 10, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size(), secret_key.data());
  // The second signature covers the raw 64 signature bytes, without the ten-byte header, followed
  // by the comment text without its "trusted comment: " label. Changing either part invalidates
  // it.
  std::string global_msg(reinterpret_cast<const char*>(sig.data() + 10), crypto_sign_BYTES);
  global_msg += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       secret_key.data());
  return "untrusted comment: signature from a test key\n" + base64(sig.data(), sig.size()) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(global, sizeof global) + "\n";
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw std::runtime_error("zip source");
  // zip_close gives up the archive's reference to the source; this extra one keeps the finished
  // bytes readable afterwards.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      // zip_dir_add would refuse some of the odd names the tests need; an empty file entry with
      // a trailing "/" is what directory entries are.
      zip_source_t* s = zip_source_buffer(za, nullptr, 0, 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    } else {
      // libzip doesn't copy this buffer and reads it only in zip_close, so `entries` must stay
      // unchanged until then.
      zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    }
    // A repeated name ends here too, as zip_file_add refuses duplicates unless told to overwrite.
    if (idx < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(za));
    // The Unix mode lives in the upper 16 bits of the attributes, so 0100644 is stored as
    // 0x81A40000. A non-zero `unix_mode` is applied second and replaces the link mode.
    if (e.symlink) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    if (e.unix_mode != 0) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  zip_source_open(src);
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

SignedBuild make_signed_build(const SigningKey& key, const BuildParams& params) {
  SignedBuild b;
  b.archive = make_zip(params.files);
  Json m = Json::object();
  m["schema"] = 1;
  m["kind"] = "tevra-ota-bundle";
  m["channel"] = std::string(bundle::channel_name(params.channel));
  m["version"] = params.version;
  m["build"] = params.build;
  m["gitSha"] = "0123abcd";
  m["minNativeApi"] = params.min_native_api;
  m["zipSha256"] = bundle::sha256_hex(b.archive);
  m["zipSize"] = b.archive.size();
  b.manifest_text = json_text(m);
  b.signature = key.sign(b.manifest_text);
  // Parsed back from the signed text, so the struct and the text can't disagree.
  b.manifest = *bundle::parse_bundle_manifest(b.manifest_text);
  return b;
}

Status install_build(const std::filesystem::path& ota_root, const SigningKey& key, const BuildParams& params) {
  SignedBuild b = make_signed_build(key, params);
  return bundle::install_bundle_zip(
      {ota_root, b.manifest, b.manifest_text, b.signature, b.archive, params.channel, key.public_key});
}

Result<std::unique_ptr<BundleServiceFake>> BundleServiceFake::start() {
  std::unique_ptr<BundleServiceFake> fake(new BundleServiceFake());
  auto* raw = fake.get();
  // The handler keeps a plain pointer, which stays valid when the unique_ptr is moved out because
  // the object itself doesn't move.
  auto server = HttpsFake::start([raw](const FakeRequest& r) { return raw->answer(r); });
  if (!server) return fail(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

std::string BundleServiceFake::endpoint(bundle::Channel channel) const {
  return origin() + "/desktop/" + std::string(bundle::channel_name(channel)) +
         "/{{target}}/{{arch}}/{{current_version}}";
}

void BundleServiceFake::answer_check(int status, std::string body) {
  std::lock_guard lock(mutex_);
  check_status_ = status;
  check_body_ = std::move(body);
}

// The archive is stored under the fake's own path even when `url` points elsewhere. Earlier builds
// stay downloadable; only the check answer is replaced.
void BundleServiceFake::offer(const SignedBuild& build, std::optional<std::string> url) {
  const auto channel = build.manifest.channel == "staging" ? bundle::Channel::Staging : bundle::Channel::Production;
  const std::string path = "/download/desktop/" + std::string(bundle::channel_name(channel)) + "/bundles/" +
                           std::to_string(build.manifest.build) + "/bundle.zip";
  Json offer = Json::object();
  offer["status"] = "update";
  offer["build"] = build.manifest.build;
  offer["version"] = build.manifest.version;
  offer["minNativeApi"] = build.manifest.min_native_api;
  offer["url"] = url ? *url : origin() + path;
  offer["manifest"] = build.manifest_text;
  offer["signature"] = build.signature;
  std::lock_guard lock(mutex_);
  downloads_[path] = FakeResponse{200, build.archive, "application/zip", {}};
  check_status_ = 200;
  check_body_ = json_text(offer);
}

void BundleServiceFake::set_download(std::uint64_t build, int status, std::string body) {
  std::lock_guard lock(mutex_);
  for (auto& [path, resp] : downloads_) {
    // The slashes on both sides keep build 4 from matching build 42. A build that was never
    // offered has no entry, so nothing changes.
    if (path.find("/bundles/" + std::to_string(build) + "/") != std::string::npos) {
      resp.status = status;
      resp.body = std::move(body);
    }
  }
}

FakeResponse BundleServiceFake::answer(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  // Matched as a substring, so the channel before it and the version after it don't matter;
  // downloads need the exact path.
  if (r.path.find("/bundle/windows/x86_64") != std::string::npos) {
    return FakeResponse{check_status_, check_body_, "application/json", {}};
  }
  if (auto it = downloads_.find(r.path); it != downloads_.end()) return it->second;
  return FakeResponse{404, "", "text/plain", {}};
}

}  // namespace tevra::test
