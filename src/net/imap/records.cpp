#include "net/imap/records.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include "net/imap/parser.h"
#include "util/text.h"

namespace tevra::imap {

namespace {

std::optional<std::string> nstr(const Value* v) {
  if (v == nullptr || !v->has_text()) return std::nullopt;
  return v->text;
}

const Value* at(const std::vector<Value>& items, std::size_t i) {
  return i < items.size() ? &items[i] : nullptr;
}

Result<std::uint32_t> u32(const Value& v, const char* what) {
  if (!v.is_number() || v.number > std::numeric_limits<std::uint32_t>::max())
    return fail(std::string(what) + " is not a 32-bit number");
  return static_cast<std::uint32_t>(v.number);
}

Result<std::uint64_t> u64(const Value& v, const char* what) {
  if (!v.is_number()) return fail(std::string(what) + " is not a number");
  return v.number;
}

Params read_params(const Value* v) {
  Params out;
  if (v == nullptr || !v->is_list()) return out;
  for (std::size_t i = 0; i + 1 < v->items.size(); i += 2) {
    if (!v->items[i].has_text()) continue;
    out.emplace_back(v->items[i].text, v->items[i + 1].has_text() ? v->items[i + 1].text : std::string());
  }
  return out;
}

std::optional<Disposition> read_disposition(const Value* v) {
  if (v == nullptr) return std::nullopt;
  // Some servers send the disposition type as a bare string.
  if (v->has_text()) return Disposition{v->text, {}};
  if (!v->is_list() || v->items.empty() || !v->items[0].has_text()) return std::nullopt;
  return Disposition{v->items[0].text, read_params(at(v->items, 1))};
}

Result<std::vector<Address>> read_addresses(const Value* v) {
  std::vector<Address> out;
  if (v == nullptr || v->is_nil()) return out;
  if (!v->is_list()) return fail("address list is not a list");
  for (const Value& a : v->items) {
    if (!a.is_list() || a.items.size() < 4) return fail("address is not a list of four");
    out.push_back(Address{nstr(&a.items[0]), nstr(&a.items[1]), nstr(&a.items[2]), nstr(&a.items[3])});
  }
  return out;
}

}  // namespace

Result<Envelope> read_envelope(const Value& v) {
  if (!v.is_list() || v.items.size() < 10) return fail("envelope is not a list of ten");
  const auto& it = v.items;
  Envelope e;
  e.date = nstr(&it[0]);
  e.subject = nstr(&it[1]);
  e.from = TRY(read_addresses(&it[2]));
  e.sender = TRY(read_addresses(&it[3]));
  e.reply_to = TRY(read_addresses(&it[4]));
  e.to = TRY(read_addresses(&it[5]));
  e.cc = TRY(read_addresses(&it[6]));
  e.bcc = TRY(read_addresses(&it[7]));
  e.in_reply_to = nstr(&it[8]);
  e.message_id = nstr(&it[9]);
  return e;
}

Result<BodyStructure> read_body_structure(const Value& v, std::size_t depth) {
  if (depth > kMaxBodyDepth || v.opaque) {
    // One deeply nested message must not make its whole FETCH unreadable.
    BodyStructure b;
    b.type = "APPLICATION";
    b.subtype = "OCTET-STREAM";
    b.opaque = true;
    return b;
  }
  if (!v.is_list() || v.items.empty()) return fail("body structure is not a list");
  const auto& it = v.items;
  BodyStructure b;
  if (it[0].is_list()) {
    b.multipart = true;
    std::size_t i = 0;
    while (i < it.size() && it[i].is_list()) {
      b.parts.push_back(TRY(read_body_structure(it[i], depth + 1)));
      ++i;
    }
    if (const Value* sub = at(it, i); sub != nullptr && sub->has_text()) b.subtype = sub->text;
    b.params = read_params(at(it, i + 1));
    b.disposition = read_disposition(at(it, i + 2));
    return b;
  }
  if (it.size() < 7) return fail("single-part body structure with fewer than seven fields");
  if (!it[0].has_text() || !it[1].has_text()) return fail("body type is not a string");
  b.type = it[0].text;
  b.subtype = it[1].text;
  b.params = read_params(&it[2]);
  b.id = nstr(&it[3]);
  b.description = nstr(&it[4]);
  b.encoding = nstr(&it[5]);
  // Some servers send NIL or a negative-looking size for empty parts; read as 0.
  b.size = it[6].is_number() ? it[6].number : 0;
  std::size_t i = 7;
  if (ascii_iequals(b.type, "MESSAGE") && (ascii_iequals(b.subtype, "RFC822") || ascii_iequals(b.subtype, "GLOBAL")) &&
      it.size() >= 10 && it[7].is_list()) {
    b.envelope = TRY(read_envelope(it[7]));
    b.parts.push_back(TRY(read_body_structure(it[8], depth + 1)));
    if (it[9].is_number()) b.lines = it[9].number;
    i = 10;
  } else if (ascii_iequals(b.type, "TEXT") && it.size() >= 8) {
    if (it[7].is_number()) b.lines = it[7].number;
    i = 8;
  }
  // Extension data: md5, disposition, language, location, ...
  b.disposition = read_disposition(at(it, i + 1));
  return b;
}

namespace {

// One FETCH item into `f`. `val` is moved from when it is an rvalue, so a large
// literal is never copied on its way into the record.
template <class V>
Status read_fetch_item(FetchData& f, bool& two_uids, const Value& name_v, V&& val) {
  constexpr bool movable = !std::is_const_v<std::remove_reference_t<V>>;
  auto take_text = [&]() -> std::string {
    if constexpr (movable) return std::move(val.text);
    else return val.text;
  };
  if (!name_v.is_atom()) return fail("FETCH item name is not an atom");
  const std::string name = ascii_upper(name_v.text);
  if (name == "UID") {
    const std::uint32_t uid = TRY(u32(val, "UID"));
    // An answer naming two messages is neither's: taking either would give one message the other's items.
    if ((f.uid && *f.uid != uid) || two_uids) {
      two_uids = true;
      return fail("FETCH answer names two UIDs");
    }
    f.uid = uid;
  } else if (name == "FLAGS") {
    if (!val.is_list()) return fail("FLAGS is not a list");
    std::vector<std::string> flags;
    for (const Value& fl : val.items)
      if (fl.has_text()) flags.push_back(fl.text);
    f.flags.push_back(std::move(flags));
  } else if (name == "INTERNALDATE") {
    if (!f.internal_date && val.has_text()) f.internal_date = take_text();
  } else if (name == "RFC822.SIZE") {
    if (!f.rfc822_size) f.rfc822_size = TRY(u64(val, "RFC822.SIZE"));
  } else if (name == "MODSEQ") {
    if (!val.is_list() || val.items.empty()) return fail("MODSEQ is not a list");
    if (!f.modseq) f.modseq = TRY(u64(val.items[0], "MODSEQ"));
  } else if (name == "X-GM-MSGID") {
    if (!f.gm_msgid) f.gm_msgid = TRY(u64(val, "X-GM-MSGID"));
  } else if (name == "X-GM-THRID") {
    if (!f.gm_thrid) f.gm_thrid = TRY(u64(val, "X-GM-THRID"));
  } else if (name == "X-GM-LABELS") {
    if (!val.is_list()) return fail("X-GM-LABELS is not a list");
    if (!f.gm_labels) {
      std::vector<std::string> labels;
      for (const Value& l : val.items)
        if (l.has_text()) labels.push_back(l.text);
      f.gm_labels = std::move(labels);
    }
  } else if (name == "RFC822.HEADER") {
    if (!f.rfc822_header && val.has_text()) f.rfc822_header = take_text();
  } else if (name == "BODYSTRUCTURE" || name == "BODY") {
    if (!f.body_structure) f.body_structure = TRY(read_body_structure(val));
  } else if (name == "ENVELOPE") {
    if (!f.envelope) f.envelope = TRY(read_envelope(val));
  } else if (name.starts_with("BODY[") || name.starts_with("BINARY[")) {
    const std::string_view raw = name_v.text;
    const std::size_t open = raw.find('[');
    const std::size_t close = raw.rfind(']');
    if (close == std::string_view::npos || close < open) return fail("section without ']'");
    FetchSection s;
    s.section = ascii_upper(raw.substr(open + 1, close - open - 1));
    const std::string_view tail = raw.substr(close + 1);
    if (tail.size() >= 3 && tail.front() == '<' && tail.back() == '>') {
      std::uint32_t origin = 0;
      if (std::from_chars(tail.data() + 1, tail.data() + tail.size() - 1, origin).ec == std::errc())
        s.origin = origin;
    }
    if (val.has_text()) s.data = take_text();
    f.sections.push_back(std::move(s));
  }
  // Items we do not know carry one value each and are skipped.
  return {};
}

template <class R>
Result<FetchData> read_fetch_from(R&& r, FetchReading mode) {
  if (r.name != "FETCH" || !r.number) return fail("not a FETCH response");
  if (r.data.size() != 1 || !r.data[0].is_list()) return fail("FETCH data is not one list");
  FetchData f;
  f.seq = *r.number;
  auto& it = r.data[0].items;
  auto skipped = [&](std::string why) -> Status {
    if (mode == FetchReading::strict) return fail(std::move(why));
    if (!f.skipped_item) f.skipped_item = std::move(why);
    return {};
  };
  if (it.size() % 2 != 0) TRY(skipped("FETCH item without a value"));
  bool two_uids = false;
  for (std::size_t i = 0; i + 1 < it.size(); i += 2) {
    Status st;
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(it)>>)
      st = read_fetch_item(f, two_uids, it[i], it[i + 1]);
    else st = read_fetch_item(f, two_uids, it[i], std::move(it[i + 1]));
    if (!st) TRY(skipped(std::move(st).error()));
  }
  // Salvaged, it is tied to no UID, as an answer whose UID can't be read.
  if (two_uids) f.uid.reset();
  return f;
}

}  // namespace

