#pragma once
// The update service's answer for one platform: either the release itself
//   {"version":"2.0.0","notes":"…","pub_date":"2026-01-02T03:04:05Z","url":"https://…","signature":"…"}
// or a feed of every platform's build
//   {"version":"2.0.0","notes":"…","pub_date":"…","platforms":{"linux-x86_64":{"url":"…","signature":"…"}}}.
// "signature" is the minisign signature file of the download, in base64 (or as its text).
#include <optional>
#include <string>
#include <string_view>

#include "context/semver.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::updater {

struct Release {
  context::SemVer version;
  std::string version_text;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  Json raw;
};

// Strict: a JSON object; version a semantic version; url an https address; signature non-empty;
// notes and pub_date (RFC 3339) optional; unknown keys ignored, a key given twice refused.
// `platform` names the feed entry to take ("linux-x86_64").
[[nodiscard]] Result<Release> parse_release(std::string_view body, std::string_view platform);

// The file name at the end of the URL's path, without query or fragment.
[[nodiscard]] std::string url_file_name(std::string_view url);

}  // namespace tevra::updater
