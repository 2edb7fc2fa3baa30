// Unpacking bundle archives and verifying build folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bundle/install.h"
#include "bundle/state.h"
#include "peers/bundle_fake.h"
#include "support/temp_dir.h"

namespace tevra::bundle {
namespace {

namespace fs = std::filesystem;
using test::BuildParams;
using test::SigningKey;
using test::ZipEntry;

// Generated once per process. Builds are signed with it and verified against its public half
// throughout this file.
const SigningKey& production_key() {
  static const SigningKey k = SigningKey::generate();
  return k;
}

// Signs a build made from params and installs it below ota, so the params are the only thing a
// test has to vary.
Status install(const fs::path& ota, const BuildParams& params) { return test::install_build(ota, production_key(), params); }

// Turns the result around for the tables: an empty optional means that the build verified, and a
// value is the reason why it didn't.
std::optional<BundleVerdict> verdict_of(const fs::path& ota, std::uint64_t build,
                                        Channel channel = Channel::Production) {
  auto r = verify_staged_build(ota, build, channel, production_key().public_key);
  if (auto* v = std::get_if<BundleVerdict>(&r)) return *v;
  return std::nullopt;
}

TEST(BundleInstall, UnsafeEntriesAreRefusedWithTheirStoredName) {
  struct Case {
    // These entries are added to the default files, so the archive still has its entry page and
    // the refusal must come from the extra name.
    std::vector<ZipEntry> extra;
    std::string rendered;
  };
  // A name is judged as it is written, not by where it would end up: a/../b stays inside the
  // folder and is refused all the same. Backslashes and colons are refused on every platform. The
  // two octal modes hold all the bits of the link type 0120000, since 0160000 & 0120000 and
  // 0170000 & 0120000 both give 0120000. The last case wants a file where a folder of that name
  // already exists.
  const std::vector<Case> cases = {
      {{{"../x", "a"}}, R"(UnsafeEntry("../x"))"},
      {{{"a/../b", "a"}}, R"(UnsafeEntry("a/../b"))"},
      {{{"./a", "a"}}, R"(UnsafeEntry("./a"))"},
      {{{"/abs", "a"}}, R"(UnsafeEntry("/abs"))"},
      {{{"a//b", "a"}}, R"(UnsafeEntry("a//b"))"},
      {{{"C:x", "a"}}, R"(UnsafeEntry("C:x"))"},
      {{{"a\\b", "a"}}, R"(UnsafeEntry("a\\b"))"},
      {{{"a:stream", "a"}}, R"(UnsafeEntry("a:stream"))"},
      {{{"sub/../../etc/passwd", "a"}}, R"(UnsafeEntry("sub/../../etc/passwd"))"},
      {{{"link", "/etc/passwd", true}}, R"(UnsafeEntry("link"))"},
      // Any mode with all the link bits set, whatever its other type bits.
      {{{"gitlink", "x", false, 0160644}}, R"(UnsafeEntry("gitlink"))"},
      {{{"alltype", "x", false, 0170644}}, R"(UnsafeEntry("alltype"))"},
      {{{"img/", ""}, {"img", "a"}}, R"(UnsafeEntry("img"))"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // A level below the temporary folder, so that a file written above ota still lands where the
    // test can see it.
    const fs::path ota = dir.path() / "ota";
    BuildParams params{.build = 5};
    params.files.insert(params.files.end(), c.extra.begin(), c.extra.end());
    auto r = install(ota, params);
    ASSERT_FALSE(r) << c.rendered;
    // The message quotes the name as stored in the archive, with its dots and slashes unresolved.
    EXPECT_EQ(r.error(), "installing build 5 failed: " + c.rendered);
    EXPECT_FALSE(fs::exists(ota / "5"));
    EXPECT_FALSE(fs::exists(ota / "5.partial"));
    // Nothing escaped the staging folder.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    // "../x" would land here when resolved from the staging folder, and one level higher when
    // resolved from ota.
    EXPECT_FALSE(fs::exists(ota / "x"));
  }
}

// The archive with every stored copy of `from` renamed to `to` (same length): zip writers refuse
// to store one name twice, and a name is outside every checksum.
std::string renamed(std::string archive, const std::string& from, const std::string& to) {
  // Zip headers store name lengths and offsets, so a name of another length would make the archive
  // unreadable instead of giving it a duplicate.
  EXPECT_EQ(from.size(), to.size());
  int count = 0;
  // The search goes on behind the replaced text, so it moves forward even if the new name
  // contained the old one.
  for (auto at = archive.find(from); at != std::string::npos; at = archive.find(from, at + to.size())) {
    archive.replace(at, from.size(), to);
    ++count;
  }
  EXPECT_EQ(count, 2);  // the local header and the central directory
  return archive;
}

TEST(BundleInstall, ANameStoredTwiceIsAnUnsafeEntry) {
  // Each case stores two names that differ in one letter, and renaming makes them equal. rendered
  // is the name expected in the error.
  const struct {
    std::vector<ZipEntry> files;
    std::string from, to, rendered;
  } cases[] = {
      {{{"index.html", "a"}, {"indeX.html", "b"}}, "indeX.html", "index.html", R"(UnsafeEntry("index.html"))"},
      {{{"index.html", "a"}, {"app.js", "1"}, {"apq.js", "2"}}, "apq.js", "app.js", R"(UnsafeEntry("app.js"))"},
      // The first unsafe name in archive order wins over a later duplicate.
      {{{"index.html", "a"}, {"../x", "1"}, {"a.js", "1"}, {"b.js", "2"}}, "b.js", "a.js", R"(UnsafeEntry("../x"))"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto b = test::make_signed_build(production_key(), BuildParams{.build = 7, .files = c.files});
    // The manifest still has the checksum of the archive before the renaming, yet the error is
    // about an entry. Comparing the checksum belongs to the download step, so this call gets as
    // far as the names.
    auto r = install_bundle_zip({dir.path(), b.manifest, b.manifest_text, b.signature,
                                 renamed(b.archive, c.from, c.to), Channel::Production, production_key().public_key});
    ASSERT_FALSE(r) << c.rendered;
    EXPECT_EQ(r.error(), "installing build 7 failed: " + c.rendered);
    EXPECT_FALSE(fs::exists(dir.path() / "7"));
    // The duplicate comes after good entries, so files may already have been unpacked. The staging
    // folder must be gone nonetheless.
    EXPECT_FALSE(fs::exists(dir.path() / "7.partial"));
  }
}

TEST(BundleInstall, ArchivesWithoutATopLevelEntryPageOrUnreadableAreRefused) {
  test::TempDir dir;
  const fs::path ota = dir.path();
  // An index.html in a subfolder doesn't count as the entry page.
  auto nested = install(ota, BuildParams{.build = 6, .files = {{"sub/index.html", "x"}}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "installing build 6 failed: NoEntrypoint");
  // An archive without entries can still be read, so the complaint is the missing entry page and
  // not BadZip.
  auto empty = install(ota, BuildParams{.build = 6, .files = {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "installing build 6 failed: NoEntrypoint");

  auto b = test::make_signed_build(production_key(), BuildParams{.build = 6});
  // The manifest and signature are genuine. Only the archive bytes can't be read as a zip.
  auto garbage = install_bundle_zip({ota, b.manifest, b.manifest_text, b.signature, "not a zip at all",
                                     Channel::Production, production_key().public_key});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "installing build 6 failed: BadZip");
}

TEST(BundleInstall, InstallsSortedRecordReplacesLeftoversAndVerifies) {
  test::TempDir dir;
  const fs::path ota = dir.path();
  // A staging folder from an interrupted install must not block the new one, nor may its files end
  // up in the new build.
  test::write_file(ota / "1234.partial" / "junk", "left by a crash");
  // The files are given out of order so that the sorting shows, and "img/" is a folder entry
  // without content.
  BuildParams params{.build = 1234,
                 .files = {{"index.html", "<html/>"}, {"a.js", "aa"}, {"B.js", "b"}, {"a/b", "xyz"}, {"img/", ""}}};
  ASSERT_TRUE(install(ota, params));
  EXPECT_FALSE(fs::exists(ota / "1234.partial"));
  EXPECT_TRUE(fs::is_directory(ota / "1234" / "site" / "img"));
  // Paths are sorted by byte value: "B.js" precedes "a.js" because capitals come first, and "a.js"
  // precedes "a/b" because a dot sorts before a slash. The folder img is created on disk but not
  // recorded, since the list holds files only.
  EXPECT_EQ(test::read_file(ota / "1234" / "complete.json"),
            R"({"build":1234,"files":[{"path":"B.js","size":1},{"path":"a.js","size":2},)"
            R"({"path":"a/b","size":3},{"path":"index.html","size":7}]})");
  EXPECT_EQ(test::read_file(ota / "1234" / "site" / "a" / "b"), "xyz");
  auto staged = verify_staged_build(ota, 1234, Channel::Production, production_key().public_key);
  // std::get below throws if the variant holds a verdict, so the test has to stop here in that
  // case.
  ASSERT_TRUE(std::holds_alternative<StagedBuild>(staged));
  EXPECT_EQ(std::get<StagedBuild>(staged).version, "2.0.0");
}

TEST(BundleVerify, DamagedFoldersGetTheirVerdict) {
  const SigningKey other = SigningKey::generate();
  // damage gets the folder of a complete, valid build and spoils one thing in it. An empty
  // expected verdict means that the build must still verify.
  struct Case {
    std::string what;
    std::function<void(const fs::path& build_dir)> damage;
    std::optional<BundleVerdict> expected;
  };
  auto sig_of = [](const fs::path& d) { return test::read_file(d / "manifest.sig"); };
  // Several cases are broken in two ways and so fix the order of the checks. A manifest that is
  // just "{" no longer fits its signature either, but is reported as ManifestInvalid, so parsing
  // comes first. One added space keeps the JSON valid, and the signature then fails. The grown
  // file has 19 bytes where the record says 18.
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, std::nullopt},
      {"signature with a line feed", [&](const fs::path& d) { test::write_file(d / "manifest.sig", sig_of(d) + "\n"); },
       std::nullopt},
      {"manifest changed by one byte",
       [](const fs::path& d) { test::write_file(d / "manifest.json", test::read_file(d / "manifest.json") + " "); },
       BundleVerdict::SignatureInvalid},
      {"signature cut to 63 bytes",
       [&](const fs::path& d) {
         // 63 bytes encode as 84 base64 characters ending in one "=".
         std::string s = sig_of(d);
         test::write_file(d / "manifest.sig", s.substr(0, 83) + "=");
       },
       BundleVerdict::SignatureInvalid},
      {"signature missing", [](const fs::path& d) { fs::remove(d / "manifest.sig"); }, BundleVerdict::SignatureInvalid},
      {"signed by another key",
       [&](const fs::path& d) { test::write_file(d / "manifest.sig", other.sign(test::read_file(d / "manifest.json"))); },
       BundleVerdict::SignatureInvalid},
      {"manifest not JSON", [](const fs::path& d) { test::write_file(d / "manifest.json", "{"); },
       BundleVerdict::ManifestInvalid},
      {"file grew", [](const fs::path& d) { test::write_file(d / "site" / "index.html", "<html>build</html>!"); },
       BundleVerdict::FilesMissing},
      {"file became a folder",
       [](const fs::path& d) {
         fs::remove(d / "site" / "index.html");
         // The path still exists, so testing for mere existence would not notice the change.
         fs::create_directory(d / "site" / "index.html");
       },
       BundleVerdict::FilesMissing},
      {"file became a link",
       [](const fs::path& d) {
         // The link's target has the same bytes and size as the recorded file, so the verdict
         // rests on the entry being a link.
         test::write_file(d / "elsewhere", "<html>build</html>");
         fs::remove(d / "site" / "index.html");
         fs::create_symlink(d / "elsewhere", d / "site" / "index.html");
       },
       BundleVerdict::FilesMissing},
      {"completion record deleted", [](const fs::path& d) { fs::remove(d / "complete.json"); },
       BundleVerdict::ExtractionIncomplete},
      {"completion record lists an unsafe path",
       [](const fs::path& d) {
         // index.html is listed with its true size of 18 bytes, so "../x" alone makes the record
         // unusable.
         test::write_file(d / "complete.json",
                          R"({"build":7,"files":[{"path":"index.html","size":18},{"path":"../x","size":1}]})");
       },
       BundleVerdict::ExtractionIncomplete},
      {"folder gone", [](const fs::path& d) { fs::remove_all(d); }, BundleVerdict::Missing},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // A new install for each case, because the damage is done to the real folder and can't be
    // undone.
    ASSERT_TRUE(install(dir.path(), BuildParams{.build = 7}));
    c.damage(dir.path() / "7");
    EXPECT_EQ(verdict_of(dir.path(), 7), c.expected) << c.what;
  }
}

TEST(BundleVerify, ChannelBuildNumberAndManifestRules) {
  test::TempDir dir;
  // Signed with the right key but naming the other channel: installed, then refused and removed.
  auto staging = test::make_signed_build(production_key(), BuildParams{.build = 8, .channel = Channel::Staging});
  auto wrong = install_bundle_zip({dir.path(), staging.manifest, staging.manifest_text, staging.signature,
                                   staging.archive, Channel::Production, production_key().public_key});
  ASSERT_FALSE(wrong);
  // The wording differs from "installing build 8 failed" because unpacking succeeded and the
  // verification after it refused the build.
  EXPECT_EQ(wrong.error(), "installed build 8 doesn't inspect: WrongChannel");
  EXPECT_FALSE(fs::exists(dir.path() / "8"));
  ASSERT_TRUE(install(dir.path(), BuildParams{.build = 8}));
  // The same folder verifies as production but not as staging: the caller's channel decides, not
  // the manifest alone.
  EXPECT_EQ(verdict_of(dir.path(), 8, Channel::Staging), BundleVerdict::WrongChannel);
  // The folder is now called 9 while its signed manifest still says 8. The two numbers must agree,
  // so a build can't pass for another by being renamed.
  fs::rename(dir.path() / "8", dir.path() / "9");
  EXPECT_EQ(verdict_of(dir.path(), 9), BundleVerdict::BuildMismatch);
  EXPECT_EQ(verify_staged_build(dir.path(), 9, Channel::Production, std::nullopt).index(), 1u);

  // The closing brace is left off so that each case below can add fields before it.
  const std::string good =
      R"({"schema":1,"kind":"tevra-ota-bundle","channel":"production","version":"1","build":3,"gitSha":"x",)"
      R"("minNativeApi":9,"zipSha256":"ab","zipSize":10)";
  EXPECT_TRUE(parse_bundle_manifest(good + "}"));
  EXPECT_TRUE(parse_bundle_manifest(good + R"(,"extra":true})"));
  // An unknown field is accepted, but a repeated one is not. Otherwise it would depend on the
  // parser whether this manifest means build 3 or 4.
  EXPECT_FALSE(parse_bundle_manifest(good + R"(,"build":4})"));
  std::string schema2 = good + "}";
  // 10 is the length of "schema":1 with its quotes, so only the number changes.
  schema2.replace(schema2.find("\"schema\":1"), 10, "\"schema\":2");
  EXPECT_FALSE(parse_bundle_manifest(schema2));
  std::string kind = good + "}";
  // Replaces the first 5 letters, so the kind differs only in one capital. The comparison is
  // case-sensitive.
  kind.replace(kind.find("tevra-ota-bundle"), 5, "Tevra");
  EXPECT_FALSE(parse_bundle_manifest(kind));
}

TEST(BundleKeys, RawAndMinisignFormsGiveTheSameKey) {
  const auto& k = production_key();
  auto from_minisign = parse_public_key(k.minisign_public_line());
  // A whole minisign key file is accepted as well: the comment line before the key line is
  // skipped.
  auto from_file = parse_public_key("untrusted comment: minisign public key 0807060504030201\n" +
                                    k.minisign_public_line() + "\n");
  ASSERT_TRUE(from_minisign);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_minisign, k.public_key);
  EXPECT_EQ(*from_file, k.public_key);
  EXPECT_FALSE(parse_public_key(""));
  EXPECT_FALSE(parse_public_key("not base64!"));
  EXPECT_TRUE(verify_signature(k.public_key, "message", k.sign("message")));
  // The messages differ in the case of one letter, which is enough to break the signature.
  EXPECT_FALSE(verify_signature(k.public_key, "messagE", k.sign("message")));
}

TEST(BundleKeys, MinisignSignatureFilesVerifyOnlyWhenWhole) {
  const auto& k = production_key();
  const auto other = SigningKey::generate();
  // Not a complete manifest, which doesn't matter: a signature covers bytes, whatever they mean.
  const std::string msg = R"({"schema":1})";
  // minisign can sign the message itself or a hash of it. Both kinds of file have to pass and fail
  // in the same places.
  for (bool prehashed : {false, true}) {
    const std::string file = k.minisign(msg, prehashed);
    EXPECT_TRUE(verify_signature(k.public_key, msg, file)) << prehashed;
    EXPECT_FALSE(verify_signature(k.public_key, msg + " ", file)) << prehashed;
    EXPECT_FALSE(verify_signature(other.public_key, msg, file)) << prehashed;
    // A trusted comment changed after signing breaks the global signature.
    std::string edited = file;
    // 11 is the length of "timestamp:1". The signature over the message stays intact, so
    // verification has to check the second, global signature, which covers the trusted comment.
    edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(verify_signature(k.public_key, msg, edited)) << prehashed;
    // Cut after the signature line: no global signature.
    EXPECT_FALSE(verify_signature(k.public_key, msg, file.substr(0, file.find("\ntrusted comment: ") + 1))) << prehashed;
  }
}

}  // namespace
}  // namespace tevra::bundle