Result<FetchData> read_fetch(const Response& r, FetchReading mode) { return read_fetch_from(r, mode); }
Result<FetchData> read_fetch(Response&& r, FetchReading mode) { return read_fetch_from(std::move(r), mode); }

Result<ListEntry> read_list(const Response& r) {
  if ((r.name != "LIST" && r.name != "LSUB" && r.name != "XLIST") || r.data.size() < 3)
    return fail("not a LIST response");
  ListEntry e;
  if (!r.data[0].is_list()) return fail("LIST attributes are not a list");
  for (const Value& a : r.data[0].items) {
    if (!a.has_text()) return fail("LIST attribute is not an atom");
    if (!a.text.empty()) e.attributes.push_back(a.text);
  }
  if (r.data[1].has_text()) {
    e.delimiter = r.data[1].text;
  } else if (!r.data[1].is_nil()) {
    return fail("LIST delimiter is not a string");
  }
  if (!r.data[2].has_text()) return fail("LIST name is not a string");
  e.name = r.data[2].text;
  return e;
}

Result<StatusData> read_status(const Response& r) {
  if (r.name != "STATUS" || r.data.size() < 2) return fail("not a STATUS response");
  if (!r.data[0].has_text()) return fail("STATUS mailbox is not a string");
  StatusData s;
  s.mailbox = r.data[0].text;
  // Some servers put an extra space before the list; the value reader already skips it.
  const Value& list = r.data[1];
  if (!list.is_list() || list.items.size() % 2 != 0) return fail("STATUS items are not pairs");
  for (std::size_t i = 0; i < list.items.size(); i += 2) {
    const std::string name = ascii_upper(list.items[i].text);
    const Value& v = list.items[i + 1];
    if (name == "MESSAGES") s.messages = TRY(u32(v, "MESSAGES"));
    else if (name == "UIDNEXT") s.uidnext = TRY(u32(v, "UIDNEXT"));
    else if (name == "UIDVALIDITY") s.uidvalidity = TRY(u32(v, "UIDVALIDITY"));
    else if (name == "UNSEEN") s.unseen = TRY(u32(v, "UNSEEN"));
    else if (name == "RECENT") s.recent = TRY(u32(v, "RECENT"));
    else if (name == "HIGHESTMODSEQ") s.highestmodseq = TRY(u64(v, "HIGHESTMODSEQ"));
  }
  return s;
}

