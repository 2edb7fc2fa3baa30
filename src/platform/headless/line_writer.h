#pragma once
// Whole lines to one output stream, one writer at a time, so lines from several threads never mix.
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tevra {

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  // Writes `line` and a line feed, then flushes.
  void write_line(std::string_view line);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

}  // namespace tevra
