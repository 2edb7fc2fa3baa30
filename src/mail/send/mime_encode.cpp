/*
 * Encodes text, addresses, filenames and bodies into the 7-bit forms that mail headers and MIME
 * parts need. Header encoders first pick the plainest form the value allows, then fold joins the
 * pieces into lines, tracking the column from the length of the header name. Bodies go through two
 * steps, choose_encoding and then encode_body with the same bytes, because 7bit output is copied
 * without another check. The functions share no state and work on the strings passed in.
 */
#include "mail/send/mime_encode.h"

#include <algorithm>
#include <optional>

#include "mail/send/address_parse.h"

namespace tevra::send {

namespace {

constexpr std::size_t kMaxLine = 78;    // the soft limit for written lines
constexpr std::size_t k7bitLine = 998;  // the hard limit of a line in a 7bit body

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

bool printable_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }

// Splits UTF-8 text into encoded words of at most 75 characters, never inside a character.
std::vector<std::string> encoded_words(std::string_view text) {
  constexpr std::size_t kChunk = 45;  // 45 bytes -> 60 base64 chars + 12 of framing
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    // Both loops below stop at i + 1, so a word takes at least one byte and the outer loop ends.
    // With 23 two-byte letters (46 bytes) the cut at 45 falls inside the last letter and moves
    // back to 44, leaving 2 bytes for the next word.
    std::size_t end = std::min(text.size(), i + kChunk);
    while (end < text.size() && end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Some readers drop the word after one that ends in white space; start the next word with it.
    while (end < text.size() && end > i + 1 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    words.push_back("=?utf-8?b?" + base64(text.substr(i, end - i)) + "?=");
    i = end;
  }
  return words;
}

// Joins pieces with `sep`, folding (CRLF + space) before a piece that would pass the limit.
std::string fold(const std::vector<std::string>& pieces, std::string_view sep, std::size_t first_col) {
  // A piece is never split, so one longer than the limit simply fills a line of its own.
  std::string out;
  std::size_t col = first_col;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      // At a fold the blank that opens the new line stands in for the separator's own: ", " leaves
      // "," at the line end, and " " leaves nothing. Unfolding then gives back the same text.
      const std::string_view trimmed_sep = trim_ascii(sep);
      if (col + sep.size() + pieces[i].size() > kMaxLine) {
        out += trimmed_sep;
        out += "\r\n ";
        col = 1;
      } else {
        out += sep;
        col += sep.size();
      }
    }
    out += pieces[i];
    col += pieces[i].size();
  }
  return out;
}

// Runs of blanks yield empty words, so joining with one blank restores the text: "a  b" gives "a",
// "" and "b". Empty text gives one empty word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto sp = text.find(' ', i);
    if (sp == std::string_view::npos) sp = text.size();
    words.emplace_back(text.substr(i, sp - i));
    i = sp + 1;
  }
  return words;
}

// The token characters of MIME: printable ASCII without blanks or the listed separators.
bool is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool all_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_token_char(c); });
}

// Escapes quotes and backslashes, so a"b becomes "a\"b". Other bytes pass unchanged, so callers
// have to keep line breaks out.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string_view encoding_name(TransferEncoding e) {
  switch (e) {
    case TransferEncoding::seven_bit: return "7bit";
    case TransferEncoding::quoted_printable: return "quoted-printable";
    case TransferEncoding::base64: return "base64";
  }
  return "base64";
}

// The result has no line breaks, which encoded words and the Graph request rely on; encode_body
// wraps it for message bodies.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One or two bytes may remain after the groups of three. They are padded with zero bits and "=":
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Characters outside the alphabet, line breaks included, give nullopt, so wrapped text must be
// joined first. Data after a "=" is refused as well, but padding may be absent: "TWE" gives "Ma",
// and the 2 bits left over are dropped.
std::optional<std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    const auto p = kAlphabet.find(c);
    if (p == std::string_view::npos || pad > 0) return std::nullopt;
    // Bits already written out stay in v and drift off the top; the mask below keeps them out of
    // the next byte.
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  return out;
}

// Drops a CR that stands directly before an LF and keeps a lone one: "a\r\nb\rc" becomes
// "a\nb\rc".
std::string lf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// CR, LF and CRLF each become one CRLF, so text that already has CRLF line ends comes back
// unchanged.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Binary data with 8-bit bytes goes straight to base64. ASCII gets 7bit if its line ends are CRLF,
// it has no NUL and its lines hold at most 998 characters; empty input passes this too. What
// remains is settled by its share of unprintable bytes.
TransferEncoding choose_encoding(std::string_view bytes, bool is_text) {
  const bool ascii = is_ascii(bytes);
  if (!ascii && !is_text) return TransferEncoding::base64;
  if (ascii) {
    bool ok = true;
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size() && ok; ++i) {
      const char c = bytes[i];
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        col = 0;
        ++i;
      } else if (c == '\r' || c == '\n' || c == '\0') {
        ok = false;  // a bare line end or NUL would not survive transport
      } else if (++col > k7bitLine) {
        ok = false;
      }
    }
    if (ok) return TransferEncoding::seven_bit;
  }
  const auto unprintable = std::count_if(bytes.begin(), bytes.end(), [](unsigned char c) { return !printable_byte(c); });
  // More than a third unprintable means base64. Cyrillic text, two bytes a letter, lands there,
  // while 2 accented bytes in 100 give 6 against 100 and stay quoted-printable. CR and LF count as
  // unprintable here.
  if (static_cast<std::size_t>(unprintable) * 3 > bytes.size()) return TransferEncoding::base64;
  return TransferEncoding::quoted_printable;
}

