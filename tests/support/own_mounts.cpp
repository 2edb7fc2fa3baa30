/*
 * Gives a test a size-limited disk by running it twice: the outer run starts the same binary under
 * unshare, filtered to the current test, and an environment marker tells the inner run to go on
 * and mount. The probe uses the same unshare options as the rerun. Tmpfs doesn't check the marker
 * itself, so a test must call in_own_mounts() before mounting.
 */
#include "support/own_mounts.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "peers/process.h"
#include "support/temp_dir.h"

namespace tevra::test {

namespace fs = std::filesystem;

namespace {

// Only its presence counts, not its value. Without it the inner run would start yet another one.
constexpr const char* kMarker = "TEVRA_TEST_OWN_MOUNTS";

// unshare's options: a mount namespace whose mounts stay private, and a process namespace whose
// first process is the test (when it ends, the kernel ends every process started under it, so no
// peer keeps the mounts alive), with a /proc of its own.
std::vector<std::string> own_namespaces() {
  return {"unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc", "--kill-child"};
}

// A plain byte count: 6 << 20 becomes "size=6291456".
std::string size_option(std::uint64_t bytes) { return "size=" + std::to_string(bytes); }

}  // namespace

std::optional<std::string> cannot_mount_tmpfs() {
  TempDir dir;
  auto argv = own_namespaces();
  const std::string d = dir.path().string();
  // Does a real mount and unmount instead of checking for a privilege, so any obstacle on the way
  // becomes the reason returned.
  argv.insert(argv.end(), {"/bin/sh", "-c", "mount -t tmpfs -o size=1m tmpfs '" + d + "' && umount '" + d + "'"});
  auto tried = peers::run_command(argv, {}, std::chrono::seconds(20));
  if (tried) return std::nullopt;
  return "this machine gives the test no tmpfs of its own (unshare and mount need CAP_SYS_ADMIN): " + tried.error();
}

bool in_own_mounts() { return std::getenv(kMarker) != nullptr; }

void rerun_in_own_mounts(std::chrono::seconds limit) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto argv = own_namespaces();
  // The link is resolved here because inside the new command /proc/self/exe would name unshare,
  // not the test binary.
  argv.insert(argv.end(), {fs::read_symlink("/proc/self/exe").string(),
                           std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
                           "--gtest_color=no"});
  auto ran = peers::run_command(argv, {}, limit, {{kMarker, "1"}});
  const std::string& output = ran ? ran->output : ran.error();
  std::cout << "---- the test in its own namespaces ----\n" << output << "---- end ----\n";
  if (!ran) {
    ADD_FAILURE() << "the test failed in its own namespaces (its output is above)";
    return;
  }
  // A skipped test still exits with success, so only the output shows it. GTEST_SKIP returns from
  // this function alone; the caller must return right after.
  if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "skipped in its own namespaces";
}

Result<std::unique_ptr<Tmpfs>> Tmpfs::mount(const fs::path& dir, std::uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size_option(bytes).c_str()) != 0)
    return fail("mount tmpfs on " + dir.string() + ": " + std::strerror(errno));
  // Built only after the mount succeeded, so the destructor has a mount to undo.
  return std::unique_ptr<Tmpfs>(new Tmpfs(dir));
}

// MNT_DETACH takes the folder out of the tree even while files on it are open.
Tmpfs::~Tmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

Status Tmpfs::resize(std::uint64_t bytes) {
  // A remount sets the flags anew, so leaving out nosuid and nodev would drop them. tmpfs refuses
  // a size below what it holds, which comes back as a failure.
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, size_option(bytes).c_str()) != 0)
    return fail("resize tmpfs on " + dir_.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace tevra::test
