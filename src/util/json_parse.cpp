// The JSON text reader behind parse_json and parse_ipc_json: one pass over the text, building the
// value directly (no token list, no intermediate DOM), with the reader's wording of syntax errors.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/json_key_index.h"
#include "util/json_read.h"

namespace tevra {

namespace {

// What a repeated key does to its object. Keep leaves both members in place, where
// has_duplicate_key can find them; LastWins overwrites the value at the first position, so
// {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
enum class Dup { Keep, LastWins };

struct Options {
  Dup duplicates;
  bool compact_byte_arrays;
};

// Limits how deep arrays and objects may nest, and with it the recursion of the parser: 128 levels
// pass, the 129th opening bracket is refused.
constexpr int kMaxDepth = 128;

// Marks the empty stand-in of a byte list that was longer than kIpcByteListLimit.
constexpr std::uint64_t kOversizeByteListSubtype = 0x6c;

// Recursive descent over one text, used for a single run. The parse methods share pos_, which only
// moves forward, and return false once set_error has recorded the failure; callers pass that false
// straight up, and run turns the record into the error text. The text is only viewed, so it must
// outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, Options options) : text_(text), options_(options) {}

  Result<Json> run() {
    Json value;
    if (!parse_value(value, 0)) return fail(error_text());
    skip_ws();
    // One value must fill the whole text: "1 2" fails with the position counted through the 2.
    if (pos_ < text_.size()) {
      ++pos_;
      set_error("trailing characters");
      return fail(error_text());
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Needs at_end() to be false; nothing is checked here.
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Errors carry the position just after the offending byte (or the end of the text).
  bool set_error(std::string_view message) {
    message_ = message;
    error_pos_ = std::min(pos_, text_.size());
    // The constant false lets a parse method record the error and leave in one return statement.
    return false;
  }
  // The offending byte is at pos_: count it in the position.
  bool error_here(std::string_view message) {
    if (pos_ < text_.size()) ++pos_;
    return set_error(message);
  }

  std::string error_text() const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < error_pos_; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", message_, line, column);
  }

  // depth is the number of arrays and objects already open around this value.
  bool parse_value(Json& out, int depth) {
    skip_ws();
    if (at_end()) return set_error("EOF while parsing a value");
    switch (peek()) {
      case '{': return parse_object(out, depth);
      case '[': return parse_array(out, depth);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't': return parse_ident("true", Json(true), out);
      case 'f': return parse_ident("false", Json(false), out);
      case 'n': return parse_ident("null", Json(nullptr), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return error_here("expected value");
    }
  }

  bool parse_ident(std::string_view word, Json value, Json& out) {
    // The caller has already matched the first letter. "tru" then fails as an early end of text,
    // while "trux" fails with "expected ident" at column 4. What follows the word is left to the
    // caller to judge.
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return set_error("EOF while parsing a value");
      if (peek() != word[i]) return error_here("expected ident");
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  // Walks the JSON number grammar by hand first, because std::from_chars alone would also take
  // forms such as 01, and converts afterwards. Whole numbers without a minus sign become unsigned
  // values, which is how parse_array recognises bytes.
  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) {
      ++pos_;
      if (at_end()) return set_error("EOF while parsing a value");
    }
    if (peek() < '0' || peek() > '9') return error_here("invalid number");
    if (peek() == '0') {
      ++pos_;
      // A zero must be the entire whole part: 0 and 0.5 pass, 01 is refused at the 1.
      if (!at_end() && peek() >= '0' && peek() <= '9') return error_here("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return set_error("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') return error_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return set_error("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') return error_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out = Json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        // 18446744073709551615 still fits; one more is out of range here and falls through to the
        // floating-point conversion below.
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out = Json(v);
          return true;
        }
      }
      // Too large for a 64-bit integer: read as a floating-point number.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow (a negative exponent) reads as zero; overflow is refused.
      const auto exp = std::string_view(first, static_cast<std::size_t>(last - first)).find_first_of("eE");
      // 1e-400 becomes 0.0 and -1e-400 becomes -0.0, while 1e400 is an error.
      if (exp == std::string_view::npos || first[exp + 1] != '-') return set_error("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      return set_error("number out of range");
    }
    out = Json(d);
    return true;
  }

  static bool hex_value(char c, unsigned& v) {
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    return true;
  }

  // Reads exactly four digits and leaves pos_ after the last of them: 00e9 builds up as 0, 0, 14,
  // 14 * 16 + 9 = 233.
  bool read_hex4(unsigned& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return set_error("EOF while parsing a string");
      unsigned v = 0;
      if (!hex_value(peek(), v)) return error_here("invalid escape");
      code = code * 16 + v;
      ++pos_;
    }
    return true;
  }

