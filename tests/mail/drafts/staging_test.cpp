/*
 * Checks the staging of mail attachments: bytes or a chosen file go in, an id comes out, and that
 * id leads back to the stored file until it is unstaged. The fixture gives each test its own
 * temporary directory and puts the root one level below it, so source files and link targets can
 * sit outside the root. Tests either let the staging functions fill the folder or plant entries in
 * it directly, then compare results and error words with what is on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mail/drafts/staging.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

// Uses lstat, so a link would show its own mode and not its target's. The mask keeps the nine
// permission bits; if lstat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// resize_file needs an existing file, so the stream creates an empty one first.
void make_sized_file(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p).close();
  fs::resize_file(p, size);  // sparse: quick even at 50 MiB
}

class Staging : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "mail-user"; }
  fs::path staging() const { return root() / "staging"; }
  // Goes around the staging functions, so a test picks the name itself, even one that is no valid
  // id.
  void stage_plain(const std::string& name, const std::string& content = "x") {
    test::write_file(staging() / name, content);
  }
  test::TempDir dir;
};

TEST_F(Staging, path_accepts_only_canonical_ids_of_plain_files_inside_the_folder) {
  stage_plain(kId, "data");
  ASSERT_TRUE(staged_attachment_path(root(), kId).has_value());
  // The expected path is canonicalised too, since the temporary directory may itself lie behind a
  // link.
  EXPECT_EQ(*staged_attachment_path(root(), kId), fs::canonical(staging() / kId));

  const std::string upper = "123E4567-E89B-42D3-A456-426614174000";
  stage_plain(upper);  // exists, but its name is not canonical text
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  fs::create_directories(dir.path() / "outside");
  test::write_file(dir.path() / "outside" / "secret", "s");
  // These names, like the folder's and the FIFO's below, are canonical ids, so only the kind of
  // entry can be the reason for a refusal.
  const std::string links[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                               "33333333-3333-4333-8333-333333333333"};
  fs::create_symlink(staging() / kId, staging() / links[0]);                  // to a staged file
  fs::create_symlink(dir.path() / "outside" / "secret", staging() / links[1]);  // out of the folder
  fs::create_symlink(staging() / "nowhere", staging() / links[2]);            // dangling
  const std::string folder_id = "44444444-4444-4444-8444-444444444444";
  fs::create_directories(staging() / folder_id);
  const std::string fifo_id = "55555555-5555-4555-8555-555555555555";
  ASSERT_EQ(::mkfifo((staging() / fifo_id).c_str(), 0600), 0);

  // The entries with g, +, . or / in place of one character keep the length of 36, so a length
  // check alone would let them through.
  const std::string refused[] = {
      upper,
      "{123e4567-e89b-42d3-a456-426614174000}",
      "123e4567e89b42d3a456426614174000",
      std::string(kId).substr(1),
      std::string(kId) + "0",
      "123e4567-e89b-42d3-a456-42661417400g",
      "123e4567+e89b-42d3-a456-426614174000",
      "../staging/123e4567-e89b-42d3-a456",
      "123e4567-e89b-42d3-a456-42661417.000",
      "123e4567-e89b-42d3-a456/426614174000",
      "",
      other,  // canonical but never staged
      links[0],
      links[1],
      links[2],
      folder_id,
      fifo_id,
  };
  for (const auto& id : refused) {
    auto r = staged_attachment_path(root(), id);
    // An ASSERT, since error() may be read only from a result without a value; the first id
    // wrongly accepted ends the test.
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), "invalid_attachment") << id;
  }
}

TEST_F(Staging, a_staging_folder_behind_a_link_is_not_used) {
  fs::create_directories(root());
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", staging());
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(stage_attachment_bytes(root(), bytes).has_value());
  // The refusal alone would not show that nothing was written through the link first.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(Staging, bytes_become_a_private_file_named_by_a_new_id) {
  // Zero, 255 and the two line-end bytes would reveal text handling, such as stopping at a zero or
  // converting line ends.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, '\n', '\r'};
  auto id = stage_attachment_bytes(root(), bytes);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto path = staged_attachment_path(root(), *id);
  ASSERT_TRUE(path.has_value());
  // The length is given because the literal begins with a zero byte: without it the expected
  // string would be empty.
  EXPECT_EQ(test::read_file(*path), std::string("\0\1\2\xff\n\r", 6));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(staging()), 0700u);
  EXPECT_EQ(*read_staged_attachment(root(), *id), std::string("\0\1\2\xff\n\r", 6));

  // An empty list is a valid (empty) attachment; ids never repeat; no temporary file stays.
  auto empty = stage_attachment_bytes(root(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(*empty, *id);
  EXPECT_EQ(fs::file_size(staging() / *empty), 0u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(staging())) {
    ++entries;
    // An id is 32 hex digits and 4 hyphens, so a leftover with a name of another length shows
    // here; the count below catches one of the same length.
    EXPECT_EQ(e.path().filename().string().size(), 36u) << e.path();
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(Staging, the_size_limit_is_inclusive) {
  // One byte over the limit comes first, because the folder must still be absent when that refusal
  // is checked; pop_back then brings the same buffer to exactly the limit.
  std::vector<std::uint8_t> bytes(kStagedAttachmentMaxBytes + 1, 7);
  auto too_large = stage_attachment_bytes(root(), bytes);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "attachment_too_large");
  EXPECT_FALSE(fs::exists(staging())) << "refused before anything is created";
  bytes.pop_back();
  auto id = stage_attachment_bytes(root(), bytes);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(fs::file_size(staging() / *id), kStagedAttachmentMaxBytes);

  const fs::path exact = dir.path() / "exact.bin";
  const fs::path over = dir.path() / "over.bin";
  make_sized_file(exact, kStagedAttachmentMaxBytes);
  make_sized_file(over, kStagedAttachmentMaxBytes + 1);
  auto picked = stage_attachment_file(root(), exact);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(picked->size, kStagedAttachmentMaxBytes);
  EXPECT_EQ(stage_attachment_file(root(), over).error(), "attachment_too_large");
}

TEST_F(Staging, chosen_files_are_copied_with_their_name_and_size) {
  const fs::path source = dir.path() / "report 2024.pdf";
  test::write_file(source, "%PDF-1.4 content");
  auto a = stage_attachment_file(root(), source);
  auto b = stage_attachment_file(root(), source);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->id, b->id) << "the same file twice gives two staged files";
  EXPECT_EQ(a->filename, "report 2024.pdf");
  // 8 bytes of %PDF-1.4, a space and 7 of content make 16.
  EXPECT_EQ(a->size, 16u);
  EXPECT_EQ(test::read_file(staging() / a->id), "%PDF-1.4 content");
  EXPECT_EQ(mode_of(staging() / a->id), 0600u);
  // Fixes the key order as id, filename, size, and the size as a number, not a string.
  EXPECT_EQ(json_text(staged_attachment_json(*a)),
            R"({"id":")" + a->id + R"(","filename":"report 2024.pdf","size":16})");

  // A link the user chose is followed to its file.
  fs::create_symlink(source, dir.path() / "link.pdf");
  auto linked = stage_attachment_file(root(), dir.path() / "link.pdf");
  ASSERT_TRUE(linked.has_value());
  // The name is the link's own, while the size is that of the file it leads to.
  EXPECT_EQ(linked->filename, "link.pdf");
  EXPECT_EQ(linked->size, 16u);
}

TEST_F(Staging, chosen_entries_that_are_not_files_are_refused) {
  fs::create_directories(dir.path() / "folder");
  EXPECT_EQ(stage_attachment_file(root(), dir.path() / "folder").error(), "attachment_not_a_file");
  // A FIFO would block a reader forever; it is refused, not opened.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(stage_attachment_file(root(), dir.path() / "pipe").error(), "attachment_not_a_file");
  auto missing = stage_attachment_file(root(), dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  // Searches inside the message, so words around the system's own text don't matter.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST_F(Staging, display_names_come_from_the_last_component) {
  EXPECT_EQ(attachment_display_name("/home/u/a.txt"), "a.txt");
  // The root has no last component and .. names no file, so both fall back to a fixed name.
  EXPECT_EQ(attachment_display_name("/"), "attachment");
  EXPECT_EQ(attachment_display_name("/home/u/.."), "attachment");
  // The byte E9 followed by a dot is not valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD;
  // valid text, as in the next case, stays as it is.
  EXPECT_EQ(attachment_display_name(fs::path("/tmp/caf\xe9.txt")), "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(attachment_display_name("/tmp/日本.txt"), "日本.txt");
}

TEST_F(Staging, unstage_deletes_once) {
  const std::vector<std::uint8_t> bytes = {1};
  const auto id = *stage_attachment_bytes(root(), bytes);
  EXPECT_TRUE(unstage_attachment(root(), id).has_value());
  EXPECT_FALSE(fs::exists(staging() / id));
  // With the file gone, its id is refused with the same word as a malformed one.
  EXPECT_EQ(unstage_attachment(root(), id).error(), "invalid_attachment");
  // A link in the folder is not followed to delete its target.
  test::write_file(dir.path() / "keep", "k");
  // kId is canonical text, so the refusal comes from the entry being a link. The link can be
  // created only because the staging folder outlives its last file.
  fs::create_symlink(dir.path() / "keep", staging() / kId);
  EXPECT_EQ(unstage_attachment(root(), kId).error(), "invalid_attachment");
  EXPECT_TRUE(fs::exists(dir.path() / "keep"));
}

}  // namespace
}  // namespace tevra
