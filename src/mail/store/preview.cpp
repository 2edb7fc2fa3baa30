/*
 * Picks one short line out of a message's text to stand for the whole message. message_preview
 * walks the text line by line, passes over lines that say nothing, and works on the first one
 * left. Greetings are matched on a lower-cased copy, so cut_after_lowered carries the matched
 * length back to the original line before the greeting is cut off.
 */
#include "mail/store/preview.h"

#include <array>

#include "mail/store/text.h"

namespace tevra {

namespace {

constexpr std::array<std::string_view, 9> kSignOffs{"best",   "best regards", "kind regards",
                                                    "regards", "thanks",      "thank you",
                                                    "cheers", "pozdrawiam",   "sent from my iphone"};

constexpr std::array<std::string_view, 11> kGreetings{"good morning", "good afternoon", "good evening",
                                                      "dzień dobry",  "hello",          "hallo",
                                                      "hola",         "cześć",          "dear",
                                                      "hey",          "hi"};

// Only a whole line counts: "Thanks!" and "Best," are sign-offs, "Thanks, Anna" is not.
bool is_sign_off(std::string_view line) {
  while (!line.empty() && (line.back() == ',' || line.back() == '.' || line.back() == '!')) line.remove_suffix(1);
  const std::string lower = text::to_lower(text::trim(line));
  for (auto s : kSignOffs) {
    if (lower == s) return true;
  }
  return false;
}

// The greeting the lower-cased line begins with as a whole word, if any.
std::string_view find_greeting(std::string_view lower) {
  for (auto g : kGreetings) {
    if (!lower.starts_with(g)) continue;
    if (lower.size() == g.size()) return g;
    std::size_t i = g.size();
    // A letter or digit right after the match means a longer word: "hi anna" greets, "history"
    // does not.
    if (!text::is_alphanumeric(text::next_char(lower, i))) return g;
  }
  return {};
}

// The byte offset in `line` after the characters whose lower-case forms make
// up the first `lower_bytes` bytes of the lower-cased line. Lower-casing may
// change a character's length, so the cut is found character by character.
std::size_t cut_after_lowered(std::string_view line, std::size_t lower_bytes) {
  std::size_t i = 0, seen = 0;
  while (i < line.size() && seen < lower_bytes) {
    std::size_t start = i;
    (void)text::next_char(line, i);
    seen += text::to_lower(line.substr(start, i - start)).size();
  }
  return i;
}

}  // namespace

std::string message_preview(std::string_view source, std::string_view subject) {
  std::size_t pos = 0;
  while (pos <= source.size()) {
    std::size_t nl = source.find('\n', pos);
    std::string_view piece = source.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after a last line without a newline.
    pos = nl == std::string_view::npos ? source.size() + 1 : nl + 1;

    const std::string_view line = text::trim(piece);
    if (line.empty() || line.front() == '>') continue;
    if (is_sign_off(line)) continue;

    const std::string lower = text::to_lower(line);
    const std::string_view greeting = find_greeting(lower);
    std::string_view candidate = line;
    if (!greeting.empty()) {
      const std::string_view rest = line.substr(cut_after_lowered(line, greeting.size()));
      const std::size_t mark = rest.find_first_of(",:!");
      if (mark != std::string_view::npos) {
        // "Hi Anna, the report is ready" has one word before the comma and gives "the report is
        // ready"; with more than four words there, the whole line stays, greeting included.
        if (text::word_count(rest.substr(0, mark)) <= 4) {
          candidate = text::trim(rest.substr(mark + 1));
          if (candidate.empty()) continue;
        }
      } else if (text::word_count(rest) < 4) {
        // "Hello there Anna" has two words after the greeting and is skipped; from four words on,
        // the whole line is kept.
        continue;
      }
    }
    return std::string(text::cut_chars(text::fold_white_space(candidate), kPreviewChars));
  }
  // Given back as it is, neither folded nor cut.
  return std::string(subject);
}

}  // namespace tevra
