#include "mail/mime/nesting.h"

#include <cstddef>
#include <vector>

namespace tevra::mime {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool only_blanks(std::string_view s) {
  for (char c : s)
    if (!is_blank(c)) return false;
  return true;
}

enum class Kind { Leaf, Multipart, Message };

struct Shape {
  Kind kind = Kind::Leaf;
  std::string boundary;
  bool digest = false;
};

// The boundary parameter of a Content-Type value's parameter list, unquoted; empty without one.
std::string boundary_param(std::string_view params) {
  while (!params.empty()) {
    std::size_t end = 0;
    bool quoted = false;
    for (; end < params.size(); ++end) {
      if (params[end] == '"') quoted = !quoted;
      if (params[end] == ';' && !quoted) break;
    }
    std::string_view param = params.substr(0, end);
    params.remove_prefix(end < params.size() ? end + 1 : end);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

// What the parser builds for a part: the Content-Type value, or the default of a digest's child.
Shape shape_of(const std::optional<std::string>& content_type, bool digest_child) {
  Shape out;
  if (!content_type) {
    if (digest_child) out.kind = Kind::Message;
    return out;
  }
  std::string_view value = *content_type;
  const std::size_t semi = value.find(';');
  const std::string_view media = trim(value.substr(0, semi));
  const std::size_t slash = media.find('/');
  const std::string_view type = trim(media.substr(0, slash));
  const std::string_view sub = slash == std::string_view::npos ? std::string_view() : trim(media.substr(slash + 1));
  if (iequals(type, "multipart")) {
    out.boundary = semi == std::string_view::npos ? std::string() : boundary_param(value.substr(semi + 1));
    // Without a boundary everything is the multipart's preface: nothing nests.
    if (!out.boundary.empty()) out.kind = Kind::Multipart;
    out.digest = iequals(sub, "digest");
  } else if (iequals(type, "message") && !iequals(sub, "partial") && !iequals(sub, "external-body")) {
    out.kind = Kind::Message;
  }
  return out;
}

struct Frame {
  std::string boundary;
  int depth;  // of the multipart; its parts are one deeper
  bool digest;
};

struct Part {
  std::size_t header_begin = 0;
  int depth = 0;
  bool digest_child = false;
  std::optional<std::string> content_type;  // the first field, unfolded
  std::vector<std::size_t> type_fields;     // where each Content-Type field starts
};

struct Cut {
  std::size_t header_begin;
  std::vector<std::size_t> type_fields;
  bool crlf;
};

class Scanner {
 public:
  explicit Scanner(std::string_view raw) : raw_(raw) {}

  std::vector<Cut> run() {
    std::size_t pos = 0;
    while (pos < raw_.size()) {
      const std::size_t nl = raw_.find('\n', pos);
      const std::size_t next = nl == std::string_view::npos ? raw_.size() : nl + 1;
      std::string_view line = raw_.substr(pos, (nl == std::string_view::npos ? raw_.size() : nl) - pos);
      crlf_ = !line.empty() && line.back() == '\r';
      if (crlf_) line.remove_suffix(1);
      if (boundary_line(line, next)) {
        pos = next;
        continue;
      }
      if (!in_headers_) {
        pos = next;
        continue;
      }
      if (line.empty()) {
        end_headers(next);
        pos = next;
      } else if (line.front() == ' ' || line.front() == '\t') {
        if (in_type_field_) *part_.content_type += std::string(line);
        pos = next;
      } else if (const std::size_t colon = line.find(':'); colon == std::string_view::npos) {
        // Not a header: the content begins on this line.
        end_headers(pos);
      } else {
        const bool type_field = iequals(trim(line.substr(0, colon)), "content-type");
        in_type_field_ = type_field && !part_.content_type;
        if (type_field) part_.type_fields.push_back(pos);
        if (in_type_field_) part_.content_type = std::string(line.substr(colon + 1));
        pos = next;
      }
    }
    return std::move(cuts_);
  }

 private:
  // A line that opens or closes a part of an open multipart, the innermost first.
  bool boundary_line(std::string_view line, std::size_t next) {
    if (frames_.empty() || line.size() < 2 || line[0] != '-' || line[1] != '-') return false;
    const std::string_view rest = line.substr(2);
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const std::string& b = frames_[i].boundary;
      if (rest.size() < b.size() || rest.compare(0, b.size(), b) != 0) continue;
      std::string_view tail = rest.substr(b.size());
      const bool close = tail.size() >= 2 && tail[0] == '-' && tail[1] == '-';
      if (close) tail.remove_prefix(2);
      if (!only_blanks(tail)) continue;
      if (close) {
        frames_.resize(i);
        in_headers_ = false;
      } else {
        const Frame& f = frames_[i];
        begin_part(next, f.depth + 1, f.digest);
        frames_.resize(i + 1);
      }
      return true;
    }
    return false;
  }

  void begin_part(std::size_t header_begin, int depth, bool digest_child) {
    part_ = Part{header_begin, depth, digest_child, std::nullopt, {}};
    in_headers_ = true;
    in_type_field_ = false;
  }

  void end_headers(std::size_t body_begin) {
    Shape shape = shape_of(part_.content_type, part_.digest_child);
    if (shape.kind != Kind::Leaf && part_.depth >= kMaxMimeDepth) {
      cuts_.push_back(Cut{part_.header_begin, part_.type_fields, crlf_});
      shape.kind = Kind::Leaf;
    }
    in_headers_ = false;
    in_type_field_ = false;
    if (shape.kind == Kind::Multipart) {
      frames_.push_back(Frame{std::move(shape.boundary), part_.depth, shape.digest});
    } else if (shape.kind == Kind::Message) {
      begin_part(body_begin, part_.depth + 1, false);
    }
  }

  std::string_view raw_;
  std::vector<Frame> frames_;
  std::vector<Cut> cuts_;
  Part part_;
  bool in_headers_ = true;
  bool in_type_field_ = false;
  bool crlf_ = false;
};

}  // namespace

std::optional<std::string> bound_nesting(std::string_view raw) {
  const std::vector<Cut> cuts = Scanner(raw).run();
  if (cuts.empty()) return std::nullopt;
  std::string out;
  out.reserve(raw.size() + cuts.size() * 64);
  std::size_t copied = 0;
  for (const Cut& cut : cuts) {
    out.append(raw.substr(copied, cut.header_begin - copied));
    out += cut.crlf ? "Content-Type: application/octet-stream\r\n" : "Content-Type: application/octet-stream\n";
    copied = cut.header_begin;
    // The part's own type stays readable as an unknown header.
    for (std::size_t field : cut.type_fields) {
      out.append(raw.substr(copied, field - copied));
      out += "X-Nested-";
      copied = field;
    }
  }
  out.append(raw.substr(copied));
  return out;
}

}  // namespace tevra::mime