  // The caller must rule out surrogates, since nothing here does. U+00E9 takes the two-byte form:
  // 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the well-formed UTF-8 sequence starting at pos_, 0 when it is not well-formed.
  std::size_t utf8_sequence_length() const {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data() + pos_);
    const std::size_t left = text_.size() - pos_;
    const unsigned char c = p[0];
    std::size_t n = 0;
    // Limits for the second byte only. The first bytes below narrow them: 0xE0 and 0xF0 to refuse
    // overlong forms, 0xED to refuse surrogates, 0xF4 to refuse anything above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // Must come before the bytes after the first are read, as the text may end inside the
    // sequence.
    if (left < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
  }

  // Starts on the opening quote and ends just past the closing one. The decoded bytes are appended
  // to out, so callers pass an empty string. Object keys are read here as well.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the plain run in one go.
      const std::size_t run_start = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        // Bytes from 0x80 up also end the run, so that each multi-byte sequence is checked before
        // it is copied.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + run_start, pos_ - run_start);
      if (at_end()) return set_error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length();
        if (n == 0) return error_here("invalid unicode code point");
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Escape.
      ++pos_;
      if (at_end()) return set_error("EOF while parsing a string");
      const char e = peek();
      // Stepping over the escape letter now is why an unknown one is reported with set_error
      // below; error_here would count one byte too many.
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate can't come first. The four digits are already behind pos_, so the
          // position needs no further step.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return set_error("EOF while parsing a string");
            if (peek() != '\\') return error_here("unexpected end of hex escape");
            ++pos_;
            if (at_end()) return set_error("EOF while parsing a string");
            if (peek() != 'u') return error_here("unexpected end of hex escape");
            ++pos_;
            unsigned low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return set_error("invalid escape");
      }
    }
  }

  // With compact_byte_arrays on, elements gather in bytes while out stays empty. The first element
  // that is no byte moves them all into out, and the array is an ordinary one from then on. A list
  // that stays all bytes to its end is turned into its final form after the loop.
  bool parse_array(Json& out, int depth) {
    if (depth + 1 > kMaxDepth) return error_here("recursion limit exceeded");
    ++pos_;
    out = Json::array();
    // Byte lists (arrays of integers 0..255) are kept as one compact binary value while they last.
    std::vector<std::uint8_t> bytes;
    bool all_bytes = options_.compact_byte_arrays;
    std::size_t byte_count = 0;  // counts on after an over-long list has dropped its bytes
    if (all_bytes) {
      // Size the buffer from the commas before the next ']' so a large list is never regrown.
      const std::size_t end = text_.find(']', pos_);
      if (end != std::string_view::npos && end - pos_ >= 2 * kCompactByteArrayMin) {
        // Only a size estimate, since the bracket found may close a nested array; a wrong one does
        // not change the result. The cap keeps a long text from reserving more than a list may
        // hold.
        const auto commas = static_cast<std::size_t>(std::count(text_.begin() + pos_, text_.begin() + end, ','));
        bytes.reserve(std::min(commas + 1, kIpcByteListLimit));
      }
    }
    skip_ws();
    if (at_end()) return set_error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      // An empty list leaves here as an ordinary array, whatever the options say.
      return true;
    }
    while (true) {
      Json element;
      if (!parse_value(element, depth + 1)) return false;
      // The parsed type decides, not just the value: 1.0 is a floating-point number and -1 a
      // signed one, so either ends the byte list.
      if (all_bytes && element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
        // Past the limit the list is refused whole: its bytes go at once and only the count goes on.
        if (++byte_count <= kIpcByteListLimit) {
          bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
        } else if (!bytes.empty()) {
          bytes = {};
        }
      } else if (byte_count > kIpcByteListLimit) {
        // The earlier bytes have been dropped, so the list can no longer be rebuilt as an ordinary
        // array.
        return error_here("byte list longer than the limit");
      } else {
        if (all_bytes) {
          // Happens at most once per array. For [1,2,"x"] the 1 and 2 are written to out here and
          // "x" follows them, so the order holds.
          all_bytes = false;
          auto& arr = out.get_ref<Json::array_t&>();
          arr.reserve(bytes.size() + 1);
          for (auto b : bytes) arr.emplace_back(static_cast<std::uint64_t>(b));
          bytes = {};
        }
        out.get_ref<Json::array_t&>().push_back(std::move(element));
      }
      skip_ws();
      if (at_end()) return set_error("EOF while parsing a list");
      const char c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        // Checked here because parse_value would report the bracket as "expected value" instead.
        if (!at_end() && peek() == ']') return error_here("trailing comma");
        continue;
      }
      if (c == ']') {
        ++pos_;
        break;
      }
      return error_here("expected `,` or `]`");
    }
    if (all_bytes && byte_count > kIpcByteListLimit) {
      // The parse still succeeds; is_oversize_byte_list lets the caller recognise this value and
      // give its own answer.
      out = Json::binary({}, kOversizeByteListSubtype);
    } else if (all_bytes) {
      // Shorter lists go back to plain arrays, so readers meet the binary form only from
      // kCompactByteArrayMin elements on.
      if (bytes.size() >= kCompactByteArrayMin) {
        out = Json::binary(std::move(bytes));
      } else {
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(bytes.size());
        for (auto b : bytes) arr.emplace_back(static_cast<std::uint64_t>(b));
      }
    }
    return true;
  }

  bool parse_object(Json& out, int depth) {
    if (depth + 1 > kMaxDepth) return error_here("recursion limit exceeded");
    ++pos_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    // Holds a reference to the member vector and remembers positions, so growth of the vector does
    // no harm. Members may only be appended while it is in use; removing or reordering them would
    // make its positions wrong.
    JsonKeyIndex keys(members);
    skip_ws();
    if (at_end()) return set_error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() != '"') return error_here("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (at_end()) return set_error("EOF while parsing an object");
      if (peek() != ':') return error_here("expected `:`");
      ++pos_;
      Json value;
      if (!parse_value(value, depth + 1)) return false;
      // The ordered map's own find and emplace scan every member.
      auto it = keys.find(key);
      if (it == members.end()) {
        members.push_back({std::move(key), std::move(value)});
      } else if (options_.duplicates == Dup::LastWins) {
        // The member keeps the place of its first appearance; only its value changes.
        it->second = std::move(value);
      } else {
        // Both kept, in order: record readers report the key as a duplicate field.
        members.push_back({std::move(key), std::move(value)});
      }
      skip_ws();
      if (at_end()) return set_error("EOF while parsing an object");
      const char c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return error_here("trailing comma");
        continue;
      }
      if (c == '}') {
        ++pos_;
        return true;
      }
      return error_here("expected `,` or `}`");
    }
  }

  std::string_view text_;
  Options options_;
  std::size_t pos_ = 0;
  // A count of bytes up to and including the offending one, not its index.
  std::size_t error_pos_ = 0;
  std::string message_;
};

}  // namespace

