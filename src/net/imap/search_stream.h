#pragma once
// Reads an untagged SEARCH or ESEARCH answer while its bytes arrive. Such an
// answer lists UIDs of the whole mailbox on one line (a 300,000-message folder
// gives about 2 MB), so it is read into numbers as it comes instead of being
// held as text under the line bound. What is not a result number (a MODSEQ
// group, a TAG, COUNT and its value) is kept as text for the ordinary parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tevra::imap {

// The result numbers of one answer: SEARCH ids in the order sent, or the
// ranges of an ESEARCH ALL set (first..last, inclusive; "*" reads as the
// largest 32-bit value).
struct StreamedNumbers {
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
  bool has_all = false;
};

// More numbers than any mailbox holds: the bound of one search's answer.
inline constexpr std::size_t kMaxSearchNumbers = 10'000'000;

struct SearchStreamLimits {
  std::size_t max_numbers = kMaxSearchNumbers;  // ids, or ranges of an ALL set
  std::size_t max_other = 64u << 10;     // bytes of everything kept as text
};

class SearchStreamReader {
 public:
  enum class Kind : std::uint8_t { search, esearch };
  SearchStreamReader(Kind kind, SearchStreamLimits limits = {}) : kind_(kind), limits_(limits) {}

  // Bytes of the line after the response name, without the line end, in any pieces.
  void feed(std::string_view bytes);
  // The line has ended: the first fault found, if any.
  [[nodiscard]] Result<void> finish();

  // The text that was not read as numbers, each kept top-level item after one space.
  const std::string& other() const { return other_; }
  StreamedNumbers take_numbers() { return std::move(numbers_); }

 private:
  enum class Token : std::uint8_t { none, number, set, text };
  void start_token(char c);
  void end_token();
  void number_digit(char c);
  void set_char(char c);
  void keep(char c);
  void fault(std::string text);
  bool room_for_number();

  Kind kind_;
  SearchStreamLimits limits_;
  StreamedNumbers numbers_;
  std::string other_;
  std::string error_;
  Token token_ = Token::none;
  std::size_t depth_ = 0;      // parentheses open
  bool quoted_ = false;        // inside "..."
  bool escaped_ = false;       // after a backslash inside "..."
  std::size_t text_start_ = 0;  // where the top-level text token began in `other_`
  bool set_follows_ = false;   // the last top-level token was ALL (ESEARCH)
  // The number or set element being read.
  std::uint64_t value_ = 0;
  std::size_t digits_ = 0;
  bool star_ = false;
  std::optional<std::uint32_t> range_first_;
};

}  // namespace tevra::imap
