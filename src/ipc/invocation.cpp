/*
 * Turns one request's JSON arguments into typed values, with each failure worded as the complete
 * answer text. The typed readers get their argument through value(), a const view over
 * find_value(), where lookup, the missing-key error and the expansion of compact byte lists
 * happen. A reader function then checks the type, and its error is wrapped with the key and
 * command name. bytes() calls find_value() directly, because it wants the compact form left as it
 * is.
 */
#include "ipc/invocation.h"

#include <fmt/format.h>

#include "util/json_read.h"

namespace tevra::ipc {

Invocation::Invocation(std::string command, Json args, AppHandle* app, Caller caller, bool bytes_payload)
    : command_(std::move(command)),
      args_(std::move(args)),
      app_(app),
      caller_(std::move(caller)),
      bytes_payload_(bytes_payload) {}

std::string Invocation::invalid_args(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

std::string Invocation::state_not_managed(std::string_view key) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command_);
}

// The pointer leads into args_, so it is good only while args_ stays unchanged. A JSON null counts
// as found: a required key holding null passes here, and it is up to the reader to accept or
// refuse it.
Result<Json*> Invocation::find_value(std::string_view key, bool required, bool keep_bytes) {
  // A raw payload has no keys to look up, so even an optional argument is an error here instead of
  // counting as absent.
  if (bytes_payload_) {
    return fail(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  Json* found = nullptr;
  // Arguments that are not an object are treated as having no keys: a required one is reported
  // missing, an optional one is absent.
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) found = &*it;
  }
  if (found == nullptr && required) {
    return fail(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // The expansion rewrites the value inside args_, so raw_args() shows the expanded form
  // afterwards.
  if (found != nullptr && !keep_bytes && contains_byte_array(*found)) expand_byte_arrays(*found);
  return found;
}

Result<const Json*> Invocation::value(std::string_view key, bool required) {
  return static_cast<const Json*>(TRY(find_value(key, required, false)));
}

namespace {
// Dereferences v unchecked: callers pass a required value or rule out nullptr first.
template <class T, class Reader>
Result<T> read_with(Invocation& inv, const Json* v, std::string_view key, Reader reader) {
  auto r = reader(*v);
  if (!r) return fail(inv.invalid_args(key, r.error()));
  return std::move(*r);
}
}  // namespace

Result<std::string> Invocation::text(std::string_view key) {
  return read_with<std::string>(*this, TRY(value(key, true)), key, read_string);
}

Result<std::optional<std::string>> Invocation::opt_text(std::string_view key) {
  const Json* v = TRY(value(key, false));
  // Absent and null both give an empty optional; a value of the wrong type is still an error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(read_with<std::string>(*this, v, key, read_string)));
}

Result<bool> Invocation::boolean(std::string_view key) {
  return read_with<bool>(*this, TRY(value(key, true)), key, read_bool);
}

Result<std::uint16_t> Invocation::small_count(std::string_view key) {
  return read_with<std::uint16_t>(*this, TRY(value(key, true)), key, read_u16);
}

Result<std::uint64_t> Invocation::unsigned_int(std::string_view key) {
  return read_with<std::uint64_t>(*this, TRY(value(key, true)), key, read_u64);
}

Result<std::vector<std::string>> Invocation::text_list(std::string_view key) {
  return read_with<std::vector<std::string>>(*this, TRY(value(key, true)), key, read_string_list);
}

Result<std::optional<std::vector<std::uint8_t>>> Invocation::bytes(std::string_view key) {
  Json* v = TRY(find_value(key, true, true));
  // The empty optional is a success, distinct from an empty list, so the caller has to answer the
  // oversize case itself.
  if (is_oversize_byte_list(*v)) return std::optional<std::vector<std::uint8_t>>{};
  if (v->is_binary()) return std::move(static_cast<std::vector<std::uint8_t>&>(v->get_binary()));
  if (!v->is_array()) return fail(invalid_args(key, invalid_type(*v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  // One refused element fails the whole argument; no partial list is returned.
  for (const auto& e : *v) {
    auto b = read_unsigned_byte(e);
    if (!b) return fail(invalid_args(key, b.error()));
    out.push_back(*b);
  }
  return out;
}

Result<Json> Invocation::any(std::string_view key) {
  const Json* v = TRY(value(key, true));
  return *v;
}

Result<Channel> Invocation::channel(std::string_view key) {
  const Json* v = TRY(value(key, true));
  if (!v->is_string()) return fail(invalid_args(key, invalid_type(*v, "a string")));
  auto id = parse_channel_id(v->get_ref<const std::string&>());
  if (!id) return fail(invalid_args(key, fmt::format("invalid channel value `{}`", v->get<std::string>())));
  // Without an application handle the channel still parses, but carries a null sink.
  return Channel{*id, app_ ? app_->channel_sink() : nullptr};
}

Result<std::string> Invocation::enumeration(std::string_view key, std::span<const std::string_view> variants) {
  const Json* v = TRY(value(key, true));
  auto r = read_enum(*v, variants);
  if (!r) return fail(invalid_args(key, r.error()));
  return std::move(*r);
}

std::optional<std::uint64_t> parse_channel_id(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  // At least one digit and at most 20, the length of the largest 64-bit value; leading zeros count
  // towards the 20.
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 20) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so id never wraps. With id 1844674407370955161, a next digit of 5
    // gives a limit of 1844674407370955161 and passes, reaching UINT64_MAX; a 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace tevra::ipc
