/*
 * Turns the JSON of a thread-list request into typed values, failing with an error text at the
 * first field that doesn't fit. read_list_in is the outermost reader: it passes the nested view,
 * tab and cursor to the other three, and their errors come back through it. The view is taken
 * apart by hand because its "kind" decides which other key is needed, while the remaining records
 * go through FieldReader.
 */
#include "mail/threads/list_input.h"

#include <array>

#include "util/json_read.h"

namespace tevra {

namespace {

constexpr std::array<std::string_view, 6> kViewKinds = {"unified",   "mailbox",     "snoozed",
                                                        "followups", "new_senders", "outbox"};
constexpr std::array<std::string_view, 4> kTabKinds = {"personal", "custom", "notifications", "newsletters"};
constexpr std::array<std::string_view, 8> kRoles = {"inbox", "sent", "drafts", "archive",
                                                    "all",   "trash", "spam",  "custom"};

// A tab kind as a text, or as a one-key object whose value is null.
Result<TabKind> read_tab_kind(const Json& v) {
  const Json* tag = &v;
  // Declared out here because tag may point at it until read_enum has run. The object form
  // {"custom": null} leaves key holding "custom", so both forms meet in the same name lookup.
  Json key;
  if (v.is_object()) {
    if (v.size() != 1) return fail(invalid_type(v, "unit variant"));
    if (!v.begin().value().is_null()) return fail(invalid_type(v.begin().value(), "unit variant"));
    key = v.begin().key();
    tag = &key;
  }
  const std::string name = TRY(read_enum(*tag, kTabKinds));
  if (name == "custom") return TabKind::Custom;
  if (name == "notifications") return TabKind::Notifications;
  if (name == "newsletters") return TabKind::Newsletters;
  return TabKind::Personal;
}

}  // namespace

// The kind is settled first, and only the key that kind needs is looked at: "role" for unified,
// "mailboxId" for mailbox. A repeated key is reported before a missing or wrongly typed one.
Result<ViewIn> read_view_in(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum ViewIn"));
  if (has_duplicate_key(value, "kind")) return fail("duplicate field `kind`");
  auto it = value.find("kind");
  if (it == value.end()) return fail("missing field `kind`");
  const std::string kind = TRY(read_enum(*it, kViewKinds));
  ViewIn view;
  auto required_text = [&](std::string_view key) -> Result<std::string> {
    if (has_duplicate_key(value, key)) return fail("duplicate field `" + std::string(key) + "`");
    auto found = value.find(key);
    if (found == value.end()) return fail("missing field `" + std::string(key) + "`");
    return read_string(*found);
  };
  if (kind == "unified") {
    view.kind = ViewIn::Kind::Unified;
    if (has_duplicate_key(value, "role")) return fail("duplicate field `role`");
    auto role = value.find("role");
    if (role == value.end()) return fail("missing field `role`");
    // The parse result is dereferenced unchecked, so each name in kRoles has to be one that
    // parse_mailbox_role accepts. Keep the two in step when adding a role.
    view.role = *parse_mailbox_role(TRY(read_enum(*role, kRoles)));
  } else if (kind == "mailbox") {
    view.kind = ViewIn::Kind::Mailbox;
    view.mailbox_id = TRY(required_text("mailboxId"));
  } else if (kind == "snoozed") {
    view.kind = ViewIn::Kind::Snoozed;
  } else if (kind == "followups") {
    view.kind = ViewIn::Kind::FollowUps;
  } else if (kind == "new_senders") {
    view.kind = ViewIn::Kind::NewSenders;
  } else {
    view.kind = ViewIn::Kind::Outbox;
  }
  return view;
}

Result<TabIn> read_tab_in(const Json& value) {
  Json padded;
  const Json* v = &value;
  if (value.is_array() && value.size() == 1) {  // the id may be left out of the array form
    padded = value;
    // Fills the second of the two places, so ["personal"] is read as ["personal", null]. The copy
    // is needed because value is const, and it lives until the fields have been read.
    padded.push_back(nullptr);
    v = &padded;
  }
  auto fields = TRY(FieldReader::open(*v, "TabIn", 2));
  TabIn tab;
  tab.kind = TRY(fields.template record<TabKind>("kind", read_tab_kind));
  tab.custom_tab_id = TRY(fields.opt_text("customTabId"));
  return tab;
}

Result<ListCursor> read_list_cursor(const Json& value) {
  auto fields = TRY(FieldReader::open(value, "ListCursor", 2));
  ListCursor cursor;
  cursor.last_date_ms = TRY(fields.i64("lastDateMs"));
  cursor.thread_id = TRY(fields.text("threadId"));
  return cursor;
}

Result<ListIn> read_list_in(const Json& value) {
  // The reads run in this order, so when several fields are wrong the error names the earliest
  // one.
  auto fields = TRY(FieldReader::open(value, "ListIn", 4));
  ListIn in;
  in.view = TRY(fields.template record<ViewIn>("view", read_view_in));
  in.tab = TRY(fields.template opt_record<TabIn>("tab", read_tab_in));
  in.after = TRY(fields.template opt_record<ListCursor>("after", read_list_cursor));
  in.limit = TRY(fields.u32("limit"));
  return in;
}

}  // namespace tevra
