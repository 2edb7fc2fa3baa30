/*
 * Keeps one entry per message id behind a single lock. The entry's existence means the message is
 * asked for alone, and its time and words tell whether it must still wait. Erasing an entry also
 * resets its grown delay.
 */
#include "mail/bodies/body_breaks.h"

#include "util/time.h"

namespace tevra {

std::int64_t BodyBreaks::note_break(std::int64_t id, std::int64_t now, std::string words) {
  auto entries = entries_.lock_ignoring_poison();
  Entry& e = (*entries)[id];
  e.delay_ms = doubled_wait_ms(e.delay_ms, first_.count(), longest_.count());
  e.next_try_ms = now + e.delay_ms;
  e.words = std::move(words);
  return e.next_try_ms;
}

void BodyBreaks::note_together(const std::vector<std::int64_t>& ids) {
  auto entries = entries_.lock_ignoring_poison();
  // try_emplace leaves an existing entry untouched, so a waiting message keeps its delay. A new
  // entry has next_try_ms 0: alone, but free to be asked at once.
  for (const std::int64_t id : ids) entries->try_emplace(id);
}

bool BodyBreaks::alone(std::int64_t id) { return entries_.lock_ignoring_poison()->contains(id); }

std::optional<std::string> BodyBreaks::waiting(std::int64_t id, std::int64_t now) {
  auto entries = entries_.lock_ignoring_poison();
  auto it = entries->find(id);
  if (it == entries->end() || now >= it->second.next_try_ms) return std::nullopt;
  return it->second.words;
}

void BodyBreaks::forget(std::int64_t id) { entries_.lock_ignoring_poison()->erase(id); }

}  // namespace tevra