// Byte lists stay ordinary arrays here, and repeated keys stay visible to has_duplicate_key.
Result<Json> parse_json(std::string_view text) { return Parser(text, {Dup::Keep, false}).run(); }

// Long byte lists come back as binary values, so code that expects arrays has to run
// expand_byte_arrays first.
Result<Json> parse_ipc_json(std::string_view text) { return Parser(text, {Dup::LastWins, true}).run(); }

std::string stored_value_error(std::string_view text, std::string_view message) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Has to walk the members, because a lookup by name would stop at the first one. Anything that is
// not an object gives false, and nested objects are not searched.
bool has_duplicate_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  int seen = 0;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
    if (k == key && ++seen > 1) return true;
  }
  return false;
}

bool is_oversize_byte_list(const Json& value) {
  // The subtype tells the marker from a normal compact list, which is stored without one.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kOversizeByteListSubtype;
}

// Rewrites the value in place, going down through arrays and objects.
void expand_byte_arrays(Json& value) {
  if (is_oversize_byte_list(value)) return;  // its elements are gone; readers see a byte array
  if (value.is_binary()) {
    Json arr = Json::array();
    auto& a = arr.get_ref<Json::array_t&>();
    const auto& bin = value.get_binary();
    a.reserve(bin.size());
    for (auto b : bin) a.emplace_back(static_cast<std::uint64_t>(b));
    // bin refers into value, so the array has to be complete before value is replaced.
    value = std::move(arr);
  } else if (value.is_array()) {
    for (auto& e : value) expand_byte_arrays(e);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.get_ref<Json::object_t&>()) expand_byte_arrays(v);
  }
}

// Also true for the oversize marker, which is binary too; a value can therefore still contain one
// after expand_byte_arrays.
bool contains_byte_array(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (contains_byte_array(e)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
      if (contains_byte_array(v)) return true;
    }
  }
  return false;
}

}  // namespace tevra
