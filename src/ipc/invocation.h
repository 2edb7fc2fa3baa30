#pragma once
// One IPC request as a command body sees it: its arguments, read in the command's declared
// order with the table's error texts, the managed states, the caller and the application handle.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/channel.h"
#include "ipc/states.h"
#include "platform/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::ipc {

struct Caller {
  std::string origin;        // "tevra://localhost" for the page; "null" for a sandboxed frame
  std::string window_label;  // "main"
};

class Invocation {
 public:
  // `args` is the request's JSON value (normally an object); `bytes_payload` marks a raw byte payload.
  Invocation(std::string command, Json args, AppHandle* app, Caller caller = {}, bool bytes_payload = false);

  [[nodiscard]] const std::string& command() const { return command_; }
  [[nodiscard]] const Caller& caller() const { return caller_; }
  [[nodiscard]] AppHandle& app() const { return *app_; }
  // The arguments as parsed: large byte lists may still be compact binary values here (see parse_ipc_json).
  [[nodiscard]] const Json& raw_args() const { return args_; }

  // Page arguments. Every error is the whole answer text:
  // "invalid args `key` for command `name`: <cause>".
  [[nodiscard]] Result<std::string> text(std::string_view key);
  [[nodiscard]] Result<std::optional<std::string>> opt_text(std::string_view key);
  [[nodiscard]] Result<bool> boolean(std::string_view key);
  [[nodiscard]] Result<std::uint16_t> small_count(std::string_view key);
  [[nodiscard]] Result<std::uint64_t> unsigned_int(std::string_view key);
  [[nodiscard]] Result<std::vector<std::string>> text_list(std::string_view key);
  // A byte list; none when it was longer than kIpcByteListLimit (refused while the request was read).
  // A compact one (see parse_ipc_json) is moved out of the request, so reading the same key twice
  // gives an empty list the second time.
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> bytes(std::string_view key);
  [[nodiscard]] Result<Json> any(std::string_view key);
  [[nodiscard]] Result<Channel> channel(std::string_view key);
  [[nodiscard]] Result<std::string> enumeration(std::string_view key, std::span<const std::string_view> variants);

  // A record read by its own reader (`Result<T> reader(const Json&)`); the reader's error is the cause.
  template <class T, class Reader>
  [[nodiscard]] Result<T> record(std::string_view key, Reader&& reader) {
    auto v = TRY(value(key, /*required=*/true));
    auto r = reader(*v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::move(*r);
  }
  template <class T, class Reader>
  [[nodiscard]] Result<std::optional<T>> opt_record(std::string_view key, Reader&& reader) {
    auto v = TRY(value(key, /*required=*/false));
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = reader(*v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // A managed state, or "state not managed for field `key` on command `name`. …".
  template <class S>
  [[nodiscard]] Result<std::shared_ptr<S>> state(std::string_view key) {
    auto s = app_ ? app_->states().template get<S>() : nullptr;
    if (!s) return fail(state_not_managed(key));
    return s;
  }

  [[nodiscard]] std::string invalid_args(std::string_view key, std::string_view cause) const;
  [[nodiscard]] std::string state_not_managed(std::string_view key) const;

 private:
  // The argument's value; nullptr when absent (and not required).
  // Compact byte lists inside it are turned back into arrays unless `keep_bytes`.
  [[nodiscard]] Result<const Json*> value(std::string_view key, bool required);
  [[nodiscard]] Result<Json*> find_value(std::string_view key, bool required, bool keep_bytes);

  std::string command_;
  Json args_;
  AppHandle* app_;
  Caller caller_;
  bool bytes_payload_;
};

}  // namespace tevra::ipc
