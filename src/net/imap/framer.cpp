#include "net/imap/framer.h"

#include <charconv>

#include "util/text.h"

namespace tevra::imap {

namespace {

// Responses at least this large are handed over without a copy.
constexpr std::size_t kHandOverMin = 64u << 10;
// What one read may bring beyond a literal's end (the client reads 64 KiB at a time).
constexpr std::size_t kChunkAllowance = 64u << 10;
// What is kept of a response passed over, to name it.
constexpr std::size_t kHeadKept = 200;

// The literal announced at the end of a line ("... {123}" or "{123+}"), if any.
std::optional<std::uint64_t> literal_at_end(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return n;
}

// Enough of a line's end to hold "{" + 19 digits + "+}".
constexpr std::size_t kTailKept = 32;

std::string too_long(std::size_t limit) { return "line longer than " + std::to_string(limit) + " bytes"; }

enum class Start : std::uint8_t { other, undecided, search, esearch };
struct SearchWord {
  std::string_view word;
  Start kind;
};
constexpr SearchWord kSearchWords[] = {{"* SEARCH", Start::search}, {"* ESEARCH", Start::esearch}};

// Whether the response that `s` begins is an untagged SEARCH or ESEARCH answer;
// undecided while too few bytes have come to tell.
Start search_start(std::string_view s) {
  bool undecided = false;
  for (const auto& [word, kind] : kSearchWords) {
    if (s.size() <= word.size()) {
      undecided = undecided || ascii_iequals(s, word.substr(0, s.size()));
      continue;
    }
    const char after = s[word.size()];
    if (ascii_iequals(s.substr(0, word.size()), word) && (after == ' ' || after == '\r' || after == '\n')) return kind;
  }
  return undecided ? Start::undecided : Start::other;
}

}  // namespace

void ResponseFramer::drop_buffer() {
  buf_.clear();
  head_ = seg_start_ = search_from_ = 0;
}

void ResponseFramer::keep_tail(std::string_view bytes) {
  if (bytes.size() >= kTailKept) {
    skip_tail_.assign(bytes.substr(bytes.size() - kTailKept));
    return;
  }
  skip_tail_.append(bytes);
  if (skip_tail_.size() > kTailKept) skip_tail_.erase(0, skip_tail_.size() - kTailKept);
}

void ResponseFramer::feed(std::string_view bytes) {
  // Spent bytes are dropped in one move once they outweigh the live ones, so a
  // long stream of small responses is not copied once per response.
  if (head_ > 0 && head_ >= buf_.size() - head_) {
    buf_.erase(0, head_);
    seg_start_ -= head_;
    search_from_ -= head_;
    head_ = 0;
  }
  buf_.append(bytes);
}

void ResponseFramer::begin_skip(std::string error) {
  skipping_ = true;
  skip_untagged_ = buf_.compare(head_, 2, "* ") == 0;
  skip_head_ = buf_.substr(head_, kHeadKept);
  skip_error_ = std::move(error);
  skip_tail_.clear();
  literals_ = 0;
}

bool ResponseFramer::begin_search() {
  const Start start = search_start(std::string_view(buf_).substr(head_));
  if (start != Start::search && start != Start::esearch) return false;
  const std::size_t name = (start == Start::search ? kSearchWords[0] : kSearchWords[1]).word.size();
  search_head_ = buf_.substr(head_, name);
  searching_.emplace(start == Start::search ? SearchStreamReader::Kind::search : SearchStreamReader::Kind::esearch,
                     limits_.search);
  skip_tail_.clear();
  head_ += name;
  seg_start_ = search_from_ = head_;
  return true;
}

// Passes over the rest of a response: nullopt while more bytes are needed, the
// response's error once it has ended; a literal announced on the way is read
// past too, however long (nothing of it is held).
std::optional<Result<std::string>> ResponseFramer::step_skipping() {
  for (;;) {
    if (literal_left_ > 0) {
      const std::size_t have = buf_.size() - head_;
      if (have < literal_left_) {
        literal_left_ -= have;
        drop_buffer();
        return std::nullopt;
      }
      head_ += literal_left_;
      literal_left_ = 0;
      skip_tail_.clear();
    }
    const std::size_t lf = buf_.find('\n', head_);
    if (lf == std::string::npos) {
      keep_tail(std::string_view(buf_).substr(head_));
      drop_buffer();
      return std::nullopt;
    }
    keep_tail(std::string_view(buf_).substr(head_, lf - head_));
    head_ = lf + 1;
    std::string_view tail = skip_tail_;
    if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
    if (auto n = literal_at_end(tail)) {
      literal_left_ = static_cast<std::size_t>(*n);
      skip_tail_.clear();
      continue;
    }
    skipping_ = false;
    skip_tail_.clear();
    literals_ = 0;
    seg_start_ = search_from_ = head_;
    if (head_ == buf_.size()) drop_buffer();
    return Result<std::string>(fail(skip_error_));
  }
}

// Feeds the SEARCH answer's bytes to its reader up to the line end: nullopt
// while more are needed, then the answer's text without its numbers, or why it
// could not be read.
std::optional<Result<std::string>> ResponseFramer::step_searching() {
  const std::size_t lf = buf_.find('\n', head_);
  std::size_t end = lf == std::string::npos ? buf_.size() : lf;
  // A CR at the end is the line end's first half (or, if more follows, a byte
  // the reader will refuse then).
  if (end > head_ && buf_[end - 1] == '\r') --end;
  const std::string_view bytes = std::string_view(buf_).substr(head_, end - head_);
  searching_->feed(bytes);
  keep_tail(bytes);
  if (lf == std::string::npos) {
    head_ = seg_start_ = search_from_ = end;
    return std::nullopt;
  }
  head_ = seg_start_ = search_from_ = lf + 1;
  SearchStreamReader reader = std::move(*searching_);
  searching_.reset();
  skip_head_ = search_head_;
  skip_untagged_ = true;
  if (auto n = literal_at_end(skip_tail_)) {
    // Not something a server sends in a search answer: passed over with the rest of the response.
    skipping_ = true;
    skip_error_ = "a literal in a search answer";
    literal_left_ = static_cast<std::size_t>(*n);
    skip_tail_.clear();
    return step_skipping();
  }
  skip_tail_.clear();
  if (head_ == buf_.size()) drop_buffer();
  if (auto done = reader.finish(); !done) return Result<std::string>(fail(done.error()));
  streamed_ = reader.take_numbers();
  return Result<std::string>(search_head_ + reader.other());
}

std::optional<Result<std::string>> ResponseFramer::next() {
  streamed_.reset();
  for (;;) {
    if (skipping_) return step_skipping();
    if (searching_) return step_searching();
    if (literal_left_ > 0) {
      if (buf_.size() - seg_start_ < literal_left_) return std::nullopt;
      seg_start_ += literal_left_;
      search_from_ = seg_start_;
      literal_left_ = 0;
    }
    if (seg_start_ == head_ && begin_search()) continue;
    const std::size_t lf = buf_.find('\n', search_from_);
    if (lf == std::string::npos) {
      if (buf_.size() - seg_start_ > limits_.max_line) {
        // One over-long answer (a hostile message's structure, say) must not end
        // the session: the response is read past to its end, nothing of it kept.
        begin_skip(too_long(limits_.max_line));
        head_ = seg_start_;
        continue;
      }
      search_from_ = buf_.size();
      return std::nullopt;
    }
    std::size_t seg_end = lf;
    if (seg_end > seg_start_ && buf_[seg_end - 1] == '\r') --seg_end;
    const std::string_view segment(buf_.data() + seg_start_, seg_end - seg_start_);
    if (segment.size() > limits_.max_line) {
      begin_skip(too_long(limits_.max_line));
      head_ = seg_start_;
      continue;
    }
    if (auto n = literal_at_end(segment)) {
      // A literal over a bound costs only its own response: it is read past unheld.
      std::string over;
      if (*n > limits_.max_literal)
        over = "literal of " + std::to_string(*n) + " bytes is above the limit of " +
               std::to_string(limits_.max_literal) + " bytes";
      else if (++literals_ > limits_.max_literals_per_response)
        over = "too many literals in one response";
      else if (lf + 1 - head_ + *n > limits_.max_response)
        over = "response above the size limit";
      if (!over.empty()) {
        begin_skip(std::move(over));
        head_ = lf + 1;
        literal_left_ = static_cast<std::size_t>(*n);
        continue;
      }
      seg_start_ = lf + 1;
      search_from_ = seg_start_;
      literal_left_ = static_cast<std::size_t>(*n);
      // Room for the whole literal at once: growing by doubling would hold the
      // old and the new copy of a large literal side by side.
      if (buf_.size() - seg_start_ < literal_left_)
        buf_.reserve(seg_start_ + literal_left_ + kChunkAllowance);
      continue;
    }
    if (seg_end - head_ >= kHandOverMin) {
      // A large response leaves in the buffer itself; only the bytes after it are copied.
      std::string rest = buf_.substr(lf + 1);
      buf_.resize(seg_end);
      if (head_ > 0) buf_.erase(0, head_);
      std::string out = std::move(buf_);
      buf_ = std::move(rest);
      head_ = seg_start_ = search_from_ = 0;
      literals_ = 0;
      return Result<std::string>(std::move(out));
    }
    std::string out = buf_.substr(head_, seg_end - head_);
    head_ = lf + 1;
    seg_start_ = head_;
    search_from_ = head_;
    literals_ = 0;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = seg_start_ = search_from_ = 0;
    }
    return Result<std::string>(std::move(out));
  }
}

}  // namespace tevra::imap
