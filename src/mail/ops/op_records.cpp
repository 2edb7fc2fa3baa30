/*
 * Converts operation plans, undo images and thread id lists to the JSON texts of the `ops` table,
 * and turns stored rows back into records. Small per-record helpers build a JSON tree that is
 * dumped in one place; reading parses the text, then runs the matching record reader over the
 * tree. A record's writer and reader must change together, since they meet only in key names,
 * tuple positions and the name tables. Row queries share one statement builder and one row reader,
 * and differ in whether an unreadable row ends the query or is set aside.
 */
#include "mail/ops/op_records.h"

#include <sqlite3.h>

#include <array>
#include <exception>

#include "util/json.h"
#include "util/json_read.h"

namespace tevra::ops {
namespace {

// Indexed by the numeric value of OpKind, so the order must follow the enum: OpKind::Move is 2 and
// kNames[2] is "move". The names are stored in the `kind` column; renaming one makes parse_op_kind
// miss the rows already written with it. A forgotten entry still compiles and leaves an empty name
// at the end.
constexpr std::array<std::string_view, kOpKindCount> kNames = {
    "done", "undone", "move", "delete", "restore", "mark_read", "mark_unread", "pin", "unpin",
    "snooze", "unsnooze", "mute", "unmute", "spam", "not_spam", "label_add", "label_remove", "block_sender"};

// Same rule as kNames, for StepAction::Type and CopyMark::State: the position is the enumerator's
// value, in writing and in reading.
constexpr std::array<std::string_view, 4> kStepTypes = {"add_flags", "remove_flags", "move_to", "copy_to"};
constexpr std::array<std::string_view, 2> kCopyStates = {"sent", "made"};

// None becomes an explicit null, so the key stays in the object and a real false or 0 remains
// distinct from it: pinned = false is written as false, an unset pinned as null.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

Json effect_json(const Effect& e) {
  Json j = Json::object();
  j["remove_from"] = e.remove_from;
  j["remove_all"] = e.remove_all;
  j["add_to"] = opt_json(e.add_to);
  j["moved"] = e.moved;
  j["flag_on"] = e.flag_on;
  j["flag_off"] = e.flag_off;
  j["pinned"] = opt_json(e.pinned);
  j["muted"] = opt_json(e.muted);
  // Stored beside snooze_until because a null time alone can't tell an effect with snooze_set on
  // from one with it off.
  j["snooze_set"] = e.snooze_set;
  j["snooze_until"] = opt_json(e.snooze_until);
  return j;
}

// Writes only the fields that belong to the action's type. Values left in the others are dropped
// and come back as defaults, so an action compares equal after a round trip only if its unused
// fields were at their defaults.
Json action_json(const StepAction& a) {
  Json j = Json::object();
  j["type"] = kStepTypes[static_cast<std::size_t>(a.type)];
  if (a.type == StepAction::Type::AddFlags || a.type == StepAction::Type::RemoveFlags) {
    j["bits"] = a.bits;
  } else {
    j["mailbox_id"] = a.mailbox_id;
    j["path"] = a.path;
  }
  return j;
}

// The state decides the keys: a mark that went from sent to made loses its time and floor once
// stored, and keeps only the copy's UID, null when that is unknown.
Json copy_mark_json(const CopyMark& m) {
  Json j = Json::object();
  j["state"] = kCopyStates[static_cast<std::size_t>(m.state)];
  if (m.state == CopyMark::State::sent) {
    j["at"] = m.at_ms;
    j["floor"] = opt_json(m.floor);
  } else {
    j["uid"] = opt_json(m.uid);
  }
  return j;
}

Json step_json(const Step& s) {
  Json j = Json::object();
  j["mailbox_id"] = s.mailbox_id;
  j["path"] = s.path;
  j["uidvalidity"] = opt_json(s.uidvalidity);
  j["action"] = action_json(s.action);
  Json targets = Json::array();
  for (const auto& t : s.targets) {
    Json tj = Json::object();
    tj["msg"] = t.msg;
    tj["rfc"] = opt_json(t.rfc);
    tj["uid"] = opt_json(t.uid);
    tj["copy"] = t.copy ? copy_mark_json(*t.copy) : Json(nullptr);
    targets.push_back(std::move(tj));
  }
  j["targets"] = std::move(targets);
  return j;
}

// State, messages and memberships are stored as bare tuples without keys, so the position carries
// the meaning. Message 7 with flags 1 becomes [7,1]. Reordering or adding an element breaks
// read_snap, which checks exact lengths.
Json snap_json(const ThreadSnap& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["account_id"] = s.account_id;
  if (s.state) {
    j["state"] = Json::array({s.state->pinned, s.state->muted, opt_json(s.state->snoozed_until_ms)});
  } else {
    j["state"] = nullptr;
  }
  Json messages = Json::array();
  for (const auto& m : s.messages) messages.push_back(Json::array({m.id, m.flags}));
  j["messages"] = std::move(messages);
  Json members = Json::array();
  for (const auto& m : s.memberships) {
    members.push_back(Json::array({Json(m.mailbox_id), Json(m.uid), Json(m.message_id), opt_json(m.modseq)}));
  }
  j["memberships"] = std::move(members);
  return j;
}

// The list is wrapped in an object under "threads", the shape read_snapshot expects. Both the undo
// image and a plan's revert_to take this form.
Json snapshot_value(const Snapshot& threads) {
  Json list = Json::array();
  for (const auto& t : threads) list.push_back(snap_json(t));
  Json j = Json::object();
  j["threads"] = std::move(list);
  return j;
}

// Strict dump: text that is not UTF-8 is a writer failure, not silently replaced.
StoreResult<std::string> write(const Json& j) {
  try {
    // The -1 gives compact output without line breaks; the false keeps non-ASCII characters as
    // UTF-8 rather than escaping them.
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // The strict dump reports bad text by throwing; it is turned into an error value here so that
    // callers handle it like other store failures.
    return std::unexpected(mail_error_msg(std::string("ops json: ") + e.what()));
  }
}

// ---- reading ----

Result<std::optional<std::int64_t>> opt_i64_value(const Json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  return TRY(read_i64(v));
}

// Requires an array of exactly `size` elements, so that callers can index it without further
// checks. Three elements where four are due give "invalid length 3, expected a tuple of size 4".
// The result points at `v` itself and is good only as long as the parsed document lives.
Result<const Json*> tuple(const Json& v, std::size_t size) {
  std::string expected = "a tuple of size " + std::to_string(size);
  if (!v.is_array()) return fail(invalid_type(v, expected));
  if (v.size() != size) return fail("invalid length " + std::to_string(v.size()) + ", expected " + expected);
  return &v;
}

Result<Effect> read_effect(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Effect", 10));
  Effect e;
  e.remove_from = TRY(f.text_list("remove_from"));
  e.remove_all = TRY(f.boolean("remove_all"));
  e.add_to = TRY(f.opt_text("add_to"));
  const Json* moved = TRY(f.required("moved"));
  if (!moved->is_array()) return fail(invalid_type(*moved, "a sequence"));
  for (const auto& m : *moved) e.moved.push_back(TRY(read_i64(m)));
  e.flag_on = TRY(f.u32("flag_on"));
  e.flag_off = TRY(f.u32("flag_off"));
  e.pinned = TRY(f.opt_boolean("pinned"));
  e.muted = TRY(f.opt_boolean("muted"));
  e.snooze_set = TRY(f.boolean("snooze_set"));
  e.snooze_until = TRY(f.opt_i64("snooze_until"));
  return e;
}

// The `type` key is checked before the other fields because it decides which of them are required:
// bits for the flag actions, mailbox_id and path for a move or copy.
Result<StepAction> read_action(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum StepAction"));
  if (has_duplicate_key(v, "type")) return fail("duplicate field `type`");
  auto it = v.find("type");
  if (it == v.end()) return fail("missing field `type`");
  const std::string type = TRY(read_enum(*it, kStepTypes));
  StepAction a;
  // Turns the name back into its enumerator by table position: "move_to" is found at 2, which is
  // MoveTo. This relies on read_enum having refused unknown names; an unmatched one would stay at
  // the default, AddFlags.
  for (std::size_t i = 0; i < kStepTypes.size(); ++i) {
    if (kStepTypes[i] == type) a.type = static_cast<StepAction::Type>(i);
  }
  auto f = TRY(FieldReader::open(v, "StepAction", 3));
  if (a.type == StepAction::Type::AddFlags || a.type == StepAction::Type::RemoveFlags) {
    a.bits = TRY(f.u32("bits"));
  } else {
    a.mailbox_id = TRY(f.text("mailbox_id"));
    a.path = TRY(f.text("path"));
  }
  return a;
}

Result<CopyMark> read_copy_mark(const Json& v) {
  auto f = TRY(FieldReader::open(v, "CopyMark", 4));
  CopyMark m;
  const std::string state = TRY(read_enum(*TRY(f.required("state")), kCopyStates));
  // Whatever is not "sent" counts as made, which holds only while kCopyStates has two entries. A
  // third state needs its own branch here and in copy_mark_json.
  m.state = state == kCopyStates[0] ? CopyMark::State::sent : CopyMark::State::made;
  if (m.state == CopyMark::State::sent) {
    m.at_ms = TRY(f.i64("at"));
    m.floor = TRY(f.opt_i64("floor"));
  } else {
    m.uid = TRY(f.opt_i64("uid"));
  }
  return m;
}

Result<Target> read_target(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Target", 4));
  Target t;
  t.msg = TRY(f.i64("msg"));
  t.rfc = TRY(f.opt_text("rfc"));
  t.uid = TRY(f.opt_i64("uid"));
  t.copy = TRY(f.opt_record<CopyMark>("copy", read_copy_mark));  // absent in rows written before marks
  return t;
}

Result<Step> read_step(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Step", 5));
  Step s;
  s.mailbox_id = TRY(f.text("mailbox_id"));
  s.path = TRY(f.text("path"));
  s.uidvalidity = TRY(f.opt_i64("uidvalidity"));
  s.action = TRY(f.record<StepAction>("action", read_action));
  const Json* targets = TRY(f.required("targets"));
  if (!targets->is_array()) return fail(invalid_type(*targets, "a sequence"));
  // One bad target fails the whole step, and with it the plan; a step is not returned with part of
  // its targets.
  for (const auto& t : *targets) s.targets.push_back(TRY(read_target(t)));
  return s;
}

Result<ThreadSnap> read_snap(const Json& v) {
  auto f = TRY(FieldReader::open(v, "ThreadSnap", 5));
  ThreadSnap s;
  s.id = TRY(f.text("id"));
  s.account_id = TRY(f.text("account_id"));
  const Json* state = TRY(f.next("state"));
  // A missing key and a null both mean that the thread had no `threads` row. That differs from a
  // state of [false,false,null], which is a row with nothing set.
  if (state != nullptr && !state->is_null()) {
    const Json& t = *TRY(tuple(*state, 3));
    // Braced initializers are evaluated left to right, so elements are read in stored order and
    // the first bad one is the error reported.
    s.state = ThreadState{TRY(read_bool(t[0])), TRY(read_bool(t[1])), TRY(opt_i64_value(t[2]))};
  }
  const Json* messages = TRY(f.required("messages"));
  if (!messages->is_array()) return fail(invalid_type(*messages, "a sequence"));
  for (const auto& m : *messages) {
    const Json& t = *TRY(tuple(m, 2));
    s.messages.push_back(MessageFlags{TRY(read_i64(t[0])), TRY(read_u32(t[1]))});
  }
  const Json* members = TRY(f.required("memberships"));
  if (!members->is_array()) return fail(invalid_type(*members, "a sequence"));
  for (const auto& m : *members) {
    const Json& t = *TRY(tuple(m, 4));
    auto mailbox = TRY(read_string(t[0]));
    auto uid = TRY(read_i64(t[1]));
    auto message = TRY(read_i64(t[2]));
    auto modseq = TRY(opt_i64_value(t[3]));
    s.memberships.push_back(Membership{std::move(mailbox), uid, message, modseq});
  }
  return s;
}

Result<Snapshot> read_snapshot(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Snapshot", 1));
  const Json* threads = TRY(f.required("threads"));
  if (!threads->is_array()) return fail(invalid_type(*threads, "a sequence"));
  Snapshot out;
  for (const auto& t : *threads) out.push_back(TRY(read_snap(t)));
  return out;
}

Result<Args> read_args(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Args", 5));
  Args a;
  a.action = TRY(f.text("action"));
  const Json* system = TRY(f.next("system"));
  if (system != nullptr) a.system = TRY(read_bool(*system));  // absent: false; null is refused
  a.effect = TRY(f.opt_record<Effect>("effect", read_effect));
  // The nested image goes through the same reader as the undo column, so a change to the snapshot
  // format affects both texts.
  a.revert_to = TRY(f.opt_record<Snapshot>("revert_to", read_snapshot));
  const Json* steps = TRY(f.required("steps"));
  if (!steps->is_array()) return fail(invalid_type(*steps, "a sequence"));
  for (const auto& s : *steps) a.steps.push_back(TRY(read_step(s)));
  return a;
}

template <class T, class Reader>
StoreResult<T> read_stored(std::string_view text, Reader&& reader) {
  // `parsed` owns the tree that the reader's pointers lead into, so the reader has to return a
  // value that holds its own data. Bad JSON and a well-formed text of the wrong shape fail
  // separately, but under the same prefix.
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(mail_error_msg("corrupt op row: " + parsed.error()));
  auto value = reader(*parsed);
  if (!value) {
    return std::unexpected(mail_error_msg("corrupt op row: " + stored_value_error(text, value.error())));
  }
  return std::move(*value);
}

}  // namespace

// The value is used as an index without a range check, so `kind` must be one of the declared
// enumerators.
std::string_view op_kind_name(OpKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// "pin" is found at 7 and gives OpKind::Pin, while "Pin" gives none. The caller decides what an
// unknown name means; describe_op, for one, falls back to Move.
std::optional<OpKind> parse_op_kind(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<OpKind>(i);
  }
  return std::nullopt;
}

const std::vector<std::string_view>& op_kind_names() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the views point at string literals.
  static const std::vector<std::string_view> names(kNames.begin(), kNames.end());
  return names;
}

