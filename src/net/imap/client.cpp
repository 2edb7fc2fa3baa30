#include "net/imap/client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "net/imap/parser.h"
#include "net/tcp_keepalive.h"
#include "net/tls/client_tls.h"
#include "util/text.h"

namespace tevra::imap {

using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string ImapError::description() const {
  switch (kind) {
    case Kind::io: return "io: " + text;
    case Kind::bad: return "bad response: " + text;
    case Kind::no: return "no response: " + text;
    case Kind::connection_lost: return "connection lost";
    case Kind::parse: return "parse: " + text;
    case Kind::validate: return "validate: " + text;
    case Kind::append: return "could not append mail to mailbox";
    case Kind::unreadable: return "parse: " + text;
    case Kind::not_sent: return "connection lost";
  }
  return text;
}

UntaggedFilter keep_names(std::vector<std::string> names) {
  return [names = std::move(names)](const Response& r) {
    for (const auto& n : names)
      if (r.name == n) return true;
    return false;
  };
}

namespace {
ImapError io_error(std::string text) { return ImapError{ImapError::Kind::io, std::move(text)}; }
ImapError lost() { return ImapError{ImapError::Kind::connection_lost, {}}; }
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// An ESEARCH answer names the command it answers with (TAG "A12"); one that
// names another tag belongs to that command, whatever runs now.
bool answers_another_command(const Response& r, const std::string& tag) {
  if (r.name != "ESEARCH" || r.data.empty() || !r.data[0].is_list()) return false;
  const auto& c = r.data[0].items;
  return c.size() == 2 && c[0].is_atom() && ascii_iequals(c[0].text, "TAG") && c[1].has_text() && c[1].text != tag;
}

// Every wait of this client is one of these: the operation and the timer race
// in one group, the first to end cancels the other, and the group ends only
// when both have, so no completion is lost or runs against a socket that is
// gone. The group's two completions, the cancellation one sends the other and
// the next wait's start must not run on two threads at once: the client is
// driven from a strand, and made with its executor (each command and each
// thread's opening runs on a strand of its own, each account task on a strand
// of its lane).
template <class Op>
auto with_timer(asio::steady_timer& timer, Op op) {
  return asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

struct Transfer {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool timed_out = false;  // the limit passed (a cancelled caller is not a time-out)
};

template <class Op>
asio::awaitable<Transfer> transfer(asio::steady_timer& timer, Duration limit, Op op) {
  timer.expires_after(limit);
  auto waiting = with_timer(timer, std::move(op));
  auto [order, ec, n, timer_ec] = co_await std::move(waiting);
  co_return Transfer{ec, n, ec && order[0] == 1 && !timer_ec};
}

template <class Op>
asio::awaitable<Transfer> transfer(Op op) {
  auto waiting = std::move(op)(tuple_awaitable);
  auto [ec, n] = co_await std::move(waiting);
  co_return Transfer{ec, n, false};
}

struct Lookup {
  explicit Lookup(asio::any_io_executor ex) : resolver(ex), answer(ex, 1) {}
  tcp::resolver resolver;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<tcp::endpoint>)> answer;
};
}  // namespace

// How long a look at what came between commands waits for a whole response.
constexpr auto kWaitingLook = std::chrono::seconds(1);

struct ImapClient::Impl {
  Impl(asio::any_io_executor ex, std::unique_ptr<asio::ssl::context> c, ClientLimits l, Duration setup)
      : ctx(std::move(c)), stream(ex, *ctx), timer(ex), limits(l), setup_timeout(setup), framer(l.frame) {}

  std::unique_ptr<asio::ssl::context> ctx;
  Stream stream;
  asio::steady_timer timer;
  ClientLimits limits;
  Duration setup_timeout;  // the greeting waits at least this long
  ResponseFramer framer;
  std::deque<Response> unsolicited;
  std::uint64_t tag_counter = 0;
  bool literal_plus = false;
  std::string idle_tag;
  bool broken = false;  // after an I/O or framing failure nothing more is read
  bool goodbye = false;  // the server said BYE: it closes the connection of its own accord
  std::string goodbye_words;  // what it said with its BYE
  bool goodbye_before_command = false;  // it had, by the time the last command went
  // The last read passed over a whole untagged response (the stream is in
  // step): its name, or empty when its first bytes named none.
  std::optional<std::string> unread_untagged;
  std::array<char, 64 * 1024> chunk{};

