/*
 * Turns a feed answer into a checked Release for one platform and extracts file names from
 * download addresses. parse_release reads the version, notes and date from the top level, then
 * takes the address and signature either from the matching platforms entry or from the top level
 * itself. Both ways go through read_download, so they meet the same checks.
 */
#include "context/updater/release.h"

#include "util/json_read.h"
#include "util/time.h"

namespace tevra::updater {
namespace {

Result<void> check_url(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  if (!url.starts_with(kHttps) || url.size() == kHttps.size()) return fail("the download address is not https");
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and be refused
  // as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("the download address is not https");
  }
  return {};
}

struct Download {
  std::string url;
  std::string signature;
};

Result<Download> read_download(const Json& v, std::string_view record) {
  if (!v.is_object()) return fail(invalid_type(v, std::string("struct ") + std::string(record)));
  auto f = TRY(FieldReader::open(v, record, 2));
  Download d;
  d.url = TRY(f.text("url"));
  d.signature = TRY(f.text("signature"));
  TRY(check_url(d.url));
  if (d.signature.empty()) return fail("the signature is empty");
  return d;
}

}  // namespace

Result<Release> parse_release(std::string_view body, std::string_view platform) {
  auto parsed = parse_json(body);
  if (!parsed) return fail("invalid release: " + parsed.error());
  const Json& j = *parsed;
  // Being a lambda lets each early return, TRY included, pass through the one place below that
  // adds the prefix for a failed read.
  auto read = [&]() -> Result<Release> {
    if (!j.is_object()) return fail(invalid_type(j, "struct Release"));
    auto f = TRY(FieldReader::open(j, "Release", 6));
    Release r;
    r.version_text = TRY(f.text("version"));
    auto version = context::parse_semver(r.version_text);
    if (!version) return fail("version `" + r.version_text + "` is not a semantic version");
    r.version = std::move(*version);
    r.notes = TRY(f.opt_text("notes"));
    r.pub_date = TRY(f.opt_text("pub_date"));
    if (r.pub_date && !parse_rfc3339_ns(*r.pub_date)) return fail("pub_date `" + *r.pub_date + "` is not RFC 3339");
    const Json* platforms = TRY(f.next("platforms"));
    Download d;
    if (platforms != nullptr) {
      if (!platforms->is_object()) return fail(invalid_type(*platforms, "a map"));
      auto entry = platforms->find(platform);
      if (entry == platforms->end()) return fail("no build for " + std::string(platform));
      if (has_duplicate_key(*platforms, platform)) return fail("duplicate field `" + std::string(platform) + "`");
      d = TRY(read_download(*entry, "Platform"));
    } else {
      d = TRY(read_download(j, "Release"));
    }
    r.url = std::move(d.url);
    r.signature = std::move(d.signature);
    r.raw = j;
    return r;
  };
  auto r = read();
  if (!r) return fail("invalid release: " + r.error());
  return r;
}

// For dir/Tevra.AppImage?x=1 the query is cut first and the part after the last slash is returned:
// Tevra.AppImage. A path that ends in a slash gives an empty name.
std::string url_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    // With no slash after the host there is no path; an empty result keeps the host name from
    // passing as a file name.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  auto last = url.rfind('/');
  return std::string(last == std::string_view::npos ? url : url.substr(last + 1));
}

}  // namespace tevra::updater
