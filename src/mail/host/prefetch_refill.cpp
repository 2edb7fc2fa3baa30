#include "mail/host/prefetch_refill.h"

#include "util/json.h"

#include "util/log.h"

namespace tevra {

StoreResult<std::vector<PrefetchCandidate>> prefetch_candidates(MailStore& store, std::string_view account_id,
                                                                std::int64_t now, const std::vector<std::string>& held) {
  std::vector<PrefetchCandidate> out;
  auto conn = store.read();
  auto st = TRY(conn->cached(kPrefetchCandidatesSql));
  Json held_ids = Json::array();
  for (const std::string& id : held) held_ids.push_back(id);
  st.bind(1, account_id).bind(2, kPrefetchRefillBatch).bind(3, held_ids.dump());
  while (TRY(st.step())) {
    const std::int64_t id = TRY(st.get_int64(0));
    const std::int64_t date = TRY(st.get_int64(1));
    const bool in_inbox = TRY(st.get_int64(2)) != 0;
    const std::uint8_t priority = now - date > kPrefetchRecentMs ? kPrefetchOld
                                  : in_inbox                     ? kPrefetchRecentInbox
                                                                 : kPrefetchRecent;
    out.push_back({id, priority});
  }
  return out;
}

void refill_prefetch_queue(RunningAccount& account, MailStore& store, std::string_view account_id,
                           std::int64_t now, const std::vector<std::string>& held) {
  auto rows = prefetch_candidates(store, account_id, now, held);
  if (!rows) {
    // Nothing is lost: the next loop asks again. Said, so a store that stays unreadable doesn't
    // stop the prefetch without a word.
    log_line("mail", std::string(account_id) + ": prefetch: " + rows.error().text());
    return;
  }
  auto failed = account.prefetch_failed.lock_ignoring_poison();
  auto queue = account.prefetch_queue.lock_ignoring_poison();
  for (const auto& c : *rows)
    if (!failed->contains(c.id)) queue->push(c.id, c.priority);
}

}  // namespace tevra
