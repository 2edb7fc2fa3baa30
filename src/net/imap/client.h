#pragma once
// The IMAP client: one TLS connection, tagged commands, literals in both
// directions, continuation requests, untagged responses and IDLE. The wire
// format lives in command.h, framer.h and parser.h; this adds the transport.
//
// A client is driven by one coroutine at a time, on a strand (or a context with
// one thread), and made with that executor: each wait races its operation
// against a timer, whose two ends must never run on two threads at once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/imap/command.h"
#include "net/imap/framer.h"
#include "net/imap/response.h"

namespace tevra::imap {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

struct ImapError {
  // unreadable: an answer the command needed was passed over (over a bound, or
  // unparsable); described like parse, as unparsable server data.
  // not_sent: the connection was lost before the command, which never left.
  enum class Kind : std::uint8_t { io, bad, no, connection_lost, parse, validate, append, unreadable, not_sent };
  Kind kind = Kind::io;
  std::string text;  // system text, the server's text or details

  // "io: timed out", "no response: [AUTHENTICATIONFAILED] ...", "connection lost", ...
  std::string description() const;
};
template <class T>
using ImapResult = std::expected<T, ImapError>;

struct ClientLimits {
  Duration read_timeout = std::chrono::seconds(30);   // a read pending this long fails "timed out"
  Duration write_timeout = std::chrono::seconds(30);
  FrameLimits frame;
  ParseLimits parse;
  std::size_t max_continuations = 8;     // unasked "+" lines tolerated per command
  std::size_t unsolicited_capacity = 100;
};

struct ConnectOptions {
  // Resolution, all attempts and the TLS handshake together; the greeting then
  // waits up to the longer of this and the read time-out.
  Duration connect_timeout = std::chrono::seconds(15);
  ClientLimits limits;
};

// Where connecting failed; the text is the system's or OpenSSL's.
struct ConnectError {
  enum class Stage : std::uint8_t { timeout, connect, tls };
  Stage stage = Stage::connect;
  std::string text;
};

struct CommandResult {
  Response completion;              // the tagged OK
  std::vector<Response> untagged;   // the kept untagged responses, in arrival order
  // With UnreadableAnswers::salvage: the kept responses that had to be passed
  // over, and why the first of them was, and its name ("" when none could be read).
  std::size_t unreadable = 0;
  std::string first_unreadable;
  std::string first_unreadable_name;
};

// What becomes of an answer the command keeps (by its filter) that could not be
// read: over a bound, or unparsable. The stream stays in step either way.
// fail: the command reads to its completion, then fails (kind unreadable), so a
//   missing answer is never taken for an empty one.
// salvage: the answer is counted in CommandResult::unreadable and the command
//   goes on; for callers that can tell what is missing and ask again. It counts
//   as come for the command's required answers (Command::requires_answer).
// An unreadable response the filter would not keep is someone else's and dropped.
enum class UnreadableAnswers : std::uint8_t { fail, salvage };

// Decides what becomes of an untagged response during a command: true keeps it
// (in CommandResult::untagged, or consumed by the caller's sink); false sends it
// to the unsolicited queue.
using UntaggedFilter = std::function<bool(const Response&)>;
// Takes kept responses one by one instead of collecting them (large FETCHes).
using UntaggedSink = std::function<void(Response&&)>;

UntaggedFilter keep_names(std::vector<std::string> names);

class ImapClient {
 public:
  // Resolves, connects (trying each address in order) and completes the TLS
  // handshake with the host name checked. Reads nothing from the server yet.
  static asio::awaitable<std::expected<ImapClient, ConnectError>> connect(asio::any_io_executor ex,
                                                                          std::string host, std::uint16_t port,
                                                                          ConnectOptions options = {});
  ImapClient(ImapClient&&) noexcept;
  ImapClient& operator=(ImapClient&&) noexcept;
  ~ImapClient();

  // The first response of the session, whatever its status, under the longer of the read and connect time-outs.
  asio::awaitable<ImapResult<Response>> read_greeting();

  // Sends the command and reads up to its tagged completion. A NO or BAD
  // completion is an error of kind no or bad with the server's text; an OK
  // without any of the command's required answers one of kind unreadable. An
  // ESEARCH answer whose TAG names another command is never this one's.
  asio::awaitable<ImapResult<CommandResult>> run(const Command& command, UntaggedFilter keep = {},
                                                 UntaggedSink sink = {},
                                                 UnreadableAnswers unreadable = UnreadableAnswers::fail);

  // Lower level, for exchanges with continuations (AUTHENTICATE).
  std::string next_tag();
  asio::awaitable<ImapResult<void>> write_line(std::string_view line);  // adds CRLF; refuses CR/LF inside
  // The next response under the read time-out (or `limit` when given). An
  // untagged response that could not be read fails with kind parse and leaves
  // the stream in step (`last_unreadable_untagged()` names it).
  asio::awaitable<ImapResult<Response>> read_response(std::optional<Duration> limit = std::nullopt);
  // The name of the untagged response the last read passed over ("FETCH"; empty
  // when it named none); nullopt when the last read did not pass one over.
  std::optional<std::string> last_unreadable_untagged() const;
  // Reads to the tagged completion of `tag`, keeping untagged responses as run() does.
  asio::awaitable<ImapResult<CommandResult>> finish(const std::string& tag, UntaggedFilter keep = {},
                                                    UntaggedSink sink = {},
                                                    UnreadableAnswers unreadable = UnreadableAnswers::fail);

  // IDLE: start (waits for the continuation), wait for news, end with DONE.
  enum class IdleEvent : std::uint8_t { news, quiet, closed };
  asio::awaitable<ImapResult<void>> idle_start();
  // Waits up to `limit` (the read time-out does not apply): news when the server
  // reports EXISTS, EXPUNGE, FETCH, RECENT or VANISHED; quiet when the limit
  // passes; closed when the stream ends. Other responses go to the queue.
  asio::awaitable<ImapResult<IdleEvent>> idle_wait(Duration limit);
  asio::awaitable<ImapResult<void>> idle_done();

  // LOGOUT, best effort, then the connection is closed.
  asio::awaitable<void> logout();
  // Closes the connection at once.
  void close();
  // False once the connection was closed or failed: no command can run on it any more.
  [[nodiscard]] bool usable() const;
  // The server said BYE on this connection: what ends it then is the server's own doing.
  [[nodiscard]] bool said_goodbye() const;
  // What the server said with its BYE ("" before one).
  [[nodiscard]] const std::string& goodbye_words() const;
  // Whether the server had said BYE by the time the last command run() sent went (what came since
  // the command before is read first): what ends that command was then the server going away.
  [[nodiscard]] bool said_goodbye_before_command() const;

  // Use {n+} literals (the server announced LITERAL+).
  void set_literal_plus(bool on);
  // Responses that arrived outside a command's expected answers; bounded, the
  // oldest kept and newer ones dropped when it is full.
  std::deque<Response>& unsolicited();
  const ClientLimits& limits() const;

 private:
  struct Impl;
  explicit ImapClient(std::unique_ptr<Impl> impl);
  asio::awaitable<ImapResult<CommandResult>> finish_command(const std::string& tag, UntaggedFilter keep,
                                                            UntaggedSink sink, UnreadableAnswers unreadable,
                                                            const std::vector<std::string>& required);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tevra::imap
