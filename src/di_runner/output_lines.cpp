#include "di_runner/output_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/text.h"

namespace tevra {

namespace {

constexpr std::string_view kLineCutMarker = " [line cut: longer than 1 MiB]";

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

void read_output_lines(int fd, const std::atomic<bool>& stop, const std::function<void(std::string_view)>& on_line,
                       std::size_t max_line_bytes) {
  std::string pending;
  bool skipping = false;  // inside the dropped rest of an overlong line
  char buffer[8192];
  bool open = true;
  // False when the line is not valid UTF-8: reading ends there.
  const auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    on_line(line);
    return true;
  };
  const auto deliver_cut = [&](std::string_view line) {
    line = line.substr(0, utf8_cut(line, max_line_bytes));
    if (!is_valid_utf8(line)) return false;
    on_line(std::string(line) + std::string(kLineCutMarker));
    return true;
  };
  while (open && !stop) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) open = false;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (skipping) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) continue;
      chunk.remove_prefix(nl + 1);
      skipping = false;
    }
    // What is pending holds no line feed yet: look only at the new bytes.
    std::size_t from = pending.size();
    pending.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!(line.size() > max_line_bytes ? deliver_cut(line) : deliver(line))) {
        ::close(fd);
        return;
      }
    }
    pending.erase(0, start);
    if (pending.size() > max_line_bytes) {
      if (!deliver_cut(pending)) {
        ::close(fd);
        return;
      }
      pending.clear();
      skipping = true;
    }
  }
  if (!stop && !pending.empty()) (void)deliver(pending);
  ::close(fd);
}

}  // namespace tevra
