#pragma once
// Test helpers for web bundles: an Ed25519 signing key made with libsodium (its public half also
// in minisign's key form), zip archives built with libzip, signed manifests, installed build
// folders, and a loopback HTTPS fake of the bundle service.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/manifest.h"
#include "bundle/state.h"
#include "peers/oauth_fake.h"
#include "util/result.h"

namespace tevra::test {

struct SigningKey {
  bundle::PublicKey public_key{};
  std::array<unsigned char, 64> secret_key{};
  static SigningKey generate();
  // minisign's public key line: base64 of "Ed", an 8-byte key id and the key.
  [[nodiscard]] std::string minisign_public_line() const;
  // Standard base64 of the detached signature of `message`.
  [[nodiscard]] std::string sign(std::string_view message) const;
  // A minisign signature file; `prehashed` signs the BLAKE2b-512 hash ("ED") instead of the message.
  [[nodiscard]] std::string minisign(std::string_view message, bool prehashed,
                                     std::string_view trusted_comment = "timestamp:1 file:manifest.json") const;
};

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;  // stored with the Unix link mode
  std::uint32_t unix_mode = 0;  // when set, stored as the entry's Unix mode (file type bits included)
};
// The archive in memory; a name ending in "/" is a directory entry.
[[nodiscard]] std::string make_zip(const std::vector<ZipEntry>& entries);

struct BuildParams {
  std::uint64_t build = 0;
  std::string version = "2.0.0";
  bundle::Channel channel = bundle::Channel::Production;
  std::uint32_t min_native_api = 9;
  std::vector<ZipEntry> files = {{"index.html", "<html>build</html>"}};
};

struct SignedBuild {
  std::string archive;
  std::string manifest_text;
  std::string signature;
  bundle::Manifest manifest;
};
[[nodiscard]] SignedBuild make_signed_build(const SigningKey& key, const BuildParams& params);

// Installs the build under ota_root/<build> as an update would.
[[nodiscard]] Status install_build(const std::filesystem::path& ota_root, const SigningKey& key, const BuildParams& params);

// The bundle service on loopback HTTPS: the check request answers `check_status` with
// `check_body`, the download path of a published build answers its archive.
class BundleServiceFake {
 public:
  [[nodiscard]] static Result<std::unique_ptr<BundleServiceFake>> start();
  [[nodiscard]] std::string origin() const { return server_->origin(); }
  // An updater endpoint address naming `channel` on this origin.
  [[nodiscard]] std::string endpoint(bundle::Channel channel) const;
  void answer_check(int status, std::string body);
  // Publishes the build for download and answers the check with its offer.
  void offer(const SignedBuild& build, std::optional<std::string> url = std::nullopt);
  void set_download(std::uint64_t build, int status, std::string body);
  [[nodiscard]] std::vector<FakeRequest> requests() const { return server_->requests(); }

 private:
  FakeResponse answer(const FakeRequest& r);
  std::unique_ptr<HttpsFake> server_;
  mutable std::mutex mutex_;
  int check_status_ = 204;
  std::string check_body_;
  std::map<std::string, FakeResponse> downloads_;  // by path
};

}  // namespace tevra::test
