#pragma once
// Cuts the server's byte stream into whole responses: a line, and when it ends
// with a literal announcement {n}, the n bytes and the line that follows, and so
// on. Every bound is checked before bytes are kept, so an announced literal above
// the limit is refused without buffering it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra::imap {

struct FrameLimits {
  std::size_t max_line = 1u << 20;           // one line, literals excluded
  std::size_t max_literal = 64u << 20;       // one literal
  // One whole response, literals included. Checked at each literal's
  // announcement, so literals that together pass it are refused unread.
  std::size_t max_response = 96u << 20;
  std::size_t max_literals_per_response = 100000;
};

class ResponseFramer {
 public:
  explicit ResponseFramer(FrameLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);

  // The next whole response without its final line end; nullopt when more bytes
  // are needed; an error ("details") when a bound is broken. A response with a
  // line over the line bound is passed over whole, unbuffered, and answered as an
  // error with the stream still in step (`failed()` stays false). After any other
  // error the stream cannot be resynchronised and the framer stays failed.
  [[nodiscard]] std::optional<Result<std::string>> next();

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  // Whether the response last passed over was untagged ("* ...").
  [[nodiscard]] bool skipped_untagged() const { return skip_untagged_; }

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
  std::optional<std::string> error_;
  // Passing over a response with an over-long line: only the last bytes of the
  // current line are kept, enough to see a literal announced at its end.
  bool skipping_ = false;
  bool skip_untagged_ = false;
  std::string skip_tail_;

  void drop_buffer();
  void keep_tail(std::string_view bytes);
};

}  // namespace tevra::imap