Result<std::vector<SeqRange>> read_sequence_set(std::string_view s) {
  std::vector<SeqRange> out;
  auto number = [](std::string_view t) -> Result<std::uint32_t> {
    if (t == "*") return std::numeric_limits<std::uint32_t>::max();
    std::uint32_t n = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) return fail("bad sequence number");
    return n;
  };
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    const std::string_view part = s.substr(0, comma);
    const std::size_t colon = part.find(':');
    std::uint32_t a = TRY(number(part.substr(0, colon)));
    std::uint32_t b = colon == std::string_view::npos ? a : TRY(number(part.substr(colon + 1)));
    if (a > b) std::swap(a, b);
    out.emplace_back(a, b);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
    if (s.empty()) return fail("sequence set ends with ','");
  }
  return out;
}

namespace {
Result<SearchData> search_data(const Response& r, std::vector<std::uint32_t> arrived) {
  if (r.name != "SEARCH") return fail("not a SEARCH response");
  SearchData s;
  s.ids = std::move(arrived);
  for (const Value& v : r.data) {
    if (v.is_number()) {
      s.ids.push_back(TRY(u32(v, "SEARCH result")));
    } else if (v.is_list() && v.items.size() == 2 && ascii_iequals(v.items[0].text, "MODSEQ")) {
      s.modseq = TRY(u64(v.items[1], "MODSEQ"));
    } else {
      return fail("SEARCH result is not a number");
    }
  }
  return s;
}
}  // namespace

