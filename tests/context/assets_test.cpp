/*
 * Checks how the web build packed into the program is found, typed and served. Table assembles
 * small asset tables of brotli-compressed files, and sample gives the common one behind the lookup
 * and serving tables. lookup_builtin_asset is lenient and falls back to the entry page, while
 * serve_page_request is strict about odd paths and answers 404. One test looks at the real
 * compiled-in assets, and another at the type detection alone.
 */
#include "context/assets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "context/page_serving.h"
#include "support/temp_dir.h"

namespace tevra::context {
namespace {

// A small table built in the test: each file compressed by the brotli tool, as the build does.
class Table {
 public:
  // Needs the brotli tool on the search path. The content goes through a file in a temporary
  // directory, which must exist until pclose has returned, and the path is quoted for the shell. A
  // failing tool shows up in the exit status, not in the bytes read.
  void add(std::string key, const std::string& content) {
    test::TempDir dir;
    test::write_file(dir / "f", content);
    std::string cmd = "brotli -q 4 --stdout -- '" + (dir / "f").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    add_raw(std::move(key), std::move(out));
  }
  // Stores the bytes uncompressed, which is how a test plants an entry that can't be decoded.
  void add_raw(std::string key, std::string bytes) {
    keys_.push_back(std::move(key));
    blobs_.push_back(std::move(bytes));
  }
  BuiltinAssets assets() {
    // Rebuilt on each call, so files added since the last one are included. The entries point into
    // blobs_, so the Table must outlive whatever uses the returned assets.
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(blobs_[i].data()), blobs_[i].size()});
    }
    // Files may be added in any order. Sorting gives the ascending key order that the compiled-in
    // table is also checked for.
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return BuiltinAssets{entries_};
  }

 private:
  // A deque does not move its elements when it grows at the end, so pointers to earlier blobs stay
  // valid. In a vector, short strings would change address.
  std::deque<std::string> keys_, blobs_;
  std::vector<AssetEntry> entries_;
};

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The files cover the lookup rules: a page reached without its extension, a directory with an
// index page, a name outside ASCII in UTF-8, an entry of 100003 bytes, and one that is not brotli
// data.
Table sample() {
  Table t;
  t.add("/index.html", "<!doctype html><p>entry");
  t.add("/static/js/index.87567492b3.js", "console.log(1)");
  t.add("/docs.html", "<p>docs");
  t.add("/guide/index.html", "<p>guide");
  t.add("/caf\xc3\xa9.txt", "accent");
  t.add("/big.txt", std::string(100000, 'x') + "end");
  t.add_raw("/broken.js", "not brotli at all");
  return t;
}

struct LookupCase {
  const char* path;
  const char* body;  // nullptr: not found
  const char* mime;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, finds_the_key_or_falls_back) {
  const auto& c = GetParam();
  auto t = sample();
  auto a = lookup_builtin_asset(t.assets(), c.path);
  if (!c.body) {
    EXPECT_FALSE(a) << c.path;
    return;
  }
  ASSERT_TRUE(a) << c.path;
  EXPECT_EQ(text(a->bytes), c.body) << c.path;
  EXPECT_EQ(a->mime_type, c.mime) << c.path;
}

// A path is normalised and percent-decoded, then tried with endings: "/docs" finds "/docs.html"
// and "guide/" finds "/guide/index.html". Keys are case-sensitive, so "Index.html" is no match and
// gets the entry page as a fallback. That page is reported as text/html even when the path asked
// for ends in .js.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetLookup,
    ::testing::Values(LookupCase{"", "<!doctype html><p>entry", "text/html"},
                      LookupCase{"/", "<!doctype html><p>entry", "text/html"},
                      LookupCase{"settings", "<!doctype html><p>entry", "text/html"},
                      // The type follows the requested path, not the fallback key.
                      LookupCase{"static/js/missing.js", "<!doctype html><p>entry", "text/html"},
                      LookupCase{"notes.md", "<!doctype html><p>entry", "text/html"},
                      LookupCase{"static//js/./index.87567492b3.js", "console.log(1)", "text/javascript"},
                      LookupCase{"/docs", "<p>docs", "text/html"},
                      LookupCase{"guide/", "<p>guide", "text/html"},
                      LookupCase{"Index.html", "<!doctype html><p>entry", "text/html"},
                      LookupCase{"caf%C3%A9.txt", "accent", "text/plain"},
                      // A stream that does not decode counts as absent; the entry page answers.
                      LookupCase{"broken.js", "<!doctype html><p>entry", "text/html"}));

