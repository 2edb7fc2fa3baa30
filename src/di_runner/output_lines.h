#pragma once
// The agent's output, read line by line as it arrives.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

namespace tevra {

// One line of output is held at most this long; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Reads `fd` line by line until its end, a read error, a line that is not UTF-8, or `stop`, then
// closes it. A final CR is dropped from each line; a line longer than `max_line_bytes` is passed
// on cut (never inside a character), with a marker, and the rest of it is skipped.
void read_output_lines(int fd, const std::atomic<bool>& stop, const std::function<void(std::string_view)>& on_line,
                       std::size_t max_line_bytes = kMaxLineBytes);

}  // namespace tevra
