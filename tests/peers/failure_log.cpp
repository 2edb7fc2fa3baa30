/*
 * Decides whether the current googletest scope has failed and, if so, copies the end of a log file
 * to standard error.
 */
#include "peers/failure_log.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iostream>

namespace tevra::peers {

bool test_failing() {
  auto* unit = ::testing::UnitTest::GetInstance();
  // Checked from the innermost scope outwards: a running test answers for itself alone, so an
  // earlier failure in its suite doesn't count.
  if (const auto* test = unit->current_test_info(); test != nullptr) return test->result()->Failed();
  if (const auto* suite = unit->current_test_suite(); suite != nullptr)
    return suite->ad_hoc_test_result().Failed() || suite->Failed();
  return unit->ad_hoc_test_result().Failed();
}

std::string file_tail(const std::filesystem::path& file, int lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(no file " + file.string() + ")\n";
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(std::move(line));
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  if (last.empty()) return "(empty)\n";
  std::string out;
  for (const auto& line : last) out += line + "\n";
  return out;
}

void show_tail_on_failure(const std::string& label, const std::filesystem::path& file) {
  if (!test_failing()) return;
  std::cerr << "---- last " << kFailureTailLines << " lines of " << label << " (" << file.string() << ") ----\n"
            << file_tail(file) << "---- end of " << label << " ----\n"
            << std::flush;
}

}  // namespace tevra::peers
