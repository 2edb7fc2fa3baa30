#include "util/log.h"

#include <unistd.h>

#include <string>

namespace tevra {

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(area.size() + message.size() + 4);
  line += '[';
  line += area;
  line += "] ";
  line += message;
  line += '\n';
  // One write so lines of concurrent tasks never interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace tevra