  void queue_unsolicited(Response&& r) {
    // A full queue drops the newcomer; the running command is never held up.
    if (unsolicited.size() < limits.unsolicited_capacity) unsolicited.push_back(std::move(r));
  }

  asio::awaitable<ImapResult<void>> write_all(std::string_view bytes) {
    // Nothing leaves on a connection already lost: whatever the command was, it did nothing.
    if (broken) co_return std::unexpected(ImapError{ImapError::Kind::not_sent, {}});
    // The limit is on inactivity: each partial write that makes progress starts
    // it again, so a large literal on a slow link is not cut off.
    while (!bytes.empty()) {
      auto writing = transfer(timer, limits.write_timeout,
                              stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::deferred));
      auto [ec, n, timed_out] = co_await std::move(writing);
      if (ec) {
        broken = true;
        if (timed_out) co_return std::unexpected(io_error("timed out"));
        if (is_end_of_stream(ec)) co_return std::unexpected(lost());
        co_return std::unexpected(io_error(ec.message()));
      }
      bytes.remove_prefix(n);
    }
    co_return ImapResult<void>{};
  }

  // What the server sent since the last command was answered, taken before the next command goes:
  // none of it can answer that command, and a BYE among it says the server was going away before
  // the command was sent. Fails (the connection then being lost) only when that read fails.
  asio::awaitable<ImapResult<void>> take_waiting() {
    for (;;) {
      // Read already (the framer), taken in by TLS (decrypted, or still in its buffer), or waiting
      // on the socket.
      boost::system::error_code ec;
      SSL* ssl = stream.native_handle();
      const bool waiting = framer.buffered() > 0 || SSL_pending(ssl) > 0 || BIO_pending(SSL_get_rbio(ssl)) > 0 ||
                           stream.next_layer().available(ec) > 0;
      if (broken || !waiting) co_return ImapResult<void>{};
      // Bytes that bring no response (a TLS record of its own, part of a line) are not waited on:
      // the command goes, and its own read takes what follows.
      auto r = co_await read(std::min<Duration>(limits.read_timeout, kWaitingLook));
      if (!r && unread_untagged) continue;  // unsolicited, and unreadable: dropped
      if (!r && r.error().kind == ImapError::Kind::io && r.error().text == "timed out") {
        broken = false;  // the wait ended by our own limit; the connection itself is fine
        co_return ImapResult<void>{};
      }
      if (!r) co_return std::unexpected(std::move(r).error());
      if (r->kind == ResponseKind::untagged) queue_unsolicited(std::move(*r));
    }
  }

  asio::awaitable<ImapResult<Response>> read(std::optional<Duration> limit) {
    unread_untagged.reset();
    for (;;) {
      if (auto next = framer.next()) {
        if (!*next) {
          // A response passed over whole leaves the stream in step: an untagged one is
          // for the caller to judge. A tagged one took a command's status with it.
          if (framer.skipped_untagged()) unread_untagged = untagged_response_name(framer.skipped_head());
          else broken = true;
          co_return std::unexpected(ImapError{ImapError::Kind::parse, next->error()});
        }
        // Some servers send a stray empty line (after a literal, or as a keep-alive); skip it.
        if ((*next)->find_first_not_of(" \r\n") == std::string::npos) continue;
        auto streamed = framer.take_streamed();
        std::optional<std::string> name;
        if ((*next)->starts_with("* ")) name = untagged_response_name(std::string_view(**next).substr(0, 64));
        auto parsed = parse_owned_response(std::move(**next), limits.parse);
        if (!parsed) {
          // The framer kept the stream in step, so the caller may judge an untagged one.
          if (name) unread_untagged = std::move(name);
          co_return std::unexpected(ImapError{ImapError::Kind::parse, parsed.error()});
        }
        if (parsed->kind == ResponseKind::untagged && parsed->name == "BYE") {
          goodbye = true;
          goodbye_words = parsed->text.empty() ? parsed->raw_text : parsed->text;
        }
        if (streamed) {
          parsed->search_ids = std::move(streamed->ids);
          parsed->search_all = std::move(streamed->all);
          parsed->has_search_all = streamed->has_all;
        }
        co_return std::move(*parsed);
      }
      if (broken) co_return std::unexpected(lost());
      auto reading = limit ? transfer(timer, *limit, stream.async_read_some(asio::buffer(chunk), asio::deferred))
                           : transfer(stream.async_read_some(asio::buffer(chunk), asio::deferred));
      auto [ec, n, timed_out] = co_await std::move(reading);
      if (ec) {
        broken = true;
        if (timed_out) co_return std::unexpected(io_error("timed out"));
        if (is_end_of_stream(ec)) co_return std::unexpected(lost());
        co_return std::unexpected(io_error(ec.message()));
      }
      framer.feed(std::string_view(chunk.data(), n));
    }
  }
};