Result<SearchData> read_search(const Response& r) { return search_data(r, r.search_ids); }

Result<SearchData> read_search(Response&& r) {
  std::vector<std::uint32_t> arrived = std::move(r.search_ids);
  return search_data(r, std::move(arrived));
}

Result<ESearchData> read_esearch(const Response& r) {
  if (r.name != "ESEARCH") return fail("not an ESEARCH response");
  ESearchData e;
  std::size_t i = 0;
  if (i < r.data.size() && r.data[i].is_list()) {
    const auto& c = r.data[i].items;
    if (c.size() == 2 && ascii_iequals(c[0].text, "TAG") && c[1].has_text()) e.tag = c[1].text;
    ++i;
  }
  if (i < r.data.size() && r.data[i].is_atom() && ascii_iequals(r.data[i].text, "UID")) {
    e.uid = true;
    ++i;
  }
  for (; i + 1 < r.data.size(); i += 2) {
    const std::string name = ascii_upper(r.data[i].text);
    const Value& v = r.data[i + 1];
    if (name == "MIN") e.min = TRY(u32(v, "MIN"));
    else if (name == "MAX") e.max = TRY(u32(v, "MAX"));
    else if (name == "COUNT") e.count = TRY(u32(v, "COUNT"));
    else if (name == "ALL") e.all = TRY(read_sequence_set(v.text));
    else if (name == "MODSEQ") e.modseq = TRY(u64(v, "MODSEQ"));
  }
  if (i != r.data.size()) return fail("ESEARCH item without a value");
  if (r.has_search_all) e.all.assign(r.search_all.begin(), r.search_all.end());
  return e;
}

