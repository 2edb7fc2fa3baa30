/*
 * Reduces HTML to plain text in one forward pass, without building a tree. html_to_text drops tags
 * and comments, skips elements whose content isn't shown, collapses white space and turns br and
 * the end of p into line breaks; decode_entity handles the character references in the text that
 * remains. White space is only noted in a flag and written before the next visible character, so a
 * run becomes one space and a run before a break disappears.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/mime/parse_body.h"
#include "util/text.h"

namespace tevra::mime {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the entity starting at s[i] == '&'; returns the bytes consumed (0: not one).
std::size_t decode_entity(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t semi = s.find(';', i);
  // A distant semicolon doesn't belong to this '&'. For "&amp;" the distance is 4 and 5 bytes are
  // consumed.
  if (semi == std::string_view::npos || semi - i > 12) return 0;
  const std::string_view name = s.substr(i + 1, semi - i - 1);
  if (name.size() >= 2 && name[0] == '#') {
    std::uint32_t cp = 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::size_t k = hex ? 2 : 1;
    if (k >= name.size()) return 0;
    for (; k < name.size(); ++k) {
      const char c = name[k];
      int d = c >= '0' && c <= '9' ? c - '0' : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
      if (d < 0) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      // Sticks just past the last code point. The length limit still admits nine hex digits, 36
      // bits, which would otherwise wrap round to some valid character.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    append_utf8(out, cp);
    return semi - i + 1;
  }
  static const struct {
    std::string_view n;
    std::uint32_t cp;
  } kNamed[] = {{"amp", '&'},     {"lt", '<'},      {"gt", '>'},      {"quot", '"'},    {"apos", '\''},
                {"nbsp", 0xA0},   {"copy", 0xA9},   {"reg", 0xAE},    {"hellip", 0x2026}, {"mdash", 0x2014},
                {"ndash", 0x2013}, {"rsquo", 0x2019}, {"lsquo", 0x2018}, {"rdquo", 0x201D}, {"ldquo", 0x201C},
                {"euro", 0x20AC}, {"zwnj", 0x200C}};
  // Names match by exact case. An unknown one returns 0, and the caller then keeps the text as
  // written.
  for (const auto& e : kNamed)
    if (e.n == name) {
      append_utf8(out, e.cp);
      return semi - i + 1;
    }
  return 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  bool pending_space = false;
  // Each call adds a newline, so two br in a row leave an empty line.
  auto put_break = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
    pending_space = false;
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        // A comment may contain '>', so it ends at "-->" only; one without an end takes the rest
        // of the input.
        const std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const std::size_t close = html.find('>', i);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 1;
      std::string name;
      std::size_t k = i + 1;
      const bool closing = k < html.size() && html[k] == '/';
      if (closing) ++k;
      while (k < end && !is_space(html[k]) && html[k] != '>' && html[k] != '/') name.push_back(lower(html[k++]));
      i = end;
      // Style and script text may contain '<' that starts no tag, so the normal scan is bypassed
      // and only the element's own end tag is looked for. Without one, the rest of the input is
      // dropped.
      if (!closing && (name == "head" || name == "style" || name == "script" || name == "template")) {
        const std::string needle = "</" + name;
        std::size_t pos = i;
        for (;;) {
          pos = html.find("</", pos);
          if (pos == std::string_view::npos) break;
          std::string cand;
          // Lower-cased like `name`, so "</STYLE>" ends "<style>".
          for (std::size_t m = pos; m < html.size() && m < pos + needle.size(); ++m) cand.push_back(lower(html[m]));
          if (cand == needle) break;
          pos += 2;
        }
        if (pos == std::string_view::npos) {
          i = html.size();
        } else {
          const std::size_t gt = html.find('>', pos);
          i = gt == std::string_view::npos ? html.size() : gt + 1;
        }
        continue;
      }
      if (name == "br" || (closing && name == "p")) put_break();
      continue;
    }
    if (is_space(c)) {
      // Nothing is noted at the start of the text or of a line, which removes the indentation of
      // the source.
      if (!out.empty() && out.back() != '\n') pending_space = true;
      ++i;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    if (c == '&') {
      // Decoded characters go straight to the output and aren't scanned again: "&lt;b&gt;" comes
      // out as the text "<b>", not as a tag. With 0 used, the '&' itself is copied below.
      if (const std::size_t used = decode_entity(html, i, out)) {
        i += used;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace tevra::mime