ImapClient::ImapClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;
ImapClient::~ImapClient() = default;

asio::awaitable<std::expected<ImapClient, ConnectError>> ImapClient::connect(asio::any_io_executor ex,
                                                                             std::string host,
                                                                             std::uint16_t port,
                                                                             ConnectOptions options) {
  using Stage = ConnectError::Stage;
  auto ctx = tls::make_client_context();
  if (!ctx) co_return std::unexpected(ConnectError{Stage::tls, ctx.error()});
  auto impl = std::make_unique<Impl>(ex, std::move(*ctx), options.limits, options.connect_timeout);
  // One deadline for resolution, every connection attempt and the handshake.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code addr_ec;
  const auto literal = asio::ip::make_address(host, addr_ec);
  if (!addr_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    // A lookup cannot be cancelled once it runs, so its answer goes through a
    // buffered channel: an answer that comes before the wait starts is kept,
    // and one that comes after the deadline lands in a channel no one reads.
    auto lookup = std::make_shared<Lookup>(ex);
    lookup->resolver.async_resolve(host, std::to_string(port),
                                   [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                     std::vector<tcp::endpoint> found;
                                     for (const auto& r : results) found.push_back(r.endpoint());
                                     (void)lookup->answer.try_send(ec, std::move(found));
                                   });
    impl->timer.expires_at(deadline);
    auto resolving = with_timer(impl->timer, lookup->answer.async_receive(asio::deferred));
    auto [order, ec, found, timer_ec] = co_await std::move(resolving);
    if (order[0] == 1 && ec) {
      lookup->resolver.cancel();
      co_return std::unexpected(ConnectError{Stage::timeout, {}});
    }
    if (ec || found.empty())
      co_return std::unexpected(ConnectError{Stage::connect, "could not resolve to any address"});
    endpoints = std::move(found);
  }

  auto& socket = impl->stream.next_layer();
  {
    // A time-out cancels the attempts (no next address is tried); the group
    // ends only once the connect has wound down.
    impl->timer.expires_at(deadline);
    auto connecting = with_timer(impl->timer, asio::async_connect(socket, endpoints, asio::deferred));
    auto [order, ec, endpoint, timer_ec] = co_await std::move(connecting);
    (void)endpoint;
    if (ec && order[0] == 1 && !timer_ec) co_return std::unexpected(ConnectError{Stage::timeout, {}});
    if (ec) co_return std::unexpected(ConnectError{Stage::connect, ec.message()});
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // best effort
  (void)net::set_tcp_keepalive(socket.native_handle());  // likewise: without it the session still works

  SSL* ssl = impl->stream.native_handle();
  if (auto prepared = tls::prepare_client(ssl, host); !prepared)
    co_return std::unexpected(ConnectError{Stage::tls, prepared.error()});
  impl->timer.expires_at(deadline);
  auto shaking = with_timer(impl->timer, impl->stream.async_handshake(asio::ssl::stream_base::client, asio::deferred));
  auto [order, ec, timer_ec] = co_await std::move(shaking);
  if (ec) {
    const bool timed_out = order[0] == 1 && !timer_ec;
    std::string text = timed_out ? std::string("timed out") : ec.message();
    if (const std::string why = tls::verify_failure(ssl); !why.empty() && !timed_out) text += " (" + why + ")";
    co_return std::unexpected(ConnectError{Stage::tls, text});
  }
  co_return ImapClient(std::move(impl));
}

asio::awaitable<ImapResult<Response>> ImapClient::read_greeting() {
  // The server's first words are an answer like any other; a short read limit (a test's)
  // still never bounds them below the set-up limit.
  co_return co_await impl_->read(std::max(impl_->setup_timeout, impl_->limits.read_timeout));
}

std::string ImapClient::next_tag() { return "A" + std::to_string(++impl_->tag_counter); }

asio::awaitable<ImapResult<void>> ImapClient::write_line(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    co_return std::unexpected(ImapError{ImapError::Kind::validate, "line break or NUL in a command"});
  std::string out(line);
  out += "\r\n";
  co_return co_await impl_->write_all(out);
}

asio::awaitable<ImapResult<Response>> ImapClient::read_response(std::optional<Duration> limit) {
  co_return co_await impl_->read(limit ? limit : std::optional<Duration>(impl_->limits.read_timeout));
}

std::optional<std::string> ImapClient::last_unreadable_untagged() const { return impl_->unread_untagged; }

asio::awaitable<ImapResult<CommandResult>> ImapClient::finish(const std::string& tag, UntaggedFilter keep,
                                                              UntaggedSink sink, UnreadableAnswers unreadable) {
  co_return co_await finish_command(tag, std::move(keep), std::move(sink), unreadable, {});
}

asio::awaitable<ImapResult<CommandResult>> ImapClient::finish_command(const std::string& tag, UntaggedFilter keep,
                                                                      UntaggedSink sink,
                                                                      UnreadableAnswers unreadable,
                                                                      const std::vector<std::string>& required) {
  CommandResult result;
  std::size_t continuations = 0;
  std::optional<ImapError> missing;  // the first needed answer that was passed over
  bool answered = required.empty();  // one of the required answers came
  const auto is_required = [&](const std::string& name) {
    return std::find(required.begin(), required.end(), name) != required.end();
  };
  for (;;) {
    auto r = co_await impl_->read(impl_->limits.read_timeout);
    if (!r && impl_->unread_untagged) {
      // Judged by its name alone: a response whose name can't be read could be any answer.
      Response named;
      named.name = *impl_->unread_untagged;
      const bool needed = keep && (named.name.empty() || keep(named));
      if (!needed) continue;
      if (named.name.empty() || is_required(named.name)) answered = true;
      if (unreadable == UnreadableAnswers::salvage) {
        if (result.unreadable++ == 0) {
          result.first_unreadable = std::move(r.error().text);
          result.first_unreadable_name = named.name;
        }
        continue;
      }
      if (!missing) {
        const std::string what = named.name.empty() ? std::string("an answer") : named.name + " answer";
        missing = ImapError{ImapError::Kind::unreadable, what + " could not be read: " + r.error().text};
      }
      continue;
    }
    if (!r) co_return std::unexpected(std::move(r).error());
    if (r->kind == ResponseKind::tagged) {
      if (r->tag != tag) continue;  // a stale completion of an abandoned command
      if (r->name == "OK") {
        if (missing) co_return std::unexpected(std::move(*missing));
        // The server said it is done without the answer the command exists for:
        // reading that as "nothing" would lose what the answer should have named.
        if (!answered)
          co_return std::unexpected(ImapError{ImapError::Kind::unreadable, "no " + required.front() + " answer"});
        result.completion = std::move(*r);
        co_return result;
      }
      const auto kind = r->name == "NO" ? ImapError::Kind::no : ImapError::Kind::bad;
      co_return std::unexpected(ImapError{kind, std::move(r->raw_text)});
    }
    if (r->kind == ResponseKind::continuation) {
      if (++continuations > impl_->limits.max_continuations)
        co_return std::unexpected(ImapError{ImapError::Kind::parse, "too many continuation requests"});
      continue;
    }
    if (keep && keep(*r) && !answers_another_command(*r, tag)) {
      if (is_required(r->name)) answered = true;
      if (sink) sink(std::move(*r));
      else result.untagged.push_back(std::move(*r));
    } else {
      impl_->queue_unsolicited(std::move(*r));
    }
  }
}

asio::awaitable<ImapResult<CommandResult>> ImapClient::run(const Command& command, UntaggedFilter keep,
                                                           UntaggedSink sink, UnreadableAnswers unreadable) {
  if (command.error()) co_return std::unexpected(ImapError{ImapError::Kind::validate, *command.error()});
  // A connection lost while reading what came before the command: the command never left.
  auto taken = co_await impl_->take_waiting();
  impl_->goodbye_before_command = impl_->goodbye;
  if (!taken) co_return std::unexpected(ImapError{ImapError::Kind::not_sent, {}});
  const std::string tag = next_tag();
  std::string pending = tag + " ";
  const auto& segments = command.segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    pending += seg.text;
    if (!seg.literal) continue;
    pending += "{" + std::to_string(seg.literal->size()) + (impl_->literal_plus ? "+}\r\n" : "}\r\n");
    if (auto w = co_await impl_->write_all(pending); !w) co_return std::unexpected(std::move(w).error());
    pending.clear();
    if (!impl_->literal_plus) {
      // A synchronising literal waits for the server's go-ahead; a tagged answer
      // instead means it refused the command.
      for (;;) {
        auto r = co_await impl_->read(impl_->limits.read_timeout);
        if (!r && impl_->unread_untagged) continue;  // no answer to this command comes before the go-ahead
        if (!r) co_return std::unexpected(std::move(r).error());
        if (r->kind == ResponseKind::continuation) break;
        if (r->kind == ResponseKind::tagged && r->tag == tag) {
          const auto kind = r->name == "NO" ? ImapError::Kind::no
                            : r->name == "OK" ? ImapError::Kind::parse
                                              : ImapError::Kind::bad;
          co_return std::unexpected(ImapError{kind, std::move(r->raw_text)});
        }
        if (r->kind == ResponseKind::untagged) impl_->queue_unsolicited(std::move(*r));
      }
    }
    if (auto w = co_await impl_->write_all(*seg.literal); !w) co_return std::unexpected(std::move(w).error());
  }
  pending += "\r\n";
  if (auto w = co_await impl_->write_all(pending); !w) co_return std::unexpected(std::move(w).error());
  co_return co_await finish_command(tag, std::move(keep), std::move(sink), unreadable, command.required_answers());
}

