#include "ipc/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

#include "ipc/command_table.h"
#include "shared/runtime.h"
#include "util/log.h"
#include "util/text.h"

namespace tevra::ipc {

namespace {

// A body that throws has a programming error; the page still gets exactly one answer, and the
// locks it held are marked poisoned by their guards.
std::string internal_error(std::string_view command, const char* what) {
  log_line("ipc", std::string(command) + " failed: " + what);
  return "internal error: " + std::string(what);
}

boost::asio::awaitable<void> run_async(AsyncBody body, Invocation inv, Responder respond) {
  const std::string command = inv.command();
  Result<Json> answer = fail("");
  try {
    answer = co_await body(std::move(inv));
  } catch (const std::exception& e) {
    answer = fail(internal_error(command, e.what()));
  } catch (...) {
    answer = fail(internal_error(command, "unknown exception"));
  }
  respond(std::move(answer));
}

}  // namespace

bool invoke_handler(AppHandle& app, const std::string& name, Json args, Caller caller, Responder respond,
                    bool bytes_payload) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  Invocation inv(name, std::move(args), &app, std::move(caller), bytes_payload);
  if (entry->kind == CommandKind::Sync) {
    Result<Json> answer = fail("");
    try {
      answer = entry->sync(inv);
    } catch (const std::exception& e) {
      answer = fail(internal_error(name, e.what()));
    } catch (...) {
      answer = fail(internal_error(name, "unknown exception"));
    }
    respond(std::move(answer));
    return true;
  }
  // Each command on a strand of its own: the connections it opens race every wait against a timer,
  // and the two ends of such a race must never run on two of the pool's threads at once.
  boost::asio::co_spawn(boost::asio::make_strand(app.runtime().tasks()),
                        run_async(entry->async, std::move(inv), std::move(respond)), boost::asio::detached);
  return true;
}

std::string command_not_found(const std::string& name) {
  // The name comes from the caller and is answered back: a long one is cut (at a character
  // boundary), so a huge name never comes back whole.
  constexpr std::size_t kShown = 100;
  if (name.size() <= kShown) return "Command " + name + " not found";
  return "Command " + std::string(utf8_prefix(name, kShown)) + "\xE2\x80\xA6 not found";
}

}  // namespace tevra::ipc
