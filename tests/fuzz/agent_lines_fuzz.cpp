// libFuzzer target for the agent's output as it is read from its pipe: lines, cut lines (with a
// small line limit so short inputs reach the cut), carriage returns, text that is not UTF-8.
// The first input byte picks the line limit. Built and run by scripts/run-fuzz.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "di_runner/output_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader closes the pipe when it stops early; the writer then gets an error, not a signal.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  if (size == 0) return 0;
  const std::size_t limit = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // The pipe holds less than a long input: write from a thread while the reader reads.
  std::thread writer([fd = fds[1], text] {
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::atomic<bool> stop{false};
  std::size_t total = 0;
  tevra::read_output_lines(
      fds[0], stop,
      [&](std::string_view line) {
        // A cut line holds at most the limit and the marker.
        if (line.size() > limit + 64) __builtin_trap();
        total += line.size();
      },
      limit);
  writer.join();
  return 0;
}
