/*
 * Finds where a reply's own words end and the quoted rest begins, for plain text by judging line
 * after line and for HTML by searching for markers that mail programs write. Both give an offset
 * only when something of the sender's own comes first, so a message that opens with its quote
 * isn't cut there. Image tags are counted as trackers by size or by known address fragments. HTML
 * is searched in an ASCII lower-case copy.
 */
#include "mail/mime/quote/quote.h"

#include <array>
#include <string>
#include <vector>

#include "util/text.h"

namespace tevra::mime {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Trims Unicode white space; invalid UTF-8 falls back to ASCII white space so
// outside bytes never break the scan.
std::string_view trim_ws(std::string_view s) {
  if (is_valid_utf8(s)) return trim_unicode_whitespace(s);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the text, as views into it. `bare` lacks only the line ending and keeps trailing
// spaces, which the "-- " signature test needs; `trimmed` serves the other tests.
struct Line {
  std::size_t offset;
  std::string_view bare;
  std::string_view trimmed;
};

// Expects lower-case input. The last literal is split because a hex escape takes in all hex digits
// that follow: unsplit, the "c" of "crit" would join \xa9.
bool is_attribution_end(std::string_view lowered_trimmed) {
  return ends_with(lowered_trimmed, "wrote:") || ends_with(lowered_trimmed, "schrieb:") ||
         ends_with(lowered_trimmed, "a \xc3\xa9" "crit :");
}

// Lower-case, to match the lowered HTML. Markers without a closing quote also match longer values
// that start the same way, and the bare "<blockquote" matches whatever its attributes are.
constexpr std::array<std::string_view, 10> kHtmlQuoteMarkers = {
    "<div class=\"gmail_quote",   "<div class=\"gmail_signature", "<blockquote type=\"cite\"",
    "<div id=\"divrplyfwdmsg\"",  "<div id=\"appendonsend\"",     "<div class=\"moz-cite-prefix\"",
    "<div class=\"moz-signature\"", "<div class=\"yahoo_quoted\"", "<hr id=\"stopspelling\"",
    "<blockquote"};

// Looked for anywhere inside an img tag, not only in its address; they must stay lower-case.
constexpr std::array<std::string_view, 10> kTrackerPatterns = {
    "mailtrack.io",         "yesware.com/t",         "list-manage.com/track", "sendgrid.net/wf/open",
    "mandrillapp.com/track", "hubspotemail.net",     "mailchimp.com/track",   "pixel.",
    "/open.aspx",           "/track/open"};

}  // namespace

// Splits the text into lines, counts from the end, then returns the first line that looks like a
// quote, signature or forward and has own text above it.
std::optional<std::size_t> quote_start(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t lf = text.find('\n', pos);
    // Includes the line feed, so each line's offset is the true byte position in `text`.
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view bare = text.substr(pos, end - pos);
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    lines.push_back(Line{pos, bare, trim_ws(bare)});
    pos = end;
  }
  // Suffix counts of non-blank and quoted lines make the 80% test O(1) per line,
  // so the whole rule stays linear.
  std::vector<std::size_t> nonblank(lines.size() + 1, 0), quoted(lines.size() + 1, 0);
  // Walks backwards so entry i covers line i to the end; the extra last entry stays 0.
  for (std::size_t i = lines.size(); i-- > 0;) {
    const bool nb = !lines[i].trimmed.empty();
    nonblank[i] = nonblank[i + 1] + (nb ? 1 : 0);
    quoted[i] = quoted[i + 1] + (nb && lines[i].trimmed.front() == '>' ? 1 : 0);
  }
  bool own_text_before = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    const std::string_view t = l.trimmed;
    bool candidate = false;
    if (starts_with(t, ">")) {
      // At least 80% of the non-blank lines from here on must be quoted. Four quoted and one own
      // line pass (40 >= 40); two quoted and one own line don't (20 >= 24), so answers written
      // between quotes aren't cut off.
      candidate = quoted[i] * 10 >= nonblank[i] * 8;
    }
    if (!candidate && (l.bare == "--" || l.bare == "-- ")) candidate = true;
    if (!candidate && (starts_with(t, "-----Original Message-----") ||
                       starts_with(t, "---------- Forwarded message") || starts_with(t, "Sent from my ")))
      candidate = true;
    if (!candidate) {
      const std::string low = ascii_lower(t);
      if (starts_with(low, "on ") || starts_with(low, "am ") || starts_with(low, "le ")) {
        if (is_attribution_end(trim_ws(low))) {
          candidate = true;
        } else if (i + 1 < lines.size()) {
          // Mail programs wrap long attributions, so the ending may stand on the next line; the
          // 80-byte limit keeps a long paragraph from counting as one.
          const std::string next = ascii_lower(lines[i + 1].trimmed);
          if (is_attribution_end(next) && next.size() < 80) candidate = true;
        }
      }
    }
    if (!candidate && starts_with(t, "From:")) {
      // "From:" alone may be ordinary prose; a "Sent:" or "Date:" within the next four lines makes
      // it a copied header.
      for (std::size_t j = i + 1; j < lines.size() && j <= i + 4; ++j)
        if (starts_with(lines[j].trimmed, "Sent:") || starts_with(lines[j].trimmed, "Date:")) {
          candidate = true;
          break;
        }
    }
    if (candidate && own_text_before) return l.offset;
    if (!t.empty() && t.front() != '>') own_text_before = true;
  }
  return std::nullopt;
}

