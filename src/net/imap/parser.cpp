#include "net/imap/parser.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace tevra::imap {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string untagged_response_name(std::string_view head) {
  if (!head.starts_with("* ")) return {};
  head.remove_prefix(2);
  auto word = [&] {
    const std::size_t end = head.find_first_of(" ([\r\n");
    const std::string_view w = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end);
    return w;
  };
  std::string_view name = word();
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (!head.starts_with(' ')) return {};
    head.remove_prefix(1);
    name = word();
  }
  return ascii_upper(name);
}

namespace {

// Literals from this size on are deferred by parse_owned_response.
constexpr std::size_t kDeferredLiteralMin = 64u << 10;

class Reader {
 public:
  Reader(std::string_view s, const ParseLimits& limits) : s_(s), limits_(limits) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  std::size_t pos() const { return pos_; }
  std::string_view rest() const { return s_.substr(pos_); }
  void advance(std::size_t n) { pos_ = std::min(s_.size(), pos_ + n); }

  // Some servers put two spaces between items or one before ")"; accept both.
  void skip_spaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  // An atom ends at a space, a paren, a quote, a line end or (inside a response
  // code) at "]". A "[" inside an atom (BODY[HEADER.FIELDS (A B)]) runs to its "]".
  std::string_view atom(bool stop_at_bracket) {
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n' || c == '{') break;
      if (c == ']' && stop_at_bracket) break;
      if (c == '[') {
        int depth = 0;
        while (pos_ < s_.size()) {
          if (s_[pos_] == '[') ++depth;
          if (s_[pos_] == ']' && --depth == 0) break;
          if (s_[pos_] == '\r' || s_[pos_] == '\n') break;
          ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') ++pos_;
        continue;
      }
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  Result<std::string> quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        out.push_back(s_[pos_++]);
        continue;
      }
      if (c == '\r' || c == '\n') return fail("line end inside a quoted string");
      out.push_back(c);
    }
    return fail("unterminated quoted string");
  }

  // The bytes of the literal at the reader, which moves past them.
  Result<std::string_view> literal_span() {
    ++pos_;  // "{"
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    std::uint64_t n = 0;
    if (pos_ == start || std::from_chars(s_.data() + start, s_.data() + pos_, n).ec != std::errc())
      return fail("bad literal length");
    if (pos_ < s_.size() && s_[pos_] == '+') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '}') return fail("bad literal header");
    ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '\n') return fail("literal header not at a line end");
    ++pos_;
    if (n > s_.size() - pos_) return fail("literal longer than the response");
    const std::string_view out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  Result<Value> value(std::size_t depth, bool stop_at_bracket) {
    if (++items_ > limits_.max_items) return fail("too many items");
    const char c = peek();
    Value v;
    if (c == '(') {
      if (depth >= limits_.max_depth) return skip_list();
      ++pos_;
      v.kind = Value::Kind::list;
      for (;;) {
        skip_spaces();
        if (at_end()) return fail("unterminated list");
        if (peek() == ')') {
          ++pos_;
          break;
        }
        path_.push_back(v.items.size());
        auto item = value(depth + 1, stop_at_bracket);
        path_.pop_back();
        if (!item) return std::unexpected(std::move(item).error());
        v.items.push_back(std::move(*item));
      }
      return v;
    }
    if (c == '"') {
      auto q = quoted();
      if (!q) return std::unexpected(std::move(q).error());
      v.kind = Value::Kind::string;
      v.text = std::move(*q);
      return v;
    }
    if (c == '{') {
      auto l = literal_span();
      if (!l) return std::unexpected(std::move(l).error());
      v.kind = Value::Kind::string;
      if (defer_literals_ && l->size() >= kDeferredLiteralMin)
        deferred_.push_back(DeferredLiteral{path_, static_cast<std::size_t>(l->data() - s_.data()), l->size()});
      else
        v.text = std::string(*l);
      return v;
    }
    const std::string_view a = atom(stop_at_bracket);
    if (a.empty()) return fail(std::string("unexpected character ") + describe(c));
    if (ascii_iequals(a, "NIL")) return v;
    v.text = std::string(a);
    if (std::all_of(a.begin(), a.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      std::uint64_t n = 0;
      if (std::from_chars(a.data(), a.data() + a.size(), n).ec == std::errc()) {
        v.kind = Value::Kind::number;
        v.number = n;
        return v;
      }
    }
    v.kind = Value::Kind::atom;
    return v;
  }

  // Steps over a whole list without building it: parentheses are counted and
  // strings and literals passed over, so depth costs no stack.
  Result<Value> skip_list() {
    std::size_t open = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '(') {
        ++open;
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--open == 0) {
          Value v;
          v.kind = Value::Kind::list;
          v.opaque = true;
          return v;
        }
      } else if (c == '"') {
        auto q = quoted();
        if (!q) return std::unexpected(std::move(q).error());
      } else if (c == '{') {
        auto l = literal_span();
        if (!l) return std::unexpected(std::move(l).error());
      } else if (c == '\r' || c == '\n') {
        return fail("line end inside a list");
      } else {
        ++pos_;
      }
    }
    return fail("unterminated list");
  }

  // Large literals are left in the response text and filled in afterwards (see
  // parse_owned_response), so their bytes are never held twice.
  struct DeferredLiteral {
    std::vector<std::size_t> path;  // indices from the response data down to the value
    std::size_t offset, size;
  };
  void defer_literals() { defer_literals_ = true; }
  std::vector<DeferredLiteral>& deferred() { return deferred_; }
  void enter(std::size_t index) { path_.push_back(index); }
  void leave() { path_.pop_back(); }

  static std::string describe(char c) {
    if (c == '\0') return "at the end";
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      return std::string("0x") + hex[u >> 4] + hex[u & 15];
    }
    return std::string("'") + c + "'";
  }

 private:
  std::string_view s_;
  const ParseLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
  bool defer_literals_ = false;
  std::vector<std::size_t> path_;
  std::vector<DeferredLiteral> deferred_;
};

