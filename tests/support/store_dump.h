#pragma once
// A text dump of every table of a mail database, for comparing what two code
// paths leave in the store. One line per row, rows sorted, values typed; the
// full-text index is dumped by its logical content (term, row, column, offset)
// because its segment layout depends on how the writes were committed.
#include <map>
#include <set>
#include <string>

#include "mail/store/mail_store.h"

namespace tevra::test {

struct StoreDump {
  // Table name → its lines (the first line is the table's CREATE statement).
  std::map<std::string, std::string> tables;
  // Table name → SHA-256 of its text, hex.
  [[nodiscard]] std::map<std::string, std::string> digests() const;
  [[nodiscard]] std::string text() const;
};

// Columns whose value depends on the moment or the server instance (a
// UIDVALIDITY, a sync time) are written as "*": table → column names.
using VolatileColumns = std::map<std::string, std::set<std::string>>;

[[nodiscard]] StoreDump dump_store(MailStore& store, const VolatileColumns& skip = {});

}  // namespace tevra::test
