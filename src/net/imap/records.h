#pragma once
// Typed readings of parsed responses: FETCH, LIST, STATUS, SEARCH, ESEARCH,
// VANISHED, CAPABILITY and the response codes the mail engine uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/imap/response.h"
#include "net/imap/search_stream.h"
#include "util/result.h"

namespace tevra::imap {

struct Address {
  std::optional<std::string> name, adl, mailbox, host;
};

struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct Disposition {
  std::string type;
  Params params;
};

// One node of BODYSTRUCTURE. A multipart node has `parts` and no type fields of
// its own except the subtype; a message/rfc822 node has an envelope and its one
// nested body in `parts`.
struct BodyStructure {
  bool multipart = false;
  std::string type, subtype;  // as sent
  Params params;
  std::optional<std::string> id, description, encoding;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> lines;
  std::optional<Envelope> envelope;
  std::vector<BodyStructure> parts;
  std::optional<Disposition> disposition;
  // Nested deeper than is read (see kMaxBodyDepth): a part of unknown content.
  bool opaque = false;
};

// Body structure levels read; a part below them is kept as an opaque part.
inline constexpr std::size_t kMaxBodyDepth = 120;

struct FetchSection {
  std::string section;  // the text between the brackets, e.g. "HEADER", "1.2", ""
  std::optional<std::uint32_t> origin;
  std::optional<std::string> data;  // NIL gives none
};

struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::vector<std::vector<std::string>> flags;  // one list per FLAGS item
  std::optional<std::string> internal_date;
  std::optional<std::uint64_t> rfc822_size, modseq, gm_msgid, gm_thrid;
  std::optional<std::vector<std::string>> gm_labels;
  std::optional<std::string> rfc822_header;
  std::vector<FetchSection> sections;
  std::optional<BodyStructure> body_structure;
  std::optional<Envelope> envelope;
  // Salvage reading only: why the first unreadable item was skipped.
  std::optional<std::string> skipped_item;
};

// strict: any unreadable item fails the answer. salvage: unreadable items are
// skipped (the first reason kept in `skipped_item`), so one odd item costs only
// itself; only an answer that is not a FETCH list at all fails. An answer naming two
// different UIDs is unreadable: strict fails it, salvage reads it without a UID.
enum class FetchReading : std::uint8_t { strict, salvage };
[[nodiscard]] Result<FetchData> read_fetch(const Response& r, FetchReading mode = FetchReading::strict);
// The same, moving strings (literals) out of the response instead of copying them.
[[nodiscard]] Result<FetchData> read_fetch(Response&& r, FetchReading mode = FetchReading::strict);
[[nodiscard]] Result<BodyStructure> read_body_structure(const Value& v, std::size_t depth = 0);
[[nodiscard]] Result<Envelope> read_envelope(const Value& v);

struct ListEntry {
  std::vector<std::string> attributes;
  std::optional<std::string> delimiter;
  std::string name;
};
[[nodiscard]] Result<ListEntry> read_list(const Response& r);

struct StatusData {
  std::string mailbox;
  std::optional<std::uint32_t> messages, uidnext, uidvalidity, unseen, recent;
  std::optional<std::uint64_t> highestmodseq;
};
[[nodiscard]] Result<StatusData> read_status(const Response& r);

using SeqRange = std::pair<std::uint32_t, std::uint32_t>;  // first..last, inclusive
// "1:3,7,9:*"; "*" reads as the largest 32-bit value.
[[nodiscard]] Result<std::vector<SeqRange>> read_sequence_set(std::string_view s);

struct SearchData {
  std::vector<std::uint32_t> ids;
  std::optional<std::uint64_t> modseq;
};
// The ids in `data` (a response parsed from text) and those read as the answer arrived.
[[nodiscard]] Result<SearchData> read_search(const Response& r);
// The same, moving the arrived ids instead of copying them (a million UIDs are 4 MB).
[[nodiscard]] Result<SearchData> read_search(Response&& r);

struct ESearchData {
  std::optional<std::string> tag;
  bool uid = false;
  std::optional<std::uint32_t> min, max, count;
  std::vector<SeqRange> all;
  std::optional<std::uint64_t> modseq;
};
[[nodiscard]] Result<ESearchData> read_esearch(const Response& r);

// What one search command answered, from its own SEARCH and ESEARCH answers:
// the numbers they name (ALL sets expanded), ascending and without repeats.
// `uid`: the command was a UID SEARCH, so an ESEARCH answer must say UID. More
// than `max` numbers, or an answer that can't be read, fail with
// "<NAME> answer could not be read: ...". No answer at all is for the caller to
// refuse (Command::requires_answer); here it reads as none.
[[nodiscard]] Result<std::vector<std::uint32_t>> search_answer_numbers(std::vector<Response>&& answers, bool uid,
                                                                      std::size_t max = kMaxSearchNumbers);

struct VanishedData {
  bool earlier = false;
  std::vector<SeqRange> uids;
};
[[nodiscard]] Result<VanishedData> read_vanished(const Response& r);

// Capability names from "* CAPABILITY ..." or a [CAPABILITY ...] code, as sent.
std::vector<std::string> read_capabilities(const Response& r);

// A numeric response code argument: [UIDVALIDITY n], [UIDNEXT n], [HIGHESTMODSEQ n].
std::optional<std::uint64_t> code_number(const Response& r, std::string_view name);

struct AppendUid {
  std::uint32_t uidvalidity = 0;
  std::vector<SeqRange> uids;
};
struct CopyUid {
  std::uint32_t uidvalidity = 0;
  std::vector<SeqRange> source, dest;
};
std::optional<AppendUid> read_appenduid(const Response& r);
std::optional<CopyUid> read_copyuid(const Response& r);
// [PERMANENTFLAGS (...)]: the flags, when the code is present.
std::optional<std::vector<std::string>> read_permanent_flags(const Response& r);

}  // namespace tevra::imap