std::optional<std::size_t> html_quote_offset(std::string_view html) {
  // Lowering changes no byte count, so an offset found here also holds in `html`.
  const std::string lower = ascii_lower(html);
  std::size_t best = std::string::npos;
  // npos is the largest size_t, so a marker that isn't found never wins the minimum.
  for (std::string_view m : kHtmlQuoteMarkers) best = std::min(best, lower.find(m));
  if (best == std::string::npos) return std::nullopt;
  std::string visible;
  bool in_tag = false;
  for (std::size_t i = 0; i < best; ++i) {
    const char c = html[i];
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) visible.push_back(c);
  }
  std::string spaced;
  for (std::size_t i = 0; i < visible.size();) {
    if (visible.compare(i, 6, "&nbsp;") == 0) {
      spaced.push_back(' ');
      i += 6;
    } else {
      spaced.push_back(visible[i++]);
    }
  }
  if (trim_ws(spaced).empty()) return std::nullopt;
  return best;
}

// Tries each occurrence of `name`, so width="600" followed by width:1px still matches. The space
// in "=1 " keeps =100 out.
bool has_pixel_size(std::string_view tag, std::string_view name) {
  static constexpr std::array<std::string_view, 5> kEndings = {"=\"1\"", "='1'", "=1 ", ":1px", ": 1px"};
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const std::string_view rest = tag.substr(at + name.size());
    for (std::string_view e : kEndings)
      if (starts_with(rest, e)) return true;
  }
  return false;
}

std::size_t count_trackers(std::string_view html) {
  const std::string lower = ascii_lower(html);
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = lower.find("<img", pos)) != std::string::npos) {
    const std::size_t close = lower.find('>', pos);
    // An unclosed tag takes in the rest of the HTML and is therefore the last one looked at.
    const std::string_view tag =
        std::string_view(lower).substr(pos, close == std::string::npos ? std::string::npos : close - pos);
    bool tracker = has_pixel_size(tag, "width") && has_pixel_size(tag, "height");
    for (std::size_t i = 0; !tracker && i < kTrackerPatterns.size(); ++i)
      tracker = tag.find(kTrackerPatterns[i]) != std::string_view::npos;
    if (tracker) ++count;
    if (close == std::string::npos) break;
    pos = close;
  }
  return count;
}

}  // namespace tevra::mime
