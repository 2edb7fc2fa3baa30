#pragma once
// Asking the bundle service for a newer build: the offer and its signed manifest are checked,
// the archive downloaded and checked, installed, and recorded as pending.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/manifest.h"
#include "bundle/state.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::bundle {

class BundleHost;

inline constexpr std::uint64_t MAX_BUNDLE_ZIP_BYTES = 209'715'200;

struct Offer {
  std::uint64_t build = 0;
  std::string version;
  std::uint32_t min_native_api = 0;
  std::string url;
  std::string manifest;
  std::string signature;
};

// The body of a 200 answer of the check request.
struct Wire {
  enum class Kind { Clear, NativeUpdateRequired, Update };
  Kind kind = Kind::Clear;
  std::uint32_t min_native_api = 0;  // NativeUpdateRequired
  Offer offer;                       // Update
};
[[nodiscard]] Result<Wire> parse_wire(std::string_view body);

enum class CheckRefusal {
  BadAnswer,
  NoKey,
  BadSignature,
  BadManifest,
  WrongChannel,
  OfferMismatch,
  NotNewer,
  NeedsNewerNative,
  MarkedBad,
  BadUrl,
  TooLarge,
  SizeMismatch,
  ChecksumMismatch,
};
[[nodiscard]] std::string_view refusal_name(CheckRefusal refusal);

struct OfferContext {
  BuildSet bad_builds;
  std::string base;  // the origin that answered
  std::optional<PublicKey> key;
  std::uint64_t current_build = 0;
  Channel channel = Channel::Production;
};

[[nodiscard]] std::expected<Manifest, CheckRefusal> check_offer(const Offer& offer, const OfferContext& context);
[[nodiscard]] std::string expected_bundle_url(std::string_view base, Channel channel, std::uint64_t build);
[[nodiscard]] std::optional<CheckRefusal> check_bundle_zip(std::string_view archive, const Manifest& manifest);

// The origin ("https://host[:port]") of an address; "null" for one without a network origin,
// none for text that is no absolute URL.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);
// Origins of the endpoints that name "/desktop/<channel>/", in order, without repeats.
[[nodiscard]] std::vector<std::string> bundle_service_bases(const std::vector<std::string>& endpoints, Channel channel);

// The whole check, blocking (run it on the blocking pool). Answers the page's status object:
// {"status":"none"|"ready"|"clear"|"native_update_required"|"error", …}.
[[nodiscard]] Json run_bundle_check(const std::shared_ptr<BundleHost>& host, const std::filesystem::path& data_root);

}  // namespace tevra::bundle
