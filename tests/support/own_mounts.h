#pragma once
// A small disk of a test's own, that no way of ending the test leaves behind. The test runs
// again, alone, under unshare in mount and process namespaces of its own; what it mounts there,
// and every process it starts, goes when that run ends, however it ends.
//
//   if (auto why = test::cannot_mount_tmpfs()) GTEST_SKIP() << *why;
//   if (!test::in_own_mounts()) return test::rerun_in_own_mounts(280s);
//   auto disk = test::Tmpfs::mount(dir, 6 << 20);   // unmounted when `disk` goes
//   disk->resize(256 << 20);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace tevra::test {

// Why this machine can't give a test a tmpfs of its own (no unshare, no right to mount); none when it can.
[[nodiscard]] std::optional<std::string> cannot_mount_tmpfs();

// True inside the run that has namespaces of its own.
[[nodiscard]] bool in_own_mounts();

// Runs the current test again in namespaces of its own, killed after `limit`, and makes its outcome
// this test's: its output is printed, a failure there fails here, a skip there skips here.
void rerun_in_own_mounts(std::chrono::seconds limit);

// A tmpfs mounted on a folder; unmounted when dropped.
class Tmpfs {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Tmpfs>> mount(const std::filesystem::path& dir, std::uint64_t bytes);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Grows (or shrinks) the disk in place; what it holds stays.
  [[nodiscard]] Status resize(std::uint64_t bytes);

 private:
  explicit Tmpfs(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace tevra::test