// An absent effect or revert_to is written as null. Text that is not UTF-8 in a path, an id or
// another string of the plan fails the whole write, and no partial JSON is returned.
StoreResult<std::string> args_to_json(const Args& args) {
  Json j = Json::object();
  j["action"] = args.action;
  j["system"] = args.system;
  j["effect"] = args.effect ? effect_json(*args.effect) : Json(nullptr);
  j["revert_to"] = args.revert_to ? snapshot_value(*args.revert_to) : Json(nullptr);
  Json steps = Json::array();
  for (const auto& s : args.steps) steps.push_back(step_json(s));
  j["steps"] = std::move(steps);
  return write(j);
}

StoreResult<std::string> snapshot_to_json(const Snapshot& threads) { return write(snapshot_value(threads)); }

StoreResult<std::string> thread_ids_to_json(const std::vector<std::string>& ids) { return write(Json(ids)); }

StoreResult<std::vector<std::string>> parse_thread_ids_json(std::string_view text) {
  return read_stored<std::vector<std::string>>(text, [](const Json& v) { return read_string_list(v); });
}

StoreResult<Args> parse_args_json(std::string_view text) { return read_stored<Args>(text, read_args); }

StoreResult<Snapshot> parse_snapshot_json(std::string_view text) {
  return read_stored<Snapshot>(text, read_snapshot);
}