TEST(AssetLookup, large_entries_decode_whole_and_a_table_without_index_answers_nothing) {
  auto t = sample();
  auto big = builtin_asset_get(t.assets(), "/big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 100003u);
  // Offsets 99998 and 99999 hold the last two x, followed by "end". This would catch output cut
  // off or joined wrongly in a long decode.
  EXPECT_EQ(text(*big).substr(99998), "xxend");
  Table empty;
  empty.add("/a.txt", "a");
  // The fallback itself needs "/index.html", so without that key a miss stays a miss.
  EXPECT_FALSE(lookup_builtin_asset(empty.assets(), "missing"));
}

// Backslashes count as separators, repeated separators and "." steps vanish, a trailing slash is
// dropped and a leading one is added. ".." is kept and not resolved, so "a/../b" does not become
// "/b". In decoding, the byte FF is not valid UTF-8 and turns into U+FFFD, while the incomplete
// "%2" stays as it is.
TEST(AssetKeys, normalise_like_paths) {
  EXPECT_EQ(normalize_asset_key("a/b"), "/a/b");
  EXPECT_EQ(normalize_asset_key("\\a\\\\b/./c/"), "/a/b/c");
  EXPECT_EQ(normalize_asset_key("a/../b"), "/a/../b");
  EXPECT_EQ(normalize_asset_key(""), "/");
  EXPECT_EQ(percent_decode_lossy("%FFok%2"), "\xEF\xBF\xBDok%2");
}

TEST(BuiltinAssets, the_web_build_is_compiled_in_with_its_entry_page_and_manifest) {
  const auto& assets = builtin_assets();
  ASSERT_FALSE(assets.entries.empty());
  // Strictly less, so this rules out duplicate keys as well as a wrong order.
  for (std::size_t i = 1; i < assets.entries.size(); ++i) EXPECT_LT(assets.entries[i - 1].key, assets.entries[i].key);
  auto index = builtin_asset_get(assets, "/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(text(*index).find("<title>Tevra</title>"), std::string::npos);
  auto manifest = builtin_asset_get(assets, "/bundle-manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_NE(text(*manifest).find("\"version\""), std::string::npos);
  auto paths = builtin_asset_paths(assets);
  // The listed paths have no leading slash, unlike the keys: "/index.html" appears as
  // "index.html".
  EXPECT_NE(std::find(paths.begin(), paths.end(), "index.html"), paths.end());
}

struct MimeCase {
  // A std::string, because some signatures contain zero bytes. Those rows give the length
  // explicitly; a plain literal would end at the first zero.
  std::string bytes;
  const char* path;
  const char* mime;
};

TEST(BundleMimeType, content_first_then_extension) {
  // A known signature beats the name, so WOFF data called font.css is still a font. XML text is
  // the mixed case, where the .svg extension turns text/xml into image/svg+xml. Otherwise the
  // extension decides, with its case respected: "a.JS" is unknown and, like a name without any
  // extension, gets text/html.
  const MimeCase cases[] = {
      {"\x89PNG\r\n\x1a\n....", "logo.bin", "image/png"},
      {"wOF2....", "font.woff2", "application/font-woff"},
      {"wOFF....", "font.css", "application/font-woff"},
      {std::string("\0\x01\0\0\0", 5), "f.ttf", "application/font-sfnt"},
      {std::string("\0asm\x01\0\0\0", 8), "m.wasm", "application/wasm"},
      {"%PDF-1.7", "doc.txt", "application/pdf"},
      {"<?xml version='1.0'?><svg/>", "icon.svg", "image/svg+xml"},
      {"<?xml version='1.0'?><svg/>", "icon.xml", "text/xml"},
      {"body{}", "a.css", "text/css"},
      {"x", "a.mjs", "text/javascript"},
      {"x", "a.JS", "text/html"},
      {"{}", "a.json", "application/json"},
      {"{}", "a.jsonld", "application/ld+json"},
      {"x", "favicon.ico", "image/vnd.microsoft.icon"},
      {"x", "app.webmanifest", "text/html"},
      {"x", "a.map", "text/html"},
      {"x", "README", "text/html"},
      {"plain words", "a.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(bundle_mime_type(b, c.path), c.mime) << c.path;
  }
}

struct ServeCase {
  const char* path;
  int status;
  const char* body;
};

class PageServing : public ::testing::TestWithParam<ServeCase> {};

TEST_P(PageServing, answers_each_path) {
  const auto& c = GetParam();
  auto t = sample();
  auto r = serve_page_request(t.assets(), c.path, "tevra");
  EXPECT_EQ(r.status, c.status) << c.path;
  if (c.status != 200) {
    // An error answer is bare: neither a type nor an allowed origin is sent.
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
    return;
  }
  EXPECT_EQ(text(r.body), c.body) << c.path;
  // The order is fixed, with the content type first and the allowed origin second; the tests index
  // by position.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "tevra://localhost"}));
}

constexpr const char* kEntry = "<!doctype html><p>entry";

// A path without a file extension counts as a route inside the app and gets the entry page;
// "/.well-known" is such a path, as its leading dot starts no extension. A missing file with an
// extension is a 404. So are "." and ".." steps, empty segments, backslashes, a drive prefix and
// malformed or non-UTF-8 escapes. The check sees decoded text, so "/a%2F..%2Fb" fares like
// "/a/../b". One extra slash passes in "//", but "///" does not.
INSTANTIATE_TEST_SUITE_P(
    Table, PageServing,
    ::testing::Values(ServeCase{"/", 200, kEntry}, ServeCase{"", 200, kEntry}, ServeCase{"//", 200, kEntry},
                      ServeCase{"/settings/profile", 200, kEntry}, ServeCase{"/.well-known", 200, kEntry},
                      ServeCase{"/static/js/index.87567492b3.js", 200, "console.log(1)"},
                      ServeCase{"/static/js/chunk.js", 404, nullptr}, ServeCase{"/INDEX.HTML", 404, nullptr},
                      ServeCase{"/a/../b", 404, nullptr}, ServeCase{"/a/./b", 404, nullptr},
                      ServeCase{"/a//b", 404, nullptr}, ServeCase{"/a%2F..%2Fb", 404, nullptr},
                      ServeCase{"///", 404, nullptr}, ServeCase{"/x%4", 404, nullptr},
                      ServeCase{"/x%zz", 404, nullptr}, ServeCase{"/%FF", 404, nullptr},
                      ServeCase{"/caf%C3%A9.txt", 200, "accent"}, ServeCase{"/C:/x", 404, nullptr},
                      ServeCase{"/a\\b", 404, nullptr}));

TEST(PageServing, allow_origin_follows_the_request_scheme) {
  auto t = sample();
  const std::pair<const char*, const char*> cases[] = {
      {"http", "http://tevra.localhost"}, {"https", "https://tevra.localhost"}, {"tevra", "tevra://localhost"}, {"", "tevra://localhost"}};
  for (const auto& [scheme, origin] : cases) {
    auto r = serve_page_request(t.assets(), "/index.html", scheme);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers[0].second, "text/html");
    EXPECT_EQ(r.headers[1].second, origin) << scheme;
  }
}

}  // namespace
}  // namespace tevra::context
