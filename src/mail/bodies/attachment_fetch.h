#pragma once
// An attachment's bytes on disk, fetched over a leased session when they are
// not stored yet, and the page's view of the file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mail/bodies/fetch.h"
#include "util/json.h"

namespace tevra {

// The stored file of the attachment; fetched (its part when the row names a
// valid section number, else the whole message) and stored when missing.
boost::asio::awaitable<std::expected<std::filesystem::path, FetchError>> fetch_attachment_with_session(
    MailStoreHandle store, std::int64_t attachment_id, BodySession session);

// "file://" and the absolute path percent-encoded as a URL path; "bad_path"
// for a relative path.
[[nodiscard]] Result<std::string> file_url(const std::filesystem::path& path);

// {"path", "fileUrl", "dataUrl"}: a data URL only for small images (not SVG)
// and PDFs; a failed read of such a file is the answer's error.
[[nodiscard]] Result<Json> attachment_file_json(const std::filesystem::path& path, std::string_view mime);

}  // namespace tevra