std::string encode_body(std::string_view bytes, TransferEncoding e) {
  switch (e) {
    case TransferEncoding::seven_bit: return std::string(bytes);
    case TransferEncoding::base64: {
      const std::string b = base64(bytes);
      std::string out;
      // 76 characters is the longest base64 line MIME allows, and the last line gets its CRLF too.
      for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
      return out;
    }
    case TransferEncoding::quoted_printable: break;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t col = 0;
  // Lines stop at 75 characters so that the "=" of a soft break still fits in the 76 allowed.
  // Pieces go in whole, so an escape such as "=C3" is never cut by a break.
  const auto put = [&](std::string_view piece) {
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  // A CRLF pair stays a real line break, while a lone CR or LF falls through to the escape branch
  // as =0D or =0A and so survives exactly.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = bytes[i];
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      // Whitespace before a hard line break would be stripped in transit.
      if (!out.empty() && (out.back() == ' ' || out.back() == '\t') && col > 0) {
        // Escaping the last blank is enough, since the ones before it no longer end the line: "a
        // " becomes "a =20".
        const char ws = out.back();
        out.pop_back();
        --col;
        // The escape is two characters longer than the blank, so put may move it behind a soft
        // break; the line before then ends in "=", not in white space.
        put(ws == ' ' ? "=20" : "=09");
      }
      out += "\r\n";
      col = 0;
      ++i;
    } else if ((c >= 0x21 && c <= 0x7e && c != '=') || c == ' ' || c == '\t') {
      const char ch[1] = {static_cast<char>(c)};
      put(std::string_view(ch, 1));
    } else {
      const char esc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(esc, 3));
    }
  }
  // The end of the body counts as a line end as well, because multipart writes a CRLF straight
  // after it.
  if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
    const char ws = out.back();
    out.pop_back();
    --col;
    put(ws == ' ' ? "=20" : "=09");
  }
  return out;
}

std::string encode_unstructured(std::string_view text, std::size_t name_len) {
  // Plain ASCII holding "=?" is encoded too, as a reader could take it for an encoded word. When
  // encoding is needed the whole text is encoded, because readers drop the blanks between
  // neighbouring encoded words and the separators added by fold vanish.
  const bool needs_words = !is_ascii(text) || text.find("=?") != std::string_view::npos ||
                           std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 && c != '\t'; });
  if (needs_words) return fold(encoded_words(text), " ", name_len + 2);
  return fold(split_words(text), " ", name_len + 2);
}

std::string encode_mailbox(const Address& mailbox) {
  const std::string addr = "<" + mailbox.email + ">";
  if (mailbox.name.empty()) return mailbox.email;
  const std::string_view name = mailbox.name;
  std::string shown;
  if (!is_ascii(name) || name.find("=?") != std::string_view::npos) {
    std::string words;
    for (const auto& w : encoded_words(name)) words += (words.empty() ? "" : " ") + w;
    shown = words;
  } else {
    const bool atoms = std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return c == ' ' || (c > 0x20 && c < 0x7f && std::string_view("()<>[]:;@\\,.\"").find(static_cast<char>(c)) == std::string_view::npos);
    });
    // A name with a blank at either end is quoted, since outside quotes that blank would be lost.
    shown = atoms && trim_ascii(name) == name ? std::string(name) : quoted(name);
  }
  return shown + " " + addr;
}

std::string encode_mailbox_list(const std::vector<Address>& list, std::size_t name_len) {
  std::vector<std::string> pieces;
  for (const auto& m : list) pieces.push_back(encode_mailbox(m));
  // Each mailbox is one piece, so folds fall between addresses and not inside one.
  return fold(pieces, ", ", name_len + 2);
}

// The result starts with ";" and is appended right after "attachment". Printable ASCII names are
// quoted; others use the extended form with UTF-8 bytes in percent notation, so "é.txt" gives
// filename*=utf-8''%C3%A9.txt.
std::string filename_param(std::string_view filename) {
  if (is_ascii(filename) && std::none_of(filename.begin(), filename.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return "; filename=" + quoted(filename);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = ";\r\n filename*=utf-8''";
  for (unsigned char c : filename) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Rebuilds the type from checked pieces and returns an empty string if one is malformed, so the
// result can be written as a header value. "Text/HTML ;Charset=UTF-8" becomes "text/html;
// Charset=UTF-8": the type is lower-cased, while parameters keep their case. A single trailing ";"
// is accepted.
std::string parse_media_type(std::string_view text) {
  text = trim_ascii(text);
  const auto semi = text.find(';');
  const std::string_view main = trim_ascii(text.substr(0, semi));
  const auto slash = main.find('/');
  if (slash == std::string_view::npos || !all_token(main.substr(0, slash)) || !all_token(main.substr(slash + 1)))
    return {};
  std::string out(main);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  while (!trim_ascii(rest).empty()) {
    const auto next = rest.find(';');
    const std::string_view param = trim_ascii(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string_view key = trim_ascii(param.substr(0, eq));
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (!all_token(key)) return {};
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      const std::string_view inner = value.substr(1, value.size() - 2);
      // The quoted value is copied as it stands, so an inner quote, backslash or line break that
      // could end it early or need unescaping is refused.
      if (inner.find_first_of("\"\\\r\n") != std::string_view::npos || !is_ascii(inner)) return {};
      out += "; " + std::string(key) + "=" + std::string(value);
    } else {
      if (!all_token(value)) return {};
      out += "; " + std::string(key) + "=" + std::string(value);
    }
  }
  return out;
}

}  // namespace tevra::send
