#include "mail/host/body_arrivals.h"

#include <string>

#include "util/json.h"
#include "util/log.h"

namespace tevra {

namespace {

// The threads of the messages, each once.
StoreResult<std::vector<std::string>> threads_of(MailStore& store, const std::vector<std::int64_t>& ids) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT DISTINCT thread_id FROM messages WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY thread_id"));
  st.bind(1, Json(ids).dump());
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(TRY(st.get_text(0)));
  return out;
}

}  // namespace

void tell_bodies_stored(MailHostState& host, const std::vector<std::int64_t>& stored) {
  if (stored.empty()) return;
  auto engine = running_mail_engine(host);
  if (!engine || !(*engine)->body_misses || !(*engine)->store) return;
  std::vector<std::int64_t> told;
  for (const std::int64_t id : stored)
    if ((*engine)->body_misses->forget(id)) told.push_back(id);
  if (told.empty()) return;
  auto threads = threads_of(*(*engine)->store, told);
  // The page is told nothing it can use: a reader open on one of them shows the body when next read.
  if (!threads) {
    log_line("mail", "the threads of " + std::to_string(told.size()) + " stored bodies could not be read: " +
                         threads.error().text());
    return;
  }
  if (!threads->empty()) host.events->send(ThreadsChangedEvent{{}, std::move(*threads)});
}

}  // namespace tevra
