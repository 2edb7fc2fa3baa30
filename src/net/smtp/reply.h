#pragma once
// SMTP replies: one or more "ddd-text" lines ending with a "ddd text" line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::smtp {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, without code and separator

  [[nodiscard]] bool positive() const { return code >= 200 && code < 400; }
  // The lines joined with single spaces: the detail of an error.
  [[nodiscard]] std::string text() const;
};

// Accumulates reply lines (CRLF removed). Answers the reply once its last line came, "" error
// text while more lines are needed, or an error text for a malformed line.
class ReplyReader {
 public:
  // Returns true when the reply is complete; sets `error` for a malformed line.
  bool feed(std::string_view line, std::string& error);
  [[nodiscard]] Reply take();

 private:
  Reply reply_;
};

// The EHLO keywords (upper case) and the AUTH mechanisms.
struct Extensions {
  std::vector<std::string> keywords;
  std::vector<std::string> auth;
  [[nodiscard]] bool has(std::string_view keyword) const;
  [[nodiscard]] bool has_auth(std::string_view mechanism) const;
};
[[nodiscard]] Extensions parse_ehlo(const Reply& reply);

// Dot-stuffed message bytes followed by the end-of-data mark; a missing final CRLF is added.
[[nodiscard]] std::string dot_stuff(std::string_view message);

}  // namespace tevra::smtp
