/*
 * Turns a mail database into text that can be compared or hashed. dump_store takes the table list
 * from the schema, then reads each content table through rows_of, which renders cells with
 * value_text and sorts the lines. The full-text index goes through the same path, but by way of a
 * temporary vocabulary table. A database error at any step throws, so no partial dump is returned.
 */
#include "support/store_dump.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tevra::test {

namespace {

// Unwraps a result or throws with `what` in front of the message. A void result has no value to
// move out, hence the compile-time branch.
template <class T>
T must(sqlite::DbResult<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned because a negative char would index outside kHex; 0xAF gives
  // 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The prefix keeps equal-looking values of different types apart: integer 1 is "i:1", text "1" is
// "t:31". Hex also keeps a newline inside a text from splitting the row's line.
std::string value_text(const sqlite::Statement& st, int col) {
  switch (st.type(col)) {
    case sqlite::ColumnType::Null: return "null";
    case sqlite::ColumnType::Integer: return "i:" + std::to_string(st.int64(col));
    case sqlite::ColumnType::Real: {
      char buf[40];
      // 17 significant digits are enough to tell any two different doubles apart.
      std::snprintf(buf, sizeof buf, "r:%.17g", st.real(col));
      return buf;
    }
    case sqlite::ColumnType::Text: return "t:" + hex(st.text(col));
    case sqlite::ColumnType::Blob: return "b:" + hex(st.blob(col));
  }
  return "?";
}

// Every row of a query as one line each, sorted, so the dump does not depend
// on the order the engine returns them in.
std::string rows_of(sqlite::Connection& conn, const std::string& sql, const std::set<std::string>& skip) {
  auto st = must(conn.prepare(sql), sql);
  std::vector<std::string> lines;
  const int n = sqlite3_column_count(st.handle());
  while (must(st.step(), sql)) {
    std::string line;
    for (int c = 0; c < n; ++c) {
      const std::string name = sqlite3_column_name(st.handle(), c);
      if (c) line += ' ';
      // Masking goes by result column name, so the rowid is masked under its alias `_rowid`. The
      // name is still written, and the line keeps its shape.
      line += name + '=' + (skip.contains(name) ? std::string("*") : value_text(st, c));
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

}  // namespace

std::map<std::string, std::string> StoreDump::digests() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : tables) out[name] = sha256_hex(text);
  return out;
}

std::string StoreDump::text() const {
  std::string out;
  for (const auto& [name, body] : tables) out += "== " + name + '\n' + body;
  return out;
}

StoreDump dump_store(MailStore& store, const VolatileColumns& skip) {
  StoreDump dump;
  auto conn = store.write();
  std::vector<std::pair<std::string, std::string>> tables;
  {
    auto st = must(conn->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name"), "tables");
    while (must(st.step(), "tables")) tables.emplace_back(st.text(0), st.text(1));
  }
  for (const auto& [name, sql] : tables) {
    // Engine bookkeeping and the full-text index's storage pages are no content.
    if (name.starts_with("sqlite_") || name == "messages_fts" || name == "messages_fts_data" ||
        name == "messages_fts_idx")
      continue;
    // Selecting rowid from a WITHOUT ROWID table is an error, so the CREATE text decides whether
    // it is asked for.
    const bool has_rowid = sql.find("WITHOUT ROWID") == std::string::npos;
    const std::string select = std::string("SELECT ") + (has_rowid ? "rowid AS _rowid, " : "") + "* FROM \"" + name + '"';
    const auto it = skip.find(name);
    std::set<std::string> masked = it == skip.end() ? std::set<std::string>{} : it->second;
    // Which index segment holds a row's terms: storage, like the pages themselves.
    if (name == "messages_fts_docsize") masked.insert("origin");
    dump.tables[name] = sql + '\n' + rows_of(*conn, select, masked);
  }
  // The `instance` form gives one row per occurrence of a term. It lives in the temp schema, which
  // belongs to this connection, so the main database gains no table; IF NOT EXISTS accepts one
  // left by a dump that threw before the drop.
  must(conn->exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.dump_fts_terms USING fts5vocab(main, messages_fts, instance)"),
       "vocab");
  dump.tables["messages_fts (terms)"] = rows_of(*conn, "SELECT term, doc, col, offset FROM temp.dump_fts_terms", {});
  must(conn->exec("DROP TABLE temp.dump_fts_terms"), "vocab");
  return dump;
}

}  // namespace tevra::test
