/*
 * Runs tables of small inputs through quote_start for plain text, html_quote_offset for HTML and
 * count_trackers for images. Offsets are mostly checked by comparing the text found at them, so a
 * failing case shows where the search stopped. Both quote searches share one rule: a quote counts
 * only after some text of the writer's own. Two longer inputs check speed and which of several
 * markers wins.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mail/mime/quote/quote.h"

namespace tevra::mime {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  // An unset value means that no quote may be found.
  std::optional<std::string> quote_line;  // the line the offset must point at
};

TEST(QuoteStart, FindsTheFirstQuoteAfterOwnText) {
  // A quoted line counts only if enough of what follows is quoted: from "> a" on, just one line of
  // three is. A header block needs its fields close together: Sent two lines below From is
  // accepted, five lines below is not. In the last case the first "> q" has no own text before it,
  // so the offset is 9, past "> q" and "mine".
  const TextCase cases[] = {
      {"attribution", "Sounds good\n\nOn Mon, 3 Jun 2024, Ann wrote:\n> earlier\n", "On Mon"},
      {"wrapped attribution", "Hi\nOn Monday, Ann <ann@example.org>\nwrote:\n> old\n", "On Monday"},
      {"german attribution", "Gut\nAm 3. Juni, Ann schrieb:\n> alt\n", "Am 3."},
      {"french attribution", "Oui\nLe 3 juin, Ann a \xc3\xa9" "crit :\n> vieux\n", "Le 3 juin"},
      {"only quoted", "> quoted only\n> more\n", std::nullopt},
      {"quote under 80 percent", "Hi\n> a\nb\nc\n", std::nullopt},
      {"signature separator", "Reply\n-- \nSignature\n", "-- "},
      {"bare dashes with CRLF", "Reply\r\n--\r\nSig\r\n", "--"},
      {"forwarded headers", "Reply\nFrom: Ann\nTo: Bob\nSent: Monday\n", "From: Ann"},
      {"headers too far", "Reply\nFrom: Ann\nTo: Bob\nCc: C\nX: 1\nY: 2\nSent: Monday\n", std::nullopt},
      {"original message", "Ok\n-----Original Message-----\nFrom: x\n", "-----Original"},
      {"mobile footer", "Ok\nSent from my phone\n", "Sent from my"},
      {"first line never", "-- \nSig\n", std::nullopt},
      {"blank lines are not own text", "\n   \n> q\n", std::nullopt},
      {"quoted then own then quote", "> q\nmine\n> r\n", "> r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quote_start(c.text);
    if (!c.quote_line) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.text.substr(*got, c.quote_line->size()), *c.quote_line);
    // An offset is the start of a line. This holds for CRLF text too, where the byte before it is
    // still LF.
    EXPECT_TRUE(*got == 0 || c.text[*got - 1] == '\n');
  }
}

TEST(QuoteStart, StaysFastOnLongQuotedTexts) {
  // Many quote-looking lines after own text: each candidate must not rescan the rest.
  std::string text = "mine\n";
  // Half of the lines after each candidate are unquoted, so none of the 200,000 qualifies and the
  // search has to go through the whole text. No time is measured; a rescan per candidate would
  // show as a test that hardly ends.
  for (int i = 0; i < 200000; ++i) text += "> q\nx\n";
  EXPECT_EQ(quote_start(text), std::nullopt);
  text += std::string("-- \n");
  // The separator line is four bytes long with its line feed, so its start is the size minus 4.
  EXPECT_EQ(quote_start(text), text.size() - 4);
}

TEST(HtmlQuote, EarliestMarkerAfterVisibleText) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> at;  // the text the offset points at
  } cases[] = {
      {"gmail quote", "<p>Thanks!</p><div class=\"gmail_quote\">old</div>", "<div class=\"gmail_quote"},
      {"only blockquote", "<blockquote>old</blockquote>", std::nullopt},
      {"nbsp and br only", "&nbsp;<br><blockquote>old</blockquote>", std::nullopt},
      {"upper case marker", "Hi<DIV CLASS=\"gmail_quote\">x</DIV>", "<DIV CLASS"},
      {"no marker", "<p>plain</p>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = html_quote_offset(c.html);
    if (!c.at) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Compared in the original case, so the offset must fit the given HTML, as with "<DIV CLASS".
    EXPECT_EQ(c.html.substr(*got, c.at->size()), *c.at);
  }
  // The smallest position wins whatever the marker.
  std::string html = "Own" + std::string(400, ' ') + "<div class=\"gmail_quote\">" + std::string(500, 'a') +
                     "<blockquote>";
  // Three letters and 400 spaces put the div at 403; the blockquote comes only at 403 + 25 + 500 =
  // 928.
  EXPECT_EQ(html_quote_offset(html), 403u);
}

TEST(Trackers, CountsPixelAndKnownTrackerImages) {
  struct Case {
    const char* name;
    std::string html;
    std::size_t count;
  } cases[] = {
      {"upper case 1x1", "<IMG SRC=\"a.png\" WIDTH=\"1\" HEIGHT=\"1\">", 1},
      {"unquoted before end", "<img src=\"a.png\" width=1 height=1>", 0},
      {"unquoted with known host", "<img src=\"https://pixel.example.com/a\" width=1 height=1>", 1},
      {"style pixels", "<img style=\"width: 1px; height:1px\" src=x>", 1},
      {"width 10", "<img width=\"10\" height=\"1\" src=x>", 0},
      {"two trackers", "<img width='1' height='1'><p><img src=\"https://x.test/track/open?id=2\">", 2},
      {"no images", "<p>hello</p>", 0},
      {"unclosed tag", "<img width=\"1\" height=\"1\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An image counts by its size or by its address: unquoted sizes alone give 0, while the same
    // sizes with a pixel host give 1. A width of 10 must not match as 1, and a tag cut off by the
    // end of the text still counts.
    EXPECT_EQ(count_trackers(c.html), c.count);
  }
}

}  // namespace
}  // namespace tevra::mime
