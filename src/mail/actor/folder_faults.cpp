#include "mail/actor/folder_faults.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.h"
#include "util/time.h"

namespace tevra {

std::int64_t next_folder_delay_ms(std::optional<std::int64_t> previous, const FolderRetryDelays& delays) {
  return doubled_wait_ms(previous, delays.first.count(), delays.longest.count());
}

FolderFault note_folder_refused(FolderFaults& faults, const std::string& mailbox_id, FolderFault fault,
                                std::int64_t now, const FolderRetryDelays& delays) {
  auto book = faults.lock_ignoring_poison();
  const bool step = folder_step(fault.work);
  const std::pair<std::string, FolderWork> key{mailbox_id, fault.work};
  std::optional<std::int64_t> previous;
  if (step) {
    if (auto it = book->steps.find(key); it != book->steps.end()) previous = it->second.delay_ms;
  } else if (auto it = book->faults.find(mailbox_id); it != book->faults.end()) {
    previous = it->second.delay_ms;
  }
  fault.failed_ms = now;
  fault.delay_ms = next_folder_delay_ms(previous, delays);
  fault.next_try_ms = now + fault.delay_ms;
  (step ? book->steps[key] : book->faults[mailbox_id]) = fault;
  return fault;
}

namespace {

bool shows_over(const FolderFault& fault, FolderWork work) {
  if (fault.work == work) return true;
  const auto window = [](FolderWork w) { return w == FolderWork::sync || w == FolderWork::backfill; };
  return !fault.broke && window(fault.work) && window(work);
}

// A refusal of the window's search, met by the sync or the backfill: a pass may go on without the
// search (listing the new mail by UID), so only a search that answers shows it ended.
bool search_refused(const FolderFault& fault) {
  return !fault.broke && fault.command == "UID SEARCH" &&
         (fault.work == FolderWork::sync || fault.work == FolderWork::backfill);
}

}  // namespace

bool clear_folder_fault(FolderFaults& faults, const std::string& mailbox_id, FolderWork work) {
  auto book = faults.lock_ignoring_poison();
  // Worked through: a session that breaks there later starts a new count.
  book->broke_once.erase({mailbox_id, work});
  auto it = book->faults.find(mailbox_id);
  if (folder_step(work)) {
    bool cleared = book->steps.erase({mailbox_id, work}) > 0;
    if (work == FolderWork::listing && it != book->faults.end() && search_refused(it->second)) {
      book->faults.erase(it);
      cleared = true;
    }
    return cleared;
  }
  if (it == book->faults.end() || !shows_over(it->second, work)) return false;
  // The backfill's own search answering ends it; a pass has not shown the search works.
  if (work == FolderWork::sync && search_refused(it->second)) return false;
  book->faults.erase(it);
  return true;
}

std::optional<FolderFault> note_folder_broke_session(FolderFaults& faults, const std::string& mailbox_id,
                                                     FolderFault fault, std::int64_t now,
                                                     const FolderRetryDelays& delays) {
  {
    auto book = faults.lock_ignoring_poison();
    const std::pair<std::string, FolderWork> key{mailbox_id, fault.work};
    // A step's end counts against that step alone, as its fault holds nothing else.
    const bool again = book->broke_once.contains(key) ||
                       (folder_step(fault.work) ? book->steps.contains(key) : book->faults.contains(mailbox_id));
    if (!again) {
      book->broke_once.insert(key);
      return std::nullopt;
    }
    // The fault holds it from here on.
    book->broke_once.erase(key);
  }
  fault.refused = false;
  fault.broke = true;
  return note_folder_refused(faults, mailbox_id, std::move(fault), now, delays);
}

std::optional<FolderFault> note_folder_work_aside(FolderFaults& faults, const std::string& mailbox_id,
                                                  FolderFault fault, std::int64_t now, std::int64_t delay_ms) {
  auto book = faults.lock_ignoring_poison();
  if (auto it = book->faults.find(mailbox_id); it != book->faults.end() && !holds_only_its_work(it->second))
    return std::nullopt;
  fault.refused = false;
  fault.broke = true;
  fault.failed_ms = now;
  fault.delay_ms = delay_ms;
  fault.next_try_ms = now + delay_ms;
  book->faults[mailbox_id] = fault;
  return fault;
}

bool holds_only_its_work(const FolderFault& fault) {
  return fault.broke && fault.work == FolderWork::body && fault.command != "SELECT" && fault.command != "EXAMINE";
}

bool forget_unlisted_folders(FolderFaults& faults, const std::set<std::string>& listed_ids) {
  auto book = faults.lock_ignoring_poison();
  std::erase_if(book->broke_once, [&](const auto& key) { return !listed_ids.contains(key.first); });
  std::erase_if(book->opened, [&](const std::string& id) { return !listed_ids.contains(id); });
  const bool steps =
      std::erase_if(book->steps, [&](const auto& entry) { return !listed_ids.contains(entry.first.first); }) > 0;
  return std::erase_if(book->faults, [&](const auto& entry) { return !listed_ids.contains(entry.first); }) > 0 || steps;
}

std::optional<FolderFault> folder_fault(FolderFaults& faults, const std::string& mailbox_id) {
  auto book = faults.lock_ignoring_poison();
  auto it = book->faults.find(mailbox_id);
  if (it == book->faults.end()) return std::nullopt;
  return it->second;
}

std::optional<FolderFault> step_fault(FolderFaults& faults, const std::string& mailbox_id, FolderWork step) {
  auto book = faults.lock_ignoring_poison();
  auto it = book->steps.find({mailbox_id, step});
  if (it == book->steps.end()) return std::nullopt;
  return it->second;
}

bool folder_due(FolderFaults& faults, const std::string& mailbox_id, std::int64_t now) {
  auto book = faults.lock_ignoring_poison();
  auto it = book->faults.find(mailbox_id);
  return it == book->faults.end() || now >= it->second.next_try_ms || holds_only_its_work(it->second);
}

void open_folder_now(FolderFaults& faults, const std::string& mailbox_id) {
  // Only the open's own sync passes the delay: the other phases still wait, so one open is one try.
  faults.lock_ignoring_poison()->opened.insert(mailbox_id);
}

bool take_folder_opened(FolderFaults& faults, const std::string& mailbox_id) {
  return faults.lock_ignoring_poison()->opened.erase(mailbox_id) > 0;
}

bool folder_try_pending(FolderFaults& faults, const std::string& mailbox_id) {
  auto book = faults.lock_ignoring_poison();
  return book->opened.contains(mailbox_id) && book->faults.contains(mailbox_id);
}

namespace {

std::string fault_words(const FolderFault& f) {
  if (f.broke && f.silent) return fmt::format("{}: the server did not answer in time", f.command);
  if (f.broke) return fmt::format("{} broke the connection: {}", f.command, f.words);
  return f.refused ? fmt::format("{} refused: {}", f.command, f.words) : fmt::format("{}: {}", f.command, f.words);
}

}  // namespace

std::optional<std::string> step_last_error(FolderFaults& faults, const std::string& mailbox_id, FolderWork step) {
  const auto fault = step_fault(faults, mailbox_id, step);
  if (!fault) return std::nullopt;
  return fmt::format("{}: {}", folder_work_name(step), fault_words(*fault));
}

std::optional<std::string> folder_last_error(FolderFaults& faults, const std::string& mailbox_id) {
  {
    auto book = faults.lock_ignoring_poison();
    if (auto it = book->faults.find(mailbox_id); it != book->faults.end()) return fault_words(it->second);
  }
  // The folder works: what waits is one step of its sync, which the words name.
  for (const FolderWork step : {FolderWork::listing, FolderWork::flags})
    if (auto words = step_last_error(faults, mailbox_id, step)) return words;
  return std::nullopt;
}

std::string folder_fault_line(const std::string& account_id, const FolderFault& fault) {
  const std::string what = fault.broke && fault.silent
                               ? fault.command + " got no answer in time twice in a row"
                           : fault.broke ? fault.command + " ended the session twice in a row: " + fault.words
                           : fault.refused ? fault.command + " refused by the server: " + fault.words
                                         : fault.command + " answered without what it needed: " + fault.words;
  const std::int64_t seconds = (fault.delay_ms + 999) / 1000;
  if (folder_step(fault.work))
    return fmt::format("account {}: folder {}: {}; its {} is tried again in {} s, the folder and the account go on",
                       account_id, fault.path, what, folder_work_name(fault.work), seconds);
  return fmt::format("account {}: folder {}: {}; the folder is tried again in {} s, the account goes on", account_id,
                     fault.path, what, seconds);
}

namespace {

Json fault_json(const FolderFault& f) {
  return Json{{"path", f.path},         {"work", static_cast<int>(f.work)},  {"command", f.command},
              {"words", f.words},       {"refused", f.refused},              {"broke", f.broke},
              {"silent", f.silent},     {"failed_ms", f.failed_ms},          {"delay_ms", f.delay_ms},
              {"next_try_ms", f.next_try_ms}};
}

std::optional<FolderWork> work_of(int n) {
  if (n < 0 || n > static_cast<int>(FolderWork::listing)) return std::nullopt;
  return static_cast<FolderWork>(n);
}

// Throws on a field missing or of the wrong type, as the caller reads the whole text.
std::optional<FolderFault> fault_of(const Json& f) {
  const auto work = work_of(f.at("work").get<int>());
  if (!work) return std::nullopt;
  FolderFault fault;
  fault.path = f.at("path").get<std::string>();
  fault.work = *work;
  fault.command = f.at("command").get<std::string>();
  fault.words = f.at("words").get<std::string>();
  fault.refused = f.at("refused").get<bool>();
  fault.broke = f.at("broke").get<bool>();
  fault.silent = f.value("silent", false);
  fault.failed_ms = f.at("failed_ms").get<std::int64_t>();
  fault.delay_ms = f.at("delay_ms").get<std::int64_t>();
  fault.next_try_ms = f.at("next_try_ms").get<std::int64_t>();
  return fault;
}

}  // namespace

std::string folder_faults_text(FolderFaults& faults) {
  auto book = faults.lock_ignoring_poison();
  Json out = {{"faults", Json::object()}, {"broke_once", Json::array()}};
  for (const auto& [id, fault] : book->faults) out["faults"][id] = fault_json(fault);
  for (const auto& [id, work] : book->broke_once) out["broke_once"].push_back({id, static_cast<int>(work)});
  // A book kept before steps had faults of their own reads without this.
  if (!book->steps.empty()) {
    out["steps"] = Json::array();
    for (const auto& [key, fault] : book->steps) {
      Json entry = fault_json(fault);
      entry["id"] = key.first;
      out["steps"].push_back(std::move(entry));
    }
  }
  // The server's words and folder names need not be UTF-8: they are written replaced, never thrown on.
  return json_text(out);
}

bool restore_folder_faults(FolderFaults& faults, std::string_view text) {
  FolderFaultBook kept;
  try {
    const Json in = Json::parse(text);
    for (const auto& [id, f] : in.at("faults").items()) {
      auto fault = fault_of(f);
      if (!fault || folder_step(fault->work)) return false;
      kept.faults.emplace(id, std::move(*fault));
    }
    if (in.contains("steps"))
      for (const auto& f : in.at("steps")) {
        auto fault = fault_of(f);
        if (!fault || !folder_step(fault->work)) return false;
        kept.steps.emplace(std::pair(f.at("id").get<std::string>(), fault->work), std::move(*fault));
      }
    for (const auto& pair : in.at("broke_once")) {
      const auto work = work_of(pair.at(1).get<int>());
      if (!work) return false;
      kept.broke_once.emplace(pair.at(0).get<std::string>(), *work);
    }
  } catch (const std::exception&) {
    return false;
  }
  auto book = faults.lock_ignoring_poison();
  book->faults.merge(kept.faults);
  book->steps.merge(kept.steps);
  book->broke_once.merge(kept.broke_once);
  return true;
}

}  // namespace tevra
