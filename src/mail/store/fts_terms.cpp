#include "mail/store/fts_terms.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "mail/store/sqlite/sqlite.h"

namespace tevra {

namespace {

// The index keeps its words in b-tree segments of leaf pages in
// `messages_fts_data`; `messages_fts_idx` names, per segment, each leaf page
// that starts a word, keyed by (a prefix of) that first word. A page holds a
// 4-byte header (offset of the first rowid, offset of the page footer), words
// and their lists, then a footer of varints giving each word's offset. The
// first word of a page is stored whole, the others share a prefix with the
// word before. Words of the main index carry the leading byte '0'.
constexpr char kMainIndex = '0';
constexpr int kPageBits = 31 + 5 + 1;  // page number, list-index height and flag bits below the segment id

bool read_varint(std::string_view b, std::size_t& at, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= b.size()) return false;
    const auto c = static_cast<unsigned char>(b[at++]);
    if (i == 8) {
      out = (out << 8) | c;
      return true;
    }
    out = (out << 7) | (c & 0x7f);
    if (!(c & 0x80)) return true;
  }
  return true;
}

// Adds the page's words within [low, high) to `out`; false when the page is
// not laid out as expected.
bool page_words(std::string_view page, std::string_view low, std::string_view high, std::set<std::string>& out) {
  if (page.size() < 4) return false;
  const std::size_t footer = (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
  if (footer < 4 || footer > page.size()) return false;
  std::size_t f = footer;
  std::size_t offset = 0;
  std::string word;
  bool first = true;
  while (f < page.size()) {
    std::uint64_t delta = 0;
    if (!read_varint(page, f, delta)) return false;
    offset += delta;
    if (offset < 4 || offset >= footer) return false;
    std::size_t at = offset;
    std::uint64_t keep = 0, n = 0;
    if (!first && !read_varint(page, at, keep)) return false;
    if (!read_varint(page, at, n)) return false;
    if (keep > word.size() || at > footer || n > footer - at) return false;
    word.resize(keep);
    word.append(page.substr(at, n));
    first = false;
    if (word >= low && word < high) out.insert(word.substr(1));
  }
  return true;
}

}  // namespace

StoreResult<std::optional<std::vector<std::string>>> fts_words_with_prefix(sqlite::Connection& conn,
                                                                            std::string_view prefix,
                                                                            std::size_t max_terms) {
  using Answer = std::optional<std::vector<std::string>>;
  if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xff) return Answer{};
  const std::string low = kMainIndex + std::string(prefix);
  std::string high = low;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);

  std::set<std::string> words;
  auto next_segment = TRY(conn.cached("SELECT segid FROM messages_fts_idx WHERE segid > ?1 ORDER BY segid LIMIT 1"));
  auto first_page = TRY(conn.cached(
      "SELECT pgno FROM messages_fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1"));
  auto more_pages = TRY(conn.cached(
      "SELECT pgno FROM messages_fts_idx WHERE segid = ?1 AND term > ?2 AND term < ?3 ORDER BY term"));
  auto read_page = TRY(conn.cached("SELECT block FROM messages_fts_data WHERE id = ?1"));
  std::int64_t segment = 0;
  while (true) {
    next_segment.reset();
    next_segment.bind(1, segment);
    if (!TRY(next_segment.step())) break;
    segment = next_segment.int64(0);
    // The page that may hold the first word at or after the prefix, as the
    // engine's own seek picks it (page 1 when no entry is smaller), then every
    // page that starts with a word in the range.
    std::vector<std::int64_t> pages;
    first_page.reset();
    first_page.bind(1, segment).bind_blob(2, low);
    pages.push_back(TRY(first_page.step()) ? (first_page.int64(0) >> 1) : 1);
    more_pages.reset();
    more_pages.bind(1, segment).bind_blob(2, low).bind_blob(3, high);
    while (TRY(more_pages.step())) pages.push_back(more_pages.int64(0) >> 1);
    for (const std::int64_t page : pages) {
      read_page.reset();
      read_page.bind(1, (segment << kPageBits) + page);
      // A page merged away from a segment's front is gone; its words live on in the merge's output.
      if (!TRY(read_page.step())) continue;
      if (!page_words(read_page.blob(0), low, high, words)) return Answer{};
      if (words.size() > max_terms) return Answer{};
    }
  }
  return Answer(std::vector<std::string>(words.begin(), words.end()));
}

}  // namespace tevra
