#pragma once
// Starts tests/peers/imap_proxy.py: a TLS proxy (certificate of the shared test
// CA) in front of an IMAP server on this machine that relays everything and cuts
// a connection as soon as the client sends a line matching `drop` (while arm_drop()
// says so, from the start unless `drop_armed` is false), refuses (BYE
// greeting) every connection from number `refuse_from` on when it is set,
// spoils the server lines that begin with a match of `spoil` (" !" appended:
// unreadable), replaces the start of those that begin with a match of `rewrite`
// by `rewrite_to` (as Python's re.sub: "\1" for a group), withholds those
// that begin with a match of `withhold` (answers that never come), sends every
// SEARCH answer on as ESEARCH with `esearch`, keeps back the FETCH answers (literals and all) whose UID matches `withhold_fetch`
// wholly (a server that can't read those messages), cuts the connection on a UID FETCH that reads
// message `drop_fetch_uid` (its set names it; a FLAGS fetch goes on; with `drop_fetch_bodies_only`
// only one that asks no FLAGS: a body, not the header fetch), and holds each client line
// matching `slow` for `slow_seconds` before passing it on (while arm_slow() says so, from the start
// unless `slow_armed` is false). Spoiling, rewriting, withholding,
// ESEARCH, keeping back and cutting on a message act while the proxy is armed: from the start unless
// `armed` is false, then as arm() says. A client command matching `refuse` wholly is
// answered "NO <refuse_words>" (or "BAD …" with `refuse_bad`) in the server's stead (the server sees a NOOP), but for
// the first `refuse_after` of them, while
// arm_refusal() says so (from the start unless `refuse_armed` is false), in the words of
// set_refusal_words() once it is called. A refused command's non-synchronising literal
// (an APPEND's message) is left out with it.
//
//   auto p = peers::ImapProxy::start(dovecot->port(), {.drop = R"(\S+ IDLE)"});
//   auto p = peers::ImapProxy::start(dovecot->port(), {.refuse_from = 3});  // only two connections get through
//   auto p = peers::ImapProxy::start(dovecot->port(), {.slow = R"(\S+ UID FETCH .*)", .slow_seconds = 1.5});
//   auto p = peers::ImapProxy::start(dovecot->port(), {.withhold = R"(\* LIST)", .armed = false});  p->arm(true);
//   auto p = peers::ImapProxy::start(dovecot->port(), {.withhold_fetch = "100"});  // UID 100 is never answered
//   auto p = peers::ImapProxy::start(dovecot->port(), {.drop_fetch_uid = 4});  // any fetch of UID 4 cuts
//   auto p = peers::ImapProxy::start(dovecot->port(), {.refuse = R"(\S+ SELECT "Work".*)"});  // Work can't be opened
//   p->port();  p->received();   // {connection number, line} of every client line
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

struct ProxyOptions {
  std::string drop;     // a client line matching it cuts its connection
  bool drop_armed = true;  // whether drop acts from the start
  std::string drop_words;  // when set, the cut connection is told "* BYE <drop_words>" first
  int refuse_from = 0;  // from this connection number on, a BYE greeting
  std::string spoil;    // server lines beginning with a match get " !" appended
  std::string rewrite;     // server lines beginning with a match have that start replaced by rewrite_to
  std::string rewrite_to;  // "\1" stands for the first group
  std::string slow;     // a client line matching it waits slow_seconds on its way
  double slow_seconds = 0;
  bool slow_armed = true;  // whether slow acts from the start
  std::string withhold;  // server lines beginning with a match are not passed on
  bool esearch = false;  // SEARCH answers go on as the ESEARCH answer of their command
  std::string withhold_fetch;  // FETCH answers whose UID matches it wholly are not passed on
  bool withhold_bodies_only = false;  // of those, only answers without FLAGS: bodies, not headers
  std::uint32_t drop_fetch_uid = 0;     // a UID FETCH reading this message cuts its connection (0: none)
  bool drop_fetch_bodies_only = false;  // of those, only fetches without FLAGS: bodies, not headers
  bool armed = true;     // whether spoil, withhold and esearch act from the start
  std::string refuse;    // client commands matching it wholly are answered NO
  std::string refuse_words = "[UNAVAILABLE] Refused by the proxy";
  bool refuse_bad = false;   // answered BAD instead: a command the server rejects as broken
  int refuse_after = 0;      // the first matching commands (of every connection) go on as they are
  bool refuse_armed = true;  // whether refuse acts from the start
};

class ImapProxy {
 public:
  static Result<std::unique_ptr<ImapProxy>> start(std::uint16_t upstream_port, const ProxyOptions& options = {});
  ~ImapProxy();
  std::uint16_t port() const { return port_; }
  // The client lines so far with the number of the connection that sent them (from 1);
  // a cut connection adds the line "!! dropped", a refused one "!! refused", a
  // SEARCH answer sent on as ESEARCH "!! esearch", a line held by an armed slow "!! slowed", a server line rewritten "!! rewritten", a FETCH answer kept back
  // "!! withheld UID <n>", and a command refused "!! refused <tag>".
  std::vector<std::pair<int, std::string>> received() const;
  // Spoiling, rewriting, withholding, ESEARCH, keeping back and cutting on a message act from the next
  // line on, or stop.
  [[nodiscard]] Status arm(bool on);
  // Refusing acts from the next client command on, or stops.
  [[nodiscard]] Status arm_refusal(bool on);
  // Holding the lines `slow` names acts from the next client line on, or stops.
  [[nodiscard]] Status arm_slow(bool on);
  // Cutting on the lines `drop` names acts from the next client line on, or stops.
  [[nodiscard]] Status arm_drop(bool on);
  // The words of the refusals from the next one on, instead of refuse_words.
  [[nodiscard]] Status set_refusal_words(const std::string& words);

 private:
  explicit ImapProxy(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tevra::peers
