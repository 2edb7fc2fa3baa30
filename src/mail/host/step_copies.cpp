#include "mail/host/step_copies.h"

#include <limits>

namespace tevra {

namespace {

std::optional<std::uint32_t> as_uid(std::optional<std::int64_t> v) {
  if (!v || *v < 1 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

StepCopy step_copy(const ops::CopyMark& m) {
  if (m.state == ops::CopyMark::State::made) return StepCopy{StepCopy::State::made, 0, std::nullopt, as_uid(m.uid)};
  return StepCopy{StepCopy::State::sent, m.at_ms, as_uid(m.floor), std::nullopt};
}

std::optional<ops::CopyMark> copy_mark(const StepCopy& c) {
  switch (c.state) {
    case StepCopy::State::none: return std::nullopt;
    case StepCopy::State::sent:
      return ops::CopyMark{ops::CopyMark::State::sent, c.at_ms, c.floor, std::nullopt};
    case StepCopy::State::made:
      return ops::CopyMark{ops::CopyMark::State::made, 0, std::nullopt, c.uid};
  }
  return std::nullopt;
}

StoreResult<std::optional<std::int64_t>> stored_uid_next(MailStore& store, const std::string& mailbox_id) {
  auto conn = store.write();
  auto st = TRY(conn->cached("SELECT uidnext FROM mailboxes WHERE id = ?1"));
  st.bind(1, mailbox_id);
  if (!TRY(st.step())) return std::optional<std::int64_t>{};
  return TRY(st.get_opt_int64(0));
}

}  // namespace

StoreResult<void> add_copy_progress(MailStore& store, const ops::OpRow& row, std::size_t index,
                                    const std::vector<std::int64_t>& resolved_uids, ImapStepJob& job) {
  const ops::Step& step = row.args.steps.at(index);
  // The places in the step of each UID: a retry finds its marks by UID, the plan keeps them by place.
  std::map<std::int64_t, std::vector<std::size_t>> places;
  const std::size_t n = std::min(step.targets.size(), resolved_uids.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t uid = resolved_uids[i];
    const ops::Target& t = step.targets[i];
    places[uid].push_back(i);
    if (t.rfc) job.message_ids.emplace(uid, *t.rfc);
    if (t.copy) job.copies.emplace(uid, step_copy(*t.copy));
  }
  job.dest_uid_next = as_uid(TRY(stored_uid_next(store, step.action.mailbox_id)));
  job.keep_copies = [&store, id = row.id, index, places](const std::map<std::int64_t, StepCopy>& changed) {
    std::map<std::size_t, std::optional<ops::CopyMark>> marks;
    for (const auto& [uid, c] : changed) {
      auto it = places.find(uid);
      if (it == places.end()) continue;
      for (std::size_t place : it->second) marks[place] = copy_mark(c);
    }
    auto kept = keep_copy_marks(store, id, index, marks);
    return kept && *kept;
  };
  return {};
}

StoreResult<bool> keep_copy_marks(MailStore& store, const std::string& row_id, std::size_t index,
                                  const std::map<std::size_t, std::optional<ops::CopyMark>>& marks) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  auto st = TRY(conn->cached("SELECT args_json FROM ops WHERE id = ?1 AND state = 'in_flight'"));
  st.bind(1, row_id);
  if (!TRY(st.step())) return false;
  const std::string text = TRY(st.get_text(0));
  st.reset();
  // Read again here, not taken from the row as claimed: the sync may have filled in UIDs since.
  auto args = ops::parse_args_json(text);
  if (!args || index >= args->steps.size()) return false;
  ops::Step& step = args->steps[index];
  if (step.action.type != ops::StepAction::Type::MoveTo) return false;
  for (const auto& [place, mark] : marks) {
    if (place >= step.targets.size()) return false;
    step.targets[place].copy = mark;
  }
  const std::string json = TRY(ops::args_to_json(*args));
  auto put = TRY(conn->cached("UPDATE ops SET args_json = ?2 WHERE id = ?1"));
  put.bind(1, row_id).bind(2, json);
  TRY(put.run());
  TRY(tx.commit());
  return true;
}

}  // namespace tevra
