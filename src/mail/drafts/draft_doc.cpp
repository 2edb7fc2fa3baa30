/*
 * Converts drafts, save requests and server-delete records to and from JSON. Each parser passes
 * its value to visit_record, which accepts an object or a positional array and hands every field
 * to a switch by its index in a key table. The order of a key table, the case numbers and the
 * required indexes therefore have to change together. Missing fields are judged afterwards from
 * `seen`: a draft document may lack any of them, the other records may not.
 */
#include "mail/drafts/draft_doc.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "util/json_read.h"

namespace tevra {

namespace {

// Reads the fields of one record in document order (object form) or position order (array form),
// calling `read(index, value)` for each known field; keys the record does not know are skipped.
// `seen` tells afterwards which fields occurred.
template <class Read>
Status visit_record(const Json& value, std::string_view record, std::span<const std::string_view> keys,
                    std::vector<bool>& seen, Read&& read) {
  // Sized to the key table, so check_required can index it with any of the record's field numbers.
  seen.assign(keys.size(), false);
  if (value.is_array()) {
    // A longer array would call `read` with indexes that have no key. A shorter one passes here,
    // with its missing tail left unseen for the caller to judge.
    if (value.size() > keys.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      seen[i] = true;
      TRY(read(i, value[i]));
    }
    return {};
  }
  if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", record)));
  for (const auto& [key, field] : value.items()) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    if (i == keys.size()) continue;
    if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
    seen[i] = true;
    TRY(read(i, field));
  }
  return {};
}

// The error for the first required field that did not occur, checked in declaration order.
Status check_required(const Json& value, std::string_view record, std::span<const std::string_view> keys,
                      const std::vector<bool>& seen, std::span<const std::size_t> required) {
  // Call it only after visit_record succeeded, which leaves arrays and objects as the possible
  // shapes. An attachment given as an array of two fails with "invalid length 2, expected struct
  // OutAttachment with 3 elements"; an object without its id fails with a missing field error that
  // names id.
  for (std::size_t i : required) {
    if (seen[i]) continue;
    if (value.is_array()) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record,
                              keys.size()));
    }
    return fail(fmt::format("missing field `{}`", keys[i]));
  }
  return {};
}

Status read_text_into(const Json& v, std::string& out) {
  out = TRY(read_string(v));
  return {};
}

// Null and an absent key both end as none, but null still counts as seen.
Status read_opt_text_into(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    out = TRY(read_string(v));
  }
  return {};
}

Status read_list_into(const Json& v, std::vector<std::string>& out) {
  out = TRY(read_string_list(v));
  return {};
}

// None is written as null, so the key stays in the output.
Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The order is also the array form's field order: inserting a key in the middle shifts the meaning
// of every later position and case number.
constexpr std::array<std::string_view, 14> kDocKeys = {
    "messageId", "fromName", "fromAddr",   "to",          "cc",           "bcc",           "subject",
    "text",      "html",     "inReplyTo", "references", "attachments", "calendarReply", "lastError"};
constexpr std::array<std::string_view, 3> kAttachmentKeys = {"filename", "contentType", "id"};
constexpr std::array<std::string_view, 4> kSaveKeys = {"draftId", "accountId", "threadId", "doc"};
// The optional message_id stands last, because parse_server_delete requires the first three by
// index.
constexpr std::array<std::string_view, 4> kServerDeleteKeys = {"account_id", "mailbox_path", "uid", "message_id"};

}  // namespace

// Writes every key of kDocKeys, with null for an optional text that is none, so parse_draft_doc
// reads the result back field by field.
Json draft_doc_json(const DraftDoc& doc) {
  Json out = Json::object();
  out["messageId"] = doc.message_id;
  out["fromName"] = opt_json(doc.from_name);
  out["fromAddr"] = doc.from_addr;
  out["to"] = doc.to;
  out["cc"] = doc.cc;
  out["bcc"] = doc.bcc;
  out["subject"] = doc.subject;
  out["text"] = doc.text;
  out["html"] = opt_json(doc.html);
  out["inReplyTo"] = opt_json(doc.in_reply_to);
  out["references"] = doc.references;
  Json attachments = Json::array();
  for (const auto& a : doc.attachments) {
    Json entry = Json::object();
    entry["filename"] = a.filename;
    entry["contentType"] = a.content_type;
    entry["id"] = a.id;
    attachments.push_back(std::move(entry));
  }
  out["attachments"] = std::move(attachments);
  out["calendarReply"] = opt_json(doc.calendar_reply);
  out["lastError"] = opt_json(doc.last_error);
  return out;
}

std::string serialize_draft_doc(const DraftDoc& doc) { return json_text(draft_doc_json(doc)); }

