#pragma once
// Cuts the server's byte stream into whole responses: a line, and when it ends
// with a literal announcement {n}, the n bytes and the line that follows, and so
// on. Every bound is checked before bytes are kept: a response that would pass
// one is read past to its end without being held, and the stream stays in step.
//
// SEARCH and ESEARCH answers are the exception to the line bound: their length
// grows with the mailbox, so their numbers are read as they arrive (see
// search_stream.h) and only the text around them is handed over.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/imap/search_stream.h"
#include "util/result.h"

namespace tevra::imap {

struct FrameLimits {
  std::size_t max_line = 1u << 20;           // one line, literals excluded
  std::size_t max_literal = 64u << 20;       // one literal
  // One whole response, literals included. Checked at each literal's
  // announcement, so literals that together pass it are passed over unread.
  std::size_t max_response = 96u << 20;
  std::size_t max_literals_per_response = 100000;
  SearchStreamLimits search;                  // SEARCH and ESEARCH answers
};

class ResponseFramer {
 public:
  explicit ResponseFramer(FrameLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);

  // The next whole response without its final line end; nullopt when more bytes
  // are needed; an error ("details") for a response that broke a bound or could
  // not be read. Such a response is passed over whole, unbuffered, and the
  // responses after it read as usual.
  [[nodiscard]] std::optional<Result<std::string>> next();

  // Whether the response last passed over was untagged ("* ..."), and its first
  // bytes (enough to name it: "* 12 FETCH (UID 40 ...").
  [[nodiscard]] bool skipped_untagged() const { return skip_untagged_; }
  [[nodiscard]] const std::string& skipped_head() const { return skip_head_; }

  // The numbers of the SEARCH or ESEARCH answer that next() just returned, read
  // out of its text; nullopt for any other response.
  std::optional<StreamedNumbers> take_streamed() { return std::exchange(streamed_, std::nullopt); }

  // Bytes held but not yet returned (for tests of the bounds).
  std::size_t buffered() const { return buf_.size() - head_; }
  // Bytes still missing from a literal in progress (0 when reading a line).
  std::size_t literal_remaining() const { return literal_left_; }

 private:
  FrameLimits limits_;
  std::string buf_;
  std::size_t head_ = 0;         // start of the current response; bytes before it are spent
  std::size_t seg_start_ = 0;    // start of the line segment after the last literal
  std::size_t search_from_ = 0;  // how far that segment was searched for LF
  std::size_t literal_left_ = 0;
  std::size_t literals_ = 0;
  // Passing over a response: only the last bytes of the current line are kept,
  // enough to see a literal announced at its end.
  bool skipping_ = false;
  bool skip_untagged_ = false;
  std::string skip_tail_;
  std::string skip_head_;
  std::string skip_error_;
  // Reading a SEARCH or ESEARCH answer as numbers.
  std::optional<SearchStreamReader> searching_;
  std::string search_head_;  // "* SEARCH" as sent
  std::optional<StreamedNumbers> streamed_;

  void drop_buffer();
  void keep_tail(std::string_view bytes);
  void begin_skip(std::string error);
  std::optional<Result<std::string>> step_skipping();
  std::optional<Result<std::string>> step_searching();
  bool begin_search();
};

}  // namespace tevra::imap