asio::awaitable<ImapResult<void>> ImapClient::idle_start() {
  const std::string tag = next_tag();
  impl_->idle_tag = tag;
  if (auto w = co_await write_line(tag + " IDLE"); !w) co_return std::unexpected(std::move(w).error());
  for (;;) {
    auto r = co_await impl_->read(impl_->limits.read_timeout);
    if (!r && impl_->unread_untagged) continue;  // unsolicited, and unreadable: dropped
    if (!r) co_return std::unexpected(std::move(r).error());
    if (r->kind == ResponseKind::continuation) co_return ImapResult<void>{};
    if (r->kind == ResponseKind::tagged && r->tag == tag) {
      const auto kind = r->name == "NO" ? ImapError::Kind::no : ImapError::Kind::bad;
      co_return std::unexpected(ImapError{kind, std::move(r->raw_text)});
    }
    if (r->kind == ResponseKind::untagged) impl_->queue_unsolicited(std::move(*r));
  }
}

asio::awaitable<ImapResult<ImapClient::IdleEvent>> ImapClient::idle_wait(Duration limit) {
  for (;;) {
    auto r = co_await impl_->read(limit);
    // Something happened that could not be read: the sync that follows finds out what.
    if (!r && impl_->unread_untagged) co_return IdleEvent::news;
    if (!r) {
      if (r.error().kind == ImapError::Kind::connection_lost) co_return IdleEvent::closed;
      if (r.error().kind == ImapError::Kind::io && r.error().text == "timed out") {
        // The wait ended by our own limit; the connection itself is fine.
        impl_->broken = false;
        co_return IdleEvent::quiet;
      }
      co_return std::unexpected(std::move(r).error());
    }
    const bool news = r->kind == ResponseKind::untagged &&
                      (r->name == "EXISTS" || r->name == "EXPUNGE" || r->name == "FETCH" || r->name == "RECENT" ||
                       r->name == "VANISHED");
    if (r->kind == ResponseKind::untagged) impl_->queue_unsolicited(std::move(*r));
    if (news) co_return IdleEvent::news;
  }
}

