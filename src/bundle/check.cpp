/*
 * Asks the updater's origins for a newer bundle and, if one is offered, brings it to disk.
 * run_bundle_check admits one check at a time and turns failures into a JSON status, while check
 * does the work on a snapshot of the host's serving state. An offer passes through parse_wire,
 * check_offer, download, check_bundle_zip and install_bundle_zip in that order. The serving mutex
 * is taken only around copies and changes of the state, not across network requests. A new build
 * is only recorded as pending here; switching to it is a separate step.
 */
#include "bundle/check.h"

#include <algorithm>
#include <cctype>

#include "bundle/host.h"
#include "bundle/install.h"
#include "net/http/http_client.h"
#include "shared/install_id.h"
#include "util/ids.h"
#include "util/json_read.h"
#include "util/log.h"

namespace tevra::bundle {

namespace fs = std::filesystem;

std::string_view refusal_name(CheckRefusal r) {
  switch (r) {
    case CheckRefusal::BadAnswer: return "BadAnswer";
    case CheckRefusal::NoKey: return "NoKey";
    case CheckRefusal::BadSignature: return "BadSignature";
    case CheckRefusal::BadManifest: return "BadManifest";
    case CheckRefusal::WrongChannel: return "WrongChannel";
    case CheckRefusal::OfferMismatch: return "OfferMismatch";
    case CheckRefusal::NotNewer: return "NotNewer";
    case CheckRefusal::NeedsNewerNative: return "NeedsNewerNative";
    case CheckRefusal::MarkedBad: return "MarkedBad";
    case CheckRefusal::BadUrl: return "BadUrl";
    case CheckRefusal::TooLarge: return "TooLarge";
    case CheckRefusal::SizeMismatch: return "SizeMismatch";
    case CheckRefusal::ChecksumMismatch: return "ChecksumMismatch";
  }
  return "Unknown";
}

// The status tag is read first because it decides which other fields are required. A repeated
// status is refused, since it would be unclear which one counts. A clear answer needs nothing more
// and returns the default Wire.
Result<Wire> parse_wire(std::string_view body) {
  Json j = TRY(parse_json(body));
  if (!j.is_object()) return fail(invalid_type(j, "internally tagged enum Wire"));
  if (has_duplicate_key(j, "status")) return fail("duplicate field `status`");
  auto it = j.find("status");
  if (it == j.end()) return fail("missing field `status`");
  static constexpr std::string_view kTags[] = {"clear", "native_update_required", "update"};
  std::string tag = TRY(read_enum(*it, kTags));
  Wire w;
  if (tag == "clear") return w;
  auto f = TRY(FieldReader::open(j, "Wire", 6));
  if (tag == "native_update_required") {
    w.kind = Wire::Kind::NativeUpdateRequired;
    w.min_native_api = TRY(f.u32("minNativeApi"));
    return w;
  }
  w.kind = Wire::Kind::Update;
  w.offer.build = TRY(f.u64("build"));
  w.offer.version = TRY(f.text("version"));
  w.offer.min_native_api = TRY(f.u32("minNativeApi"));
  w.offer.url = TRY(f.text("url"));
  w.offer.manifest = TRY(f.text("manifest"));
  w.offer.signature = TRY(f.text("signature"));
  return w;
}

// check_offer compares the offered address with this text exactly, so base must come without a
// trailing slash, as url_origin produces it. For build 42 the text ends in /bundles/42/bundle.zip.
std::string expected_bundle_url(std::string_view base, Channel channel, std::uint64_t build) {
  return std::string(base) + "/download/desktop/" + std::string(channel_name(channel)) + "/bundles/" +
         std::to_string(build) + "/bundle.zip";
}

// The order matters: the manifest is parsed only after its signature has verified over the exact
// text received, and the first failed test decides the refusal.
std::expected<Manifest, CheckRefusal> check_offer(const Offer& offer, const OfferContext& c) {
  if (!c.key) return std::unexpected(CheckRefusal::NoKey);
  if (!verify_signature(*c.key, offer.manifest, offer.signature)) return std::unexpected(CheckRefusal::BadSignature);
  auto m = parse_bundle_manifest(offer.manifest);
  if (!m) return std::unexpected(CheckRefusal::BadManifest);
  if (m->channel != channel_name(c.channel)) return std::unexpected(CheckRefusal::WrongChannel);
  // The offer's own fields are not under the signature. Demanding that they equal the signed ones
  // lets the tests below rely on offer.build and offer.min_native_api.
  if (m->build != offer.build || m->version != offer.version || m->min_native_api != offer.min_native_api) {
    return std::unexpected(CheckRefusal::OfferMismatch);
  }
  // Tested before the age, so a revoked build that is still active is reported as MarkedBad rather
  // than NotNewer. With current_build 42, an offer of 42 is refused below and 43 goes on.
  if (c.bad_builds.contains(offer.build)) return std::unexpected(CheckRefusal::MarkedBad);
  if (offer.build <= c.current_build) return std::unexpected(CheckRefusal::NotNewer);
  if (offer.min_native_api > NATIVE_API_LEVEL) return std::unexpected(CheckRefusal::NeedsNewerNative);
  // Ties the download to the origin that answered and to the channel and build just checked;
  // another address is refused even when the manifest is valid.
  if (offer.url != expected_bundle_url(c.base, c.channel, offer.build)) return std::unexpected(CheckRefusal::BadUrl);
  return std::move(*m);
}

// The cheap length tests come before the hash. The cap also applies to the manifest's figure, so a
// manifest claiming too much is refused whatever the archive's real size.
std::optional<CheckRefusal> check_bundle_zip(std::string_view archive, const Manifest& manifest) {
  if (archive.size() > MAX_BUNDLE_ZIP_BYTES || manifest.zip_size > MAX_BUNDLE_ZIP_BYTES) return CheckRefusal::TooLarge;
  if (archive.size() != manifest.zip_size) return CheckRefusal::SizeMismatch;
  if (sha256_hex(archive) != manifest.zip_sha256) return CheckRefusal::ChecksumMismatch;
  return std::nullopt;
}

// Under https, an authority of me@Host:0443 ends as host alone: the user part is dropped, the name
// lowercased, and the port trimmed to 443, which is the default and left out. This makes equal
// origins compare equal as text.
std::optional<std::string> url_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool network = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (!network) return std::string("null");
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  std::string port;
  // A colon with a closing bracket after it belongs to an IPv6 literal. So [::1] has no port,
  // while [::1]:8080 splits at its last colon into [::1] and 8080.
  if (auto pc = authority.rfind(':'); pc != std::string_view::npos && authority.find(']', pc) == std::string_view::npos) {
    host = std::string(authority.substr(0, pc));
    port = std::string(authority.substr(pc + 1));
    if (!std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
    // Leading zeros are gone by now, so more than five digits must exceed 65535. Testing the
    // length first keeps std::stoul from throwing on a huge number.
    if (!port.empty() && (port.size() > 5 || std::stoul(port) > 65535)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string default_port = scheme == "http" || scheme == "ws" ? "80" : scheme == "ftp" ? "21" : "443";
  std::string origin = scheme + "://" + host;
  if (!port.empty() && port != default_port) origin += ":" + port;
  return origin;
}

std::vector<std::string> bundle_service_bases(const std::vector<std::string>& endpoints, Channel channel) {
  const std::string marker = "/desktop/" + std::string(channel_name(channel)) + "/";
  std::vector<std::string> bases;
  for (const auto& e : endpoints) {
    if (e.find(marker) == std::string::npos) continue;
    auto origin = url_origin(e);
    // An address with a non-network scheme yields the text "null", which can't serve as a request
    // base, so it is skipped like an unparsable one.
    if (!origin || *origin == "null") continue;
    if (std::ranges::find(bases, *origin) == bases.end()) bases.push_back(*origin);
  }
  return bases;
}

namespace {

Json status(std::string_view s) {
  Json j = Json::object();
  j["status"] = s;
  return j;
}

Json ready(std::uint64_t build, const std::string& version) {
  Json j = status("ready");
  j["build"] = build;
  j["version"] = version;
  return j;
}

// Clears the flag on every way out of the check, exceptions included. Create it only after the
// exchange has succeeded, or a turned-away caller would clear the flag of the check still running.
struct CheckingGuard {
  std::atomic<bool>& flag;
  ~CheckingGuard() { flag.store(false); }
};

// Marks the active build bad but leaves it active, so it stays served until activate_build finds
// it among the bad builds and moves off it.
Result<Json> revoke_active_build(BundleHost& host, const fs::path& ota_root) {
  std::lock_guard lock(host.serving_mutex());
  BundleServing& live = host.serving_locked();
  if (!live.state.active) return status("none");
  const std::uint64_t active = *live.state.active;
  BuildSet bad = live.bad_builds;
  bad.insert(active);
  // Saving comes first: if it fails, the live set stays as it was and the caller gets an error.
  if (!save_bundle_state(ota_root, live.state, bad)) {
    return fail("saving revoked build " + std::to_string(active) + " failed");
  }
  log_line("bundle", "build " + std::to_string(active) + " was revoked; leaving it at the next apply");
  live.bad_builds = std::move(bad);
  return status("clear");
}

Result<std::string> download(const std::string& url, const std::string& install_id, std::uint64_t limit,
                             const std::optional<std::string>& ca_file) {
  http::Request req;
  req.url = url;
  req.headers.emplace_back("Tevra-Install-Id", install_id);
  req.total_timeout = std::chrono::seconds(300);
  req.connect_timeout = std::chrono::seconds(10);
  req.max_response_bytes = static_cast<std::size_t>(limit);
  req.ca_file = ca_file;
  auto r = http::send(req);
  if (!r) {
    // Matches the HTTP client's error text word for word; if that wording changes, this case falls
    // through to the general message.
    if (r.error() == "response larger than the limit") return fail(url + " is larger than its manifest says");
    return fail("downloading " + url + " failed: " + r.error());
  }
  if (r->status < 200 || r->status > 299) {
    return fail("downloading " + url + " answered " + std::to_string(r->status) + " " + http::reason_phrase(r->status));
  }
  return std::move(r->body);
}

Result<Json> check(BundleHost& host, const fs::path& data_root) {
  const BundleSetup& setup = host.setup();
  if (!setup.ota_root) return status("none");
  const fs::path& ota_root = *setup.ota_root;
  const auto key = host.key_for(setup.channel);
  // A copy, because the lock must not be held during requests that may take minutes. Anything
  // written later has to start from the live state again.
  const BundleServing snapshot = host.serving_copy();
  // With no active build the built-in one counts as current, so an offer must have a higher number
  // than that.
  const std::uint64_t current_build = snapshot.state.active.value_or(setup.builtin_build);

  std::string install_id;
  if (!data_root.empty()) {
    auto id = load_or_create_install_id(data_root);
    // An install id that can't be loaded doesn't stop the check; a fresh one is used for this
    // run's requests.
    install_id = id ? *id : new_id();
  }

  const auto bases = bundle_service_bases(host.config().endpoints, setup.channel);
  const std::string channel(channel_name(setup.channel));
  const std::string query = http::form_encode({{"build", std::to_string(current_build)},
                                               {"native_api", std::to_string(NATIVE_API_LEVEL)},
                                               {"install", install_id}});
  std::string last_failure = "no updater endpoint names this channel";
  std::optional<http::Response> answer;
  std::string answered_base;
  // Only a failed request moves on to the next base. The first origin that answers is final,
  // whatever its status: a 500 ends as BadAnswer and the remaining bases are not asked.
  for (const auto& base : bases) {
    http::Request req;
    req.url = base + "/desktop/" + channel + "/bundle/windows/x86_64?" + query;
    req.headers.emplace_back("Tevra-Install-Id", install_id);
    req.total_timeout = std::chrono::seconds(30);
    req.connect_timeout = std::chrono::seconds(10);
    req.ca_file = host.config().ca_file;
    auto r = http::send(req);
    if (!r) {
      last_failure = base + " unreachable: " + r.error();
      continue;
    }
    answer = std::move(*r);
    answered_base = base;
    break;
  }
  if (!answer) return fail(last_failure);
  if (answer->status == 204) return status("none");
  auto bad_answer = [&] {
    return fail(answered_base + " answered " + std::to_string(answer->status) + ": " +
                std::string(refusal_name(CheckRefusal::BadAnswer)));
  };
  if (answer->status != 200) return bad_answer();
  auto wire = parse_wire(answer->body);
  if (!wire) return bad_answer();
  if (wire->kind == Wire::Kind::NativeUpdateRequired) {
    Json j = status("native_update_required");
    j["minNativeApi"] = wire->min_native_api;
    return j;
  }
  if (wire->kind == Wire::Kind::Clear) return revoke_active_build(host, ota_root);

  const Offer& offer = wire->offer;
  const std::string build_text = std::to_string(offer.build);
  auto manifest = check_offer(offer, {snapshot.bad_builds, answered_base, key, current_build, setup.channel});
  if (!manifest) return fail("offer of build " + build_text + " refused: " + std::string(refusal_name(manifest.error())));

  // The same offer can return before the pending build is applied. If the staged copy still
  // verifies, the download is skipped; otherwise the build is fetched again.
  if (snapshot.state.pending == offer.build &&
      std::holds_alternative<StagedBuild>(verify_staged_build(ota_root, offer.build, setup.channel, key))) {
    return ready(offer.build, offer.version);
  }

  // The size from the signed manifest limits the transfer, so an oversized body fails in the
  // download and not only afterwards in check_bundle_zip.
  const std::uint64_t limit = std::min(manifest->zip_size, MAX_BUNDLE_ZIP_BYTES);
  std::string archive = TRY(download(offer.url, install_id, limit, host.config().ca_file));
  if (auto refusal = check_bundle_zip(archive, *manifest)) {
    return fail("zip of build " + build_text + " refused: " + std::string(refusal_name(*refusal)));
  }
  // Installing comes before recording, so the saved state doesn't name a new pending build whose
  // installation failed.
  TRY(install_bundle_zip({ota_root, *manifest, offer.manifest, offer.signature, archive, setup.channel, key}));

  {
    std::lock_guard lock(host.serving_mutex());
    BundleServing& live = host.serving_locked();
    // Starts from the live state, not the snapshot, because an activation or acknowledgement may
    // have happened during the download. Only pending changes, and memory follows only once the
    // save has succeeded.
    BundleState next = live.state;
    next.pending = offer.build;
    if (!save_bundle_state(ota_root, next, live.bad_builds)) return fail("saving pending build " + build_text + " failed");
    live.state = next;
  }
  return ready(offer.build, offer.version);
}

}  // namespace

Json run_bundle_check(const std::shared_ptr<BundleHost>& host, const fs::path& data_root) {
  bool expected = false;
  // A second caller doesn't wait for the running check; it gets "none" at once.
  if (!host->checking.compare_exchange_strong(expected, true)) return status("none");
  CheckingGuard guard{host->checking};
  auto r = check(*host, data_root);
  if (r) return std::move(*r);
  log_line("bundle", "check failed: " + r.error());
  Json j = status("error");
  j["message"] = r.error();
  return j;
}

}  // namespace tevra::bundle