// Reads columns by position, so a query that feeds it must select these ten in this order. Further
// columns may follow: describe_op adds last_error as column 10. The statement must stand on a row.
// The kind is not checked here, so a row with an unknown kind still reads well.
StoreResult<OpRow> read_op_row(const sqlite::Statement& row) {
  OpRow r;
  r.id = TRY(row.get_text(0));
  r.account_id = TRY(row.get_text(1));
  r.kind = TRY(row.get_text(2));
  const std::string ids = TRY(row.get_text(3));
  const std::string args = TRY(row.get_text(4));
  const std::optional<std::string> undo = TRY(row.get_opt_text(5));
  r.state = TRY(row.get_text(6));
  r.attempts = TRY(row.get_int64(7));
  r.not_before_ms = TRY(row.get_int64(8));
  r.created_at_ms = TRY(row.get_int64(9));
  r.thread_ids = TRY(parse_thread_ids_json(ids));
  r.args = TRY(parse_args_json(args));
  // An SQL NULL leaves undo unset, while a stored image with an empty thread list gives a set but
  // empty one. discard_failed_op treats both as nothing to restore.
  if (undo) r.undo = TRY(parse_snapshot_json(*undo));
  return r;
}

namespace {

StoreResult<sqlite::Statement> prepare_ops_query(sqlite::Connection& conn, std::string_view filter,
                                                 const std::vector<SqlValue>& values) {
  std::string sql =
      "SELECT id, account_id, kind, thread_ids_json, args_json, undo_json, state, attempts,\n"
      "       not_before_ms, created_at_ms FROM ops WHERE ";
  sql += filter;
  // Oldest first; rowid settles ties between rows created in the same millisecond, so the order is
  // the same on each run.
  sql += " ORDER BY created_at_ms, rowid";
  auto stmt = TRY(conn.cached(sql));
  // SQLite treats an unbound parameter as NULL, so a missing value would quietly match no rows
  // instead of failing. For numbered parameters the count is the highest number: a filter using ?1
  // twice needs one value.
  const int wanted = sqlite3_bind_parameter_count(stmt.handle());
  if (static_cast<std::size_t>(wanted) != values.size()) {
    return std::unexpected(MailStoreError(sqlite::Error{
        SQLITE_RANGE, "Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                          ", needed " + std::to_string(wanted)}));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, hence i + 1: values[0] fills ?1. The visit picks the
    // integer or text bind by what the variant holds.
    std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i + 1), v); }, values[i]);
  }
  return stmt;
}

}  // namespace