asio::awaitable<ImapResult<void>> ImapClient::idle_done() {
  if (auto w = co_await write_line("DONE"); !w) co_return std::unexpected(std::move(w).error());
  auto done = co_await finish(impl_->idle_tag, [](const Response&) { return false; });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return ImapResult<void>{};
}

asio::awaitable<void> ImapClient::logout() {
  if (!impl_->broken) {
    const auto saved = impl_->limits.read_timeout;
    impl_->limits.read_timeout = std::min<Duration>(saved, std::chrono::seconds(5));
    (void)co_await run(Command("LOGOUT"));
    impl_->limits.read_timeout = saved;
  }
  close();
}

void ImapClient::close() {
  boost::system::error_code ignored;
  impl_->stream.lowest_layer().close(ignored);
  impl_->broken = true;
}

bool ImapClient::usable() const { return !impl_->broken; }

bool ImapClient::said_goodbye() const { return impl_->goodbye; }

const std::string& ImapClient::goodbye_words() const { return impl_->goodbye_words; }

bool ImapClient::said_goodbye_before_command() const { return impl_->goodbye_before_command; }

void ImapClient::set_literal_plus(bool on) { impl_->literal_plus = on; }
std::deque<Response>& ImapClient::unsolicited() { return impl_->unsolicited; }
const ClientLimits& ImapClient::limits() const { return impl_->limits; }

}  // namespace tevra::imap
