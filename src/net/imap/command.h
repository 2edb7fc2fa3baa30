#pragma once
// Builds one client command from checked parts. Nothing with CR, LF or NUL can
// reach the wire through a string argument; 8-bit text goes as a literal because
// quoted strings are 7-bit only.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::imap {

class Command {
 public:
  // A piece of the command line followed, when `literal` is set, by a literal.
  struct Segment {
    std::string text;
    std::optional<std::string> literal;
  };

  Command() = default;
  explicit Command(std::string_view verb) { atom(verb); }

  // Protocol text written as given (verbs, sequence sets, item lists); checked
  // for line breaks and NUL all the same.
  Command& atom(std::string_view text);
  // A string argument: quoted when it is 7-bit, else a literal.
  Command& astring(std::string_view text);
  // Always a literal (message data for APPEND).
  Command& literal(std::string_view bytes);

  const std::vector<Segment>& segments() const { return segments_; }
  // The first argument that could not be sent, as "details".
  const std::optional<std::string>& error() const { return error_; }
  // The command line with literals shown as {n} (for logs; no data).
  std::string redacted() const;

  // Untagged answers the command can't do without (names its filter keeps):
  // when none of them comes before its tagged OK, the command fails ("no SEARCH
  // answer", after the first name) instead of being read as one that found nothing.
  Command& requires_answer(std::vector<std::string> names) {
    required_ = std::move(names);
    return *this;
  }
  const std::vector<std::string>& required_answers() const { return required_; }

 private:
  void separate();
  std::vector<Segment> segments_{Segment{}};
  std::optional<std::string> error_;
  std::vector<std::string> required_;
};

// "..." with backslash and quote escaped; nullopt when the text has CR, LF, NUL
// or 8-bit bytes (those need a literal or cannot be sent at all).
std::optional<std::string> quote_string(std::string_view text);

}  // namespace tevra::imap