StoreResult<std::vector<OpRow>> query_ops(sqlite::Connection& conn, std::string_view filter,
                                          const std::vector<SqlValue>& values) {
  auto stmt = TRY(prepare_ops_query(conn, filter, values));
  // A corrupt row fails the whole query.
  std::vector<OpRow> rows;
  // On a failure the rows gathered so far are dropped with the vector, so a caller gets the
  // complete result or an error.
  while (TRY(stmt.step())) {
    OpRow r = TRY(read_op_row(stmt));
    rows.push_back(std::move(r));
  }
  return rows;
}

StoreResult<OpScan> scan_ops(sqlite::Connection& conn, std::string_view filter, const std::vector<SqlValue>& values) {
  auto stmt = TRY(prepare_ops_query(conn, filter, values));
  OpScan out;
  while (TRY(stmt.step())) {
    // Kept without TRY on purpose: a row that fails to read is data for the caller, whereas an
    // error from step() above still ends the scan.
    auto r = read_op_row(stmt);
    if (r) {
      out.rows.push_back(std::move(*r));
      continue;
    }
    // The failed read returned no record, so the id is fetched again from the current row, before
    // the next step moves on. If the id itself can't be read, the entry carries an empty one.
    // Order holds within each list, but not between the two.
    out.unreadable.push_back(UnreadableOp{stmt.get_text(0).value_or(std::string()), r.error().detail});
  }
  return out;
}

}  // namespace tevra::ops