Json serialize_draft_record(const DraftRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["accountId"] = record.account_id;
  out["threadId"] = opt_json(record.thread_id);
  out["doc"] = draft_doc_json(record.doc);
  out["updatedAtMs"] = record.updated_at_ms;
  out["serverUid"] = record.server_uid ? Json(*record.server_uid) : Json(nullptr);
  out["queued"] = record.queued;
  // Unlike threadId and serverUid, which turn null, this key is left out when no refusal is
  // recorded.
  if (record.copy_refused) {
    Json refused = Json::object();
    refused["refusals"] = record.copy_refused->refusals;
    refused["error"] = record.copy_refused->error;
    refused["retryAtMs"] = record.copy_refused->retry_at_ms;
    out["copyRefused"] = std::move(refused);
  }
  return out;
}

std::string serialize_server_delete(const ServerDelete& record) {
  Json out = Json::object();
  out["account_id"] = record.account_id;
  out["mailbox_path"] = record.mailbox_path;
  out["uid"] = record.uid;
  // Left out when none; parse_server_delete takes a missing key and a null alike.
  if (record.message_id) out["message_id"] = *record.message_id;
  return json_text(out);
}

Result<OutAttachment> parse_out_attachment(const Json& value) {
  OutAttachment a;
  std::vector<bool> seen;
  TRY(visit_record(value, "OutAttachment", kAttachmentKeys, seen, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: return read_text_into(v, a.filename);
      case 1: return read_text_into(v, a.content_type);
      // The index never passes the key table, so default stands for the last field, the id.
      default: return read_text_into(v, a.id);
    }
  }));
  constexpr std::array<std::size_t, 3> required = {0, 1, 2};
  TRY(check_required(value, "OutAttachment", kAttachmentKeys, seen, required));
  return a;
}

Result<DraftDoc> parse_draft_doc(const Json& value) {
  DraftDoc d;
  std::vector<bool> seen;
  TRY(visit_record(value, "DraftDoc", kDocKeys, seen, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: return read_text_into(v, d.message_id);
      case 1: return read_opt_text_into(v, d.from_name);
      case 2: return read_text_into(v, d.from_addr);
      case 3: return read_list_into(v, d.to);
      case 4: return read_list_into(v, d.cc);
      case 5: return read_list_into(v, d.bcc);
      case 6: return read_text_into(v, d.subject);
      case 7: return read_text_into(v, d.text);
      case 8: return read_opt_text_into(v, d.html);
      case 9: return read_opt_text_into(v, d.in_reply_to);
      case 10: return read_list_into(v, d.references);
      case 11: {
        // The list itself may not be null, unlike the optional texts. One attachment that fails to
        // parse fails the whole document.
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        d.attachments.clear();
        d.attachments.reserve(v.size());
        for (const auto& e : v) d.attachments.push_back(TRY(parse_out_attachment(e)));
        return {};
      }
      case 12: return read_opt_text_into(v, d.calendar_reply);
      default: return read_opt_text_into(v, d.last_error);
    }
  }));
  // Every field has a default, so nothing is required.
  return d;
}

// Broken JSON and a wrong shape come back through the same error, so a caller cannot tell them
// apart by type.
Result<DraftDoc> read_draft_json(std::string_view text) {
  auto value = TRY(parse_json(text));
  return parse_draft_doc(value);
}

Result<SaveDraftIn> parse_save_draft_in(const Json& value) {
  SaveDraftIn in;
  std::vector<bool> seen;
  TRY(visit_record(value, "SaveDraftIn", kSaveKeys, seen, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: return read_opt_text_into(v, in.draft_id);
      case 1: return read_text_into(v, in.account_id);
      case 2: return read_opt_text_into(v, in.thread_id);
      default: {
        // The nested document may itself be given as an object or an array, and its error is
        // passed up unchanged.
        in.doc = TRY(parse_draft_doc(v));
        return {};
      }
    }
  }));
  // accountId and doc. As doc is the fourth position, an array has to fill all four, with null for
  // no draftId or threadId; an array of two fails as "invalid length 2".
  constexpr std::array<std::size_t, 2> required = {1, 3};
  TRY(check_required(value, "SaveDraftIn", kSaveKeys, seen, required));
  return in;
}

// Every failure becomes none and its error text is dropped: broken JSON, a field of the wrong
// type, or one of the first three fields missing.
std::optional<ServerDelete> parse_server_delete(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  ServerDelete record;
  std::vector<bool> seen;
  auto read_field = [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: return read_text_into(v, record.account_id);
      case 1: return read_text_into(v, record.mailbox_path);
      case 3: {
        // Returns with message_id still none, which keeps null from being read as text and failing
        // the record.
        if (v.is_null()) return {};
        std::string id;
        TRY(read_text_into(v, id));
        record.message_id = std::move(id);
        return {};
      }
      // Index 2, the uid: the other three indexes have their own cases above.
      default: {
        record.uid = TRY(read_i64(v));
        return {};
      }
    }
  };
  auto read = visit_record(*value, "ServerDelete", kServerDeleteKeys, seen, read_field);
  if (!read) return std::nullopt;
  // Does what check_required would, without building a message that nobody reads. An array of
  // three (account, path, uid) is complete, and its message_id stays none.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return std::nullopt;
  }
  return record;
}

}  // namespace tevra
