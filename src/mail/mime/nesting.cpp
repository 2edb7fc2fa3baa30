/*
 * Finds the parts that would nest past the depth limit and rewrites their headers so that the
 * parser takes them as opaque. Scanner reads the raw bytes line by line, with a stack of open
 * multiparts and the headers of the current part as its state, and records one Cut per such part;
 * bound_nesting then applies the cuts in a single copy. The scan has to see the same structure as
 * GMime will, which is why types are read with GMime's own functions.
 */
#include "mail/mime/nesting.h"

#include <cstddef>
#include <vector>

#include "mail/mime/mime_part.h"
#include "util/text.h"

namespace tevra::mime {

namespace {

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

// What the parser builds for a part, read from its Content-Type value by the parser's own reader
// (comments, quoting, split parameters), or the default of a digest's child.
Shape shape_of(const std::optional<std::string>& content_type, bool digest_child) {
  Shape out;
  if (!content_type) {
    // In a multipart/digest, a part without a Content-Type is a message, not plain text.
    if (digest_child) out.kind = Kind::Message;
    return out;
  }
  GPtr<GMimeContentType> ct(g_mime_content_type_parse(nullptr, content_type->c_str()));
  if (!ct) return out;
  if (g_mime_content_type_is_type(ct.get(), "multipart", "*")) {
    const char* boundary = g_mime_content_type_get_parameter(ct.get(), "boundary");
    // Without a boundary everything is the multipart's preface: nothing nests.
    if (boundary && *boundary) {
      out.kind = Kind::Multipart;
      out.boundary = boundary;
    }
    out.digest = g_mime_content_type_is_type(ct.get(), "multipart", "digest");
  } else if (g_mime_content_type_is_type(ct.get(), "message", "*") &&
             !g_mime_content_type_is_type(ct.get(), "message", "partial") &&
             !g_mime_content_type_is_type(ct.get(), "message", "external-body")) {
    out.kind = Kind::Message;
  }
  return out;
}

// An open multipart. `digest` is passed on to its parts, whose default type depends on it.
struct Frame {
  std::string boundary;
  int depth;  // of the multipart; its parts are one deeper
  bool digest;
};

struct Part {
  std::size_t header_begin = 0;
  int depth = 0;
  bool digest_child = false;
  std::optional<std::string> content_type;  // the last field, unfolded: the one the parser reads
  std::vector<std::size_t> type_fields;     // where each Content-Type field starts
};

// Positions are offsets into the raw bytes, and the fields lie at or after header_begin, in
// ascending order. `crlf` makes the added header line end like the message's own lines.
struct Cut {
  std::size_t header_begin;
  std::vector<std::size_t> type_fields;
  bool crlf;
};

// Meant for a single run, which moves the cuts out. The initial state is that of the root part:
// inside its headers, at offset 0 and depth 0.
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
      // Tested before the headers, because a boundary also ends a part whose headers have no blank
      // line after them. Such a part opens no level.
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
        // A folded field may carry the boundary on its second line, so continuations are joined to
        // the value.
        if (in_type_field_) *part_.content_type += std::string(line);
        pos = next;
      } else if (const std::size_t colon = line.find(':'); colon == std::string_view::npos) {
        // Not a header: the content begins on this line.
        end_headers(pos);
      } else {
        in_type_field_ = ascii_iequals(trim(line.substr(0, colon)), "content-type");
        if (in_type_field_) {
          // Every Content-Type field is remembered for renaming, while the value of the last one
          // replaces the earlier ones.
          part_.type_fields.push_back(pos);
          part_.content_type = std::string(line.substr(colon + 1));
        }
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
    // An outer boundary also counts while inner multiparts are still open, since a truncated inner
    // part may never have been closed.
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const std::string& b = frames_[i].boundary;
      if (rest.size() < b.size() || rest.compare(0, b.size(), b) != 0) continue;
      std::string_view tail = rest.substr(b.size());
      const bool close = tail.size() >= 2 && tail[0] == '-' && tail[1] == '-';
      if (close) tail.remove_prefix(2);
      // The boundary must be the whole line apart from blanks: with the boundary "a", the line
      // "--ab" leaves "b" and doesn't match.
      if (!only_blanks(tail)) continue;
      if (close) {
        // Drops this multipart and any left open inside it. What follows is not a part, so its
        // lines aren't read as headers.
        frames_.resize(i);
        in_headers_ = false;
      } else {
        const Frame& f = frames_[i];
        // Must come before the resize: `f` refers into the stack. The resize then keeps this
        // multipart and drops the unclosed ones inside it.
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

  // `body_begin` is the line after the blank one, or the current line when the headers ended
  // without one; run then reads that line again in the new state.
  void end_headers(std::size_t body_begin) {
    Shape shape = shape_of(part_.content_type, part_.digest_child);
    // A leaf at the limit stays as it is; only a part that would open another level is cut. Once
    // it counts as a leaf, its inner boundaries are never pushed, so its content is passed over
    // until an outer boundary matches.
    if (shape.kind != Kind::Leaf && part_.depth >= kMaxMimeDepth) {
      cuts_.push_back(Cut{part_.header_begin, part_.type_fields, crlf_});
      shape.kind = Kind::Leaf;
    }
    in_headers_ = false;
    in_type_field_ = false;
    if (shape.kind == Kind::Multipart) {
      frames_.push_back(Frame{std::move(shape.boundary), part_.depth, shape.digest});
    } else if (shape.kind == Kind::Message) {
      // The content of an attached message starts with that message's own headers, one level
      // deeper.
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
  ensure_gmime();
  const std::vector<Cut> cuts = Scanner(raw).run();
  if (cuts.empty()) return std::nullopt;
  std::string out;
  // A cut adds at most 40 bytes for the new header line and 9 for each renamed field.
  out.reserve(raw.size() + cuts.size() * 64);
  std::size_t copied = 0;
  for (const Cut& cut : cuts) {
    // Cuts were recorded in file order, so everything between them can be copied through
    // unchanged.
    out.append(raw.substr(copied, cut.header_begin - copied));
    out += cut.crlf ? "Content-Type: application/octet-stream\r\n" : "Content-Type: application/octet-stream\n";
    copied = cut.header_begin;
    // The part's own type stays readable as an unknown header.
    for (std::size_t field : cut.type_fields) {
      out.append(raw.substr(copied, field - copied));
      // Only the prefix is inserted; the field itself follows with the next copy. "Content-Type:
      // multipart/mixed" becomes "X-Nested-Content-Type: multipart/mixed", which leaves the added
      // line as the part's only Content-Type and is the mark is_cut_part looks for.
      out += "X-Nested-";
      copied = field;
    }
  }
  out.append(raw.substr(copied));
  return out;
}

}  // namespace tevra::mime