Status parse_values_into(Reader& r, std::vector<Value>& out) {
  for (;;) {
    r.skip_spaces();
    if (r.at_end()) return {};
    if (r.peek() == '\r' || r.peek() == '\n') return fail("line end inside a response");
    r.enter(out.size());
    auto v = r.value(0, false);
    r.leave();
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
}

// resp-text: an optional [CODE args] and free text.
void parse_resp_text(std::string_view rest, Response& resp, const ParseLimits& limits) {
  resp.raw_text = std::string(rest);
  std::string_view text = rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view inner = text.substr(1, close - 1);
      ResponseCode code;
      const std::size_t sp = inner.find(' ');
      code.name = ascii_upper(inner.substr(0, sp));
      if (sp != std::string_view::npos) {
        Reader args(inner.substr(sp + 1), limits);
        std::vector<Value> values;
        // Codes we do not know may carry free text; keep what parses, drop the rest.
        if (parse_values_into(args, values)) code.args = std::move(values);
      }
      resp.code = std::move(code);
      text = text.substr(close + 1);
      if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
  }
  resp.text = std::string(text);
}

bool is_status_name(std::string_view n) {
  return n == "OK" || n == "NO" || n == "BAD" || n == "BYE" || n == "PREAUTH";
}

}  // namespace

Result<std::vector<Value>> parse_values(std::string_view raw, const ParseLimits& limits) {
  Reader r(raw, limits);
  std::vector<Value> out;
  TRY(parse_values_into(r, out));
  return out;
}

namespace {

// The framer removes the final line end; tolerate one left over.
std::string_view without_line_end(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return raw;
}

Result<Response> parse_with(std::string_view raw, const ParseLimits& limits, bool defer, Reader& r);

}  // namespace

Result<Response> parse_response(std::string_view raw, const ParseLimits& limits) {
  raw = without_line_end(raw);
  Reader r(raw, limits);
  return parse_with(raw, limits, false, r);
}

Result<Response> parse_owned_response(std::string&& raw, const ParseLimits& limits) {
  const std::string_view text = without_line_end(raw);
  Reader r(text, limits);
  auto resp = parse_with(text, limits, true, r);
  if (!resp) return resp;
  auto& deferred = r.deferred();
  if (deferred.empty()) return resp;
  auto target = [&](const std::vector<std::size_t>& path) -> Value& {
    Value* v = &resp->data[path[0]];
    for (std::size_t i = 1; i < path.size(); ++i) v = &v->items[path[i]];
    return *v;
  };
  // The largest literal takes over the response text itself; any others are copied.
  const auto largest = std::max_element(deferred.begin(), deferred.end(),
                                        [](const auto& a, const auto& b) { return a.size < b.size; });
  for (auto it = deferred.begin(); it != deferred.end(); ++it)
    if (it != largest) target(it->path).text.assign(raw, it->offset, it->size);
  raw.resize(largest->offset + largest->size);
  raw.erase(0, largest->offset);
  target(largest->path).text = std::move(raw);
  return resp;
}

namespace {

Result<Response> parse_with(std::string_view raw, const ParseLimits& limits, bool defer, Reader& r) {
  if (defer) r.defer_literals();
  Response resp;
  if (raw.empty()) return fail("empty response");
  if (raw.front() == '+') {
    resp.kind = ResponseKind::continuation;
    std::string_view rest = raw.substr(1);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    parse_resp_text(rest, resp, limits);
    return resp;
  }
  if (raw.front() == '*') {
    resp.kind = ResponseKind::untagged;
    r.advance(1);
    if (r.peek() != ' ') return fail("no space after '*'");
  } else {
    resp.kind = ResponseKind::tagged;
    const std::string_view tag = r.atom(false);
    if (tag.empty()) return fail("response without a tag");
    resp.tag = std::string(tag);
    if (r.peek() != ' ') return fail("no space after the tag");
  }
  r.skip_spaces();
  std::string_view word = r.atom(false);
  if (word.empty()) return fail("response without a name");
  if (resp.kind == ResponseKind::untagged && std::all_of(word.begin(), word.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    std::uint32_t n = 0;
    if (std::from_chars(word.data(), word.data() + word.size(), n).ec != std::errc())
      return fail("message number out of range");
    resp.number = n;
    r.skip_spaces();
    word = r.atom(false);
    if (word.empty()) return fail("numbered response without a name");
  }
  resp.name = ascii_upper(word);
  if (resp.kind == ResponseKind::tagged && !(resp.name == "OK" || resp.name == "NO" || resp.name == "BAD"))
    return fail("tagged response with status " + resp.name);
  if (is_status_name(resp.name)) {
    std::string_view rest = r.rest();
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.find_first_of("\r\n") != std::string_view::npos) return fail("line end inside a status text");
    parse_resp_text(rest, resp, limits);
    return resp;
  }
  TRY(parse_values_into(r, resp.data));
  return resp;
}

}  // namespace

}  // namespace tevra::imap