Result<std::vector<std::uint32_t>> search_answer_numbers(std::vector<Response>&& answers, bool uid,
                                                         std::size_t max) {
  std::vector<std::uint32_t> out;
  const auto unreadable = [](const std::string& name, const std::string& why) {
    return fail(name + " answer could not be read: " + why);
  };
  const std::string too_many = "more than " + std::to_string(max) + " numbers";
  for (Response& r : answers) {
    if (r.name == "SEARCH") {
      auto s = read_search(std::move(r));
      if (!s) return unreadable(r.name, s.error());
      if (s->ids.size() > max - out.size()) return unreadable(r.name, too_many);
      if (out.empty()) out = std::move(s->ids);
      else out.insert(out.end(), s->ids.begin(), s->ids.end());
    } else if (r.name == "ESEARCH") {
      auto e = read_esearch(r);
      if (!e) return unreadable(r.name, e.error());
      if (uid && !e->uid) return unreadable(r.name, "it names message numbers, not UIDs");
      // No ALL is the server saying none; a count or bounds without it say otherwise.
      if (e->all.empty() && ((e->count && *e->count > 0) || e->min || e->max))
        return unreadable(r.name, "it counts messages without naming them");
      for (const auto& [first, last] : e->all) {
        const std::uint64_t n = std::uint64_t{last} - first + 1;
        if (n > max - out.size()) return unreadable(r.name, too_many);
        for (std::uint64_t v = first; v <= last; ++v) out.push_back(static_cast<std::uint32_t>(v));
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<VanishedData> read_vanished(const Response& r) {
  if (r.name != "VANISHED") return fail("not a VANISHED response");
  VanishedData v;
  std::size_t i = 0;
  if (i < r.data.size() && r.data[i].is_list()) {
    const auto& c = r.data[i].items;
    v.earlier = c.size() == 1 && ascii_iequals(c[0].text, "EARLIER");
    ++i;
  }
  if (i + 1 != r.data.size() || !r.data[i].has_text()) return fail("VANISHED without one UID set");
  v.uids = TRY(read_sequence_set(r.data[i].text));
  return v;
}

std::vector<std::string> read_capabilities(const Response& r) {
  std::vector<std::string> out;
  const std::vector<Value>* values = nullptr;
  if (r.name == "CAPABILITY") values = &r.data;
  else if (r.code && r.code->name == "CAPABILITY") values = &r.code->args;
  if (values == nullptr) return out;
  for (const Value& v : *values)
    if (v.has_text()) out.push_back(v.text);
  return out;
}

std::optional<std::uint64_t> code_number(const Response& r, std::string_view name) {
  if (!r.code || r.code->name != name || r.code->args.empty() || !r.code->args[0].is_number()) return std::nullopt;
  return r.code->args[0].number;
}

std::optional<AppendUid> read_appenduid(const Response& r) {
  if (!r.code || r.code->name != "APPENDUID" || r.code->args.size() != 2) return std::nullopt;
  const auto& a = r.code->args;
  if (!a[0].is_number() || a[0].number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto set = read_sequence_set(a[1].text);
  if (!set) return std::nullopt;
  return AppendUid{static_cast<std::uint32_t>(a[0].number), std::move(*set)};
}

std::optional<CopyUid> read_copyuid(const Response& r) {
  if (!r.code || r.code->name != "COPYUID" || r.code->args.size() != 3) return std::nullopt;
  const auto& a = r.code->args;
  if (!a[0].is_number() || a[0].number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto src = read_sequence_set(a[1].text);
  auto dst = read_sequence_set(a[2].text);
  if (!src || !dst) return std::nullopt;
  return CopyUid{static_cast<std::uint32_t>(a[0].number), std::move(*src), std::move(*dst)};
}

std::optional<std::vector<std::string>> read_permanent_flags(const Response& r) {
  if (!r.code || r.code->name != "PERMANENTFLAGS" || r.code->args.empty() || !r.code->args[0].is_list())
    return std::nullopt;
  std::vector<std::string> out;
  for (const Value& v : r.code->args[0].items)
    if (v.has_text()) out.push_back(v.text);
  return out;
}

}  // namespace tevra::imap
