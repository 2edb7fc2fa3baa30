#include "net/imap/search_stream.h"

#include <limits>

#include "util/text.h"

namespace tevra::imap {

namespace {
constexpr std::uint64_t kMaxNumber = std::numeric_limits<std::uint32_t>::max();
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

void SearchStreamReader::fault(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

bool SearchStreamReader::room_for_number() {
  if (numbers_.ids.size() + numbers_.all.size() < limits_.max_numbers) return true;
  fault("more than " + std::to_string(limits_.max_numbers) + " numbers");
  return false;
}

void SearchStreamReader::keep(char c) {
  if (other_.size() >= limits_.max_other) return fault("more than " + std::to_string(limits_.max_other) +
                                                       " bytes besides the numbers");
  other_.push_back(c);
}

void SearchStreamReader::number_digit(char c) {
  if (!is_digit(c)) return fault("a result is not a number");
  value_ = value_ * 10 + static_cast<std::uint64_t>(c - '0');
  ++digits_;
  if (value_ > kMaxNumber) fault("a result is above the 32-bit range");
}

void SearchStreamReader::set_char(char c) {
  auto element_end = [&] {
    if (digits_ == 0 && !star_) return fault("ALL is not a sequence set");
    const auto v = static_cast<std::uint32_t>(star_ ? kMaxNumber : value_);
    if (!room_for_number()) return;
    if (range_first_) numbers_.all.emplace_back(std::min(*range_first_, v), std::max(*range_first_, v));
    else numbers_.all.emplace_back(v, v);
    range_first_.reset();
    value_ = 0;
    digits_ = 0;
    star_ = false;
  };
  if (c == '\0') return element_end();  // the set's end
  if (is_digit(c) && !star_) return number_digit(c);
  if (c == '*' && digits_ == 0 && !star_) {
    star_ = true;
    return;
  }
  if (c == ',') return element_end();
  if (c == ':' && !range_first_ && (digits_ > 0 || star_)) {
    range_first_ = static_cast<std::uint32_t>(star_ ? kMaxNumber : value_);
    value_ = 0;
    digits_ = 0;
    star_ = false;
    return;
  }
  fault("ALL is not a sequence set");
}

void SearchStreamReader::start_token(char c) {
  if (set_follows_) {
    set_follows_ = false;
    numbers_.has_all = true;
    token_ = Token::set;
    return set_char(c);
  }
  if (kind_ == Kind::search && c != '(') {
    // A SEARCH answer holds numbers and, at most, a parenthesised MODSEQ.
    token_ = Token::number;
    return number_digit(c);
  }
  token_ = Token::text;
  keep(' ');
  text_start_ = other_.size();
  keep(c);
  if (c == '(') depth_ = 1;
  else if (c == '"') quoted_ = true;
}

void SearchStreamReader::end_token() {
  switch (token_) {
    case Token::none: break;
    case Token::number:
      if (room_for_number()) numbers_.ids.push_back(static_cast<std::uint32_t>(value_));
      value_ = 0;
      digits_ = 0;
      break;
    case Token::set: set_char('\0'); break;
    case Token::text:
      // ESEARCH: the set after ALL is read into ranges; the two items leave the text.
      if (kind_ == Kind::esearch && ascii_iequals(std::string_view(other_).substr(text_start_), "ALL")) {
        other_.resize(text_start_ - 1);
        set_follows_ = true;
      }
      break;
  }
  token_ = Token::none;
}

void SearchStreamReader::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!error_.empty()) return;
    if (quoted_) {
      keep(c);
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') quoted_ = false;
      continue;
    }
    if (depth_ > 0) {
      keep(c);
      if (c == '(') ++depth_;
      else if (c == '"') quoted_ = true;
      else if (c == ')' && --depth_ == 0) token_ = Token::none;
      continue;
    }
    if (c == ' ') {
      end_token();
      continue;
    }
    if (token_ == Token::none) {
      start_token(c);
      continue;
    }
    switch (token_) {
      case Token::number: number_digit(c); break;
      case Token::set: set_char(c); break;
      default:
        keep(c);
        if (c == '(') depth_ = 1;
        else if (c == '"') quoted_ = true;
        break;
    }
  }
}

Result<void> SearchStreamReader::finish() {
  if (error_.empty()) {
    if (quoted_) fault("unterminated quoted string");
    else if (depth_ > 0) fault("unterminated list");
  }
  if (error_.empty()) end_token();
  if (error_.empty() && set_follows_) fault("ALL without a set");
  if (!error_.empty()) return fail(error_);
  return {};
}

}  // namespace tevra::imap
