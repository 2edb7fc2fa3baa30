#pragma once
// Parsed IMAP server responses: a small value tree plus the response header.
// No I/O here, so the parser can be fed bytes by tests and fuzzers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::imap {

// One element of response data: atom, number, string (quoted or literal), NIL or
// parenthesised list. Atoms keep their text as sent; numbers also keep it.
struct Value {
  enum class Kind : std::uint8_t { atom, number, string, nil, list };
  Kind kind = Kind::nil;
  std::string text;          // atom, number and string text
  std::uint64_t number = 0;  // valid when kind == number
  std::vector<Value> items;  // valid when kind == list
  // A list nested past the parser's depth bound: skipped unread, `items` empty.
  bool opaque = false;

  bool is_atom() const { return kind == Kind::atom; }
  bool is_number() const { return kind == Kind::number; }
  bool is_string() const { return kind == Kind::string; }
  bool is_nil() const { return kind == Kind::nil; }
  bool is_list() const { return kind == Kind::list; }
  // Atom, number or string: something with text (astring-like).
  bool has_text() const { return kind == Kind::atom || kind == Kind::number || kind == Kind::string; }
  // NIL reads as no text; lists have none either.
  std::optional<std::string_view> nstring() const {
    if (has_text()) return std::string_view(text);
    return std::nullopt;
  }
};

// A bracketed response code such as [UIDVALIDITY 3857529045]; the name is upper-cased.
struct ResponseCode {
  std::string name;
  std::vector<Value> args;
};

enum class ResponseKind : std::uint8_t { tagged, untagged, continuation };

struct Response {
  ResponseKind kind = ResponseKind::untagged;
  std::string tag;                     // tagged responses only
  std::optional<std::uint32_t> number; // "* 12 EXISTS", "* 3 FETCH (...)"
  std::string name;                    // upper-cased: OK, NO, BAD, BYE, PREAUTH, FETCH, LIST, ...
  // Status responses (OK/NO/BAD/BYE/PREAUTH) and continuations:
  std::optional<ResponseCode> code;
  std::string text;      // the human text after the code
  std::string raw_text;  // everything after the status word, code included, as sent
  // Other untagged responses: the data after the name.
  std::vector<Value> data;
  // SEARCH and ESEARCH answers: the result numbers, read out of the line as it
  // arrived (so not in `data`); see search_stream.h.
  std::vector<std::uint32_t> search_ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> search_all;
  bool has_search_all = false;

  bool is_status() const {
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
  }
};

struct ParseLimits {
  // Nested lists read into the tree; deeper ones are skipped and kept as an opaque
  // list. Any sender can nest multiparts; Dovecot itself stops at 100 levels.
  std::size_t max_depth = 128;
  std::size_t max_items = 1u << 20;   // values in one response
};

}  // namespace tevra::imap
