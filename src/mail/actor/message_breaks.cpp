#include "mail/actor/message_breaks.h"

#include <algorithm>

#include "util/json.h"
#include "util/time.h"

namespace tevra {

MessageBreak MessageBreaks::note_action_end(const std::string& op_id, std::int64_t now, std::string words) {
  auto book = book_.lock_ignoring_poison();
  MessageBreak& b = book->messages[{MessageWork::action, op_id}];
  ++b.ends;
  b.ended_ms = now;
  b.words = std::move(words);
  book->changed = true;
  return b;
}

BodyEnd MessageBreaks::note_body_end(std::int64_t message_id, const std::string& mailbox_id, std::int64_t now,
                                     std::string words, const FolderRetryDelays& folder_delays) {
  BodyEnd out;
  {
    auto book = book_.lock_ignoring_poison();
    MessageBreak& b = book->messages[{MessageWork::body, std::to_string(message_id)}];
    ++b.ends;
    b.ended_ms = now;
    b.words = std::move(words);
    b.mailbox_id = mailbox_id;
    book->changed = true;
    out.kept = b;
  }
  out.folder_delay_ms = note_folder_body_end(mailbox_id, folder_delays);
  return out;
}

std::optional<std::int64_t> MessageBreaks::note_folder_body_end(const std::string& mailbox_id,
                                                                const FolderRetryDelays& folder_delays) {
  if (mailbox_id.empty()) return std::nullopt;
  auto book = book_.lock_ignoring_poison();
  Book::Row& row = book->body_rows[mailbox_id];
  book->changed = true;
  if (++row.ends < kFolderBodyEndsInARow) return std::nullopt;
  row.delay_ms = doubled_wait_ms(row.delay_ms, folder_delays.first.count(), folder_delays.longest.count());
  return row.delay_ms;
}

void MessageBreaks::note_bodies_apart(const std::vector<std::pair<std::int64_t, std::string>>& bodies,
                                      std::int64_t now) {
  auto book = book_.lock_ignoring_poison();
  for (const auto& [id, mailbox_id] : bodies) {
    auto [it, added] = book->messages.try_emplace({MessageWork::body, std::to_string(id)});
    if (!added) continue;
    it->second.ended_ms = now;
    it->second.mailbox_id = mailbox_id;
    book->changed = true;
  }
}

void MessageBreaks::note_body_answered(const std::string& mailbox_id) {
  auto book = book_.lock_ignoring_poison();
  if (book->body_rows.erase(mailbox_id) > 0) book->changed = true;
}

bool MessageBreaks::any_body_rows() { return !book_.lock_ignoring_poison()->body_rows.empty(); }

std::optional<MessageBreak> MessageBreaks::find(MessageWork work, const std::string& key) {
  auto book = book_.lock_ignoring_poison();
  auto it = book->messages.find({work, key});
  if (it == book->messages.end()) return std::nullopt;
  return it->second;
}

std::optional<MessageBreak> MessageBreaks::find_body(std::int64_t message_id) {
  return find(MessageWork::body, std::to_string(message_id));
}

std::optional<std::string> MessageBreaks::waiting(MessageWork work, const std::string& key, std::int64_t now) {
  const auto b = find(work, key);
  if (!b || now >= due_ms(*b)) return std::nullopt;
  return b->words;
}

bool MessageBreaks::forget(MessageWork work, const std::string& key) {
  auto book = book_.lock_ignoring_poison();
  if (book->messages.erase({work, key}) == 0) return false;
  book->changed = true;
  return true;
}

std::vector<std::pair<std::string, MessageBreak>> MessageBreaks::all(MessageWork work) {
  auto book = book_.lock_ignoring_poison();
  std::vector<std::pair<std::string, MessageBreak>> out;
  for (const auto& [key, b] : book->messages)
    if (key.first == work) out.emplace_back(key.second, b);
  return out;
}

bool MessageBreaks::empty() { return book_.lock_ignoring_poison()->messages.empty(); }

bool MessageBreaks::nothing_kept() {
  auto book = book_.lock_ignoring_poison();
  return book->messages.empty() && book->body_rows.empty();
}

namespace {

constexpr const char* kWorkNames[] = {"action", "body"};

std::optional<MessageWork> work_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kWorkNames); ++i)
    if (name == kWorkNames[i]) return static_cast<MessageWork>(i);
  return std::nullopt;
}

}  // namespace

std::string MessageBreaks::text() {
  auto book = book_.lock_ignoring_poison();
  Json messages = Json::array();
  for (const auto& [key, b] : book->messages)
    messages.push_back({{"work", kWorkNames[static_cast<int>(key.first)]},
                        {"key", key.second},
                        {"ends", b.ends},
                        {"ended_ms", b.ended_ms},
                        {"words", b.words},
                        {"mailbox", b.mailbox_id}});
  Json rows = Json::object();
  for (const auto& [id, row] : book->body_rows) rows[id] = {{"ends", row.ends}, {"delay_ms", row.delay_ms}};
  // The server's words need not be UTF-8: they are written replaced, never thrown on.
  return json_text(Json{{"messages", std::move(messages)}, {"body_rows", std::move(rows)}});
}

bool MessageBreaks::restore(std::string_view text) {
  Book kept;
  try {
    const Json in = Json::parse(text);
    for (const Json& m : in.at("messages")) {
      const auto work = work_named(m.at("work").get<std::string>());
      if (!work) return false;
      MessageBreak b;
      b.ends = m.at("ends").get<std::uint32_t>();
      b.ended_ms = m.at("ended_ms").get<std::int64_t>();
      b.words = m.at("words").get<std::string>();
      b.mailbox_id = m.at("mailbox").get<std::string>();
      kept.messages.emplace(std::pair{*work, m.at("key").get<std::string>()}, std::move(b));
    }
    for (const auto& [id, row] : in.at("body_rows").items())
      kept.body_rows.emplace(id, Book::Row{row.at("ends").get<std::uint32_t>(), row.at("delay_ms").get<std::int64_t>()});
  } catch (const std::exception&) {
    return false;
  }
  auto book = book_.lock_ignoring_poison();
  book->messages.merge(kept.messages);
  book->body_rows.merge(kept.body_rows);
  return true;
}

bool MessageBreaks::take_changed() { return std::exchange(book_.lock_ignoring_poison()->changed, false); }

void MessageBreaks::mark_changed() { book_.lock_ignoring_poison()->changed = true; }

std::string message_break_words(std::string_view met) {
  std::string out = "the server drops the connection when asked for it";
  if (!met.empty()) out += " (" + std::string(met) + ")";
  return out;
}

}  // namespace tevra
