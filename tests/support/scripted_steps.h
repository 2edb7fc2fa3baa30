#pragma once
// Building blocks of the transcripts peers::ScriptedImap plays: a line sent or expected, the login
// every session starts with, a folder's SELECT and search, a whole script, and the session options
// of these tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mail/session/imap_session.h"
#include "util/json.h"

namespace tevra::test::scripted {

inline Json send(const std::string& text) { return Json{{"send", text}}; }
inline Json expect(const std::string& regex) { return Json{{"expect", regex}}; }
inline std::string n(std::uint32_t uid) { return std::to_string(uid); }

// A rule of a server that serves by rules instead of a script: what it sends when a line matches
// `when`, with `extra` keys such as "in" (only while that folder is selected).
inline Json rule(const std::string& when, std::vector<std::string> send, Json extra = Json::object()) {
  Json r = {{"when", when}, {"send", std::move(send)}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

enum class Condstore { No, Yes };
// Whether a script ends with a NOOP the client sends to show the session is still in step.
enum class InStepNoop { No, Yes };

// The greeting, LOGIN and CAPABILITY, with CONDSTORE announced or not.
inline std::vector<Json> login_steps(Condstore condstore = Condstore::Yes) {
  return {send("* OK ready"), expect("\\S+ LOGIN .*"), send("{tag} OK"), expect("\\S+ CAPABILITY"),
          send(condstore == Condstore::Yes ? "* CAPABILITY IMAP4rev1 CONDSTORE" : "* CAPABILITY IMAP4rev1"),
          send("{tag} OK")};
}

// What a SELECT finds; with CONDSTORE it is asked for and the HIGHESTMODSEQ answered.
struct Selected {
  std::string path = "INBOX";
  std::uint32_t exists = 10;
  std::uint32_t validity = 5;
  std::uint32_t uidnext = 11;
  std::uint32_t modseq = 9;
  Condstore condstore = Condstore::Yes;
};

inline std::vector<Json> select_steps(const Selected& s = {}) {
  const std::string asked = "\\S+ SELECT \"" + s.path + "\"";
  std::vector<Json> out = {expect(s.condstore == Condstore::Yes ? asked + " \\(CONDSTORE\\)" : asked),
                           send("* OK [UIDVALIDITY " + n(s.validity) + "] ok"), send("* " + n(s.exists) + " EXISTS"),
                           send("* OK [UIDNEXT " + n(s.uidnext) + "] ok")};
  if (s.condstore == Condstore::Yes) out.push_back(send("* OK [HIGHESTMODSEQ " + n(s.modseq) + "] ok"));
  out.push_back(send("{tag} OK [READ-WRITE] done"));
  return out;
}

// The window search finding `found` (UIDs separated by spaces; "" for none).
inline std::vector<Json> search_all(const std::string& found) {
  return {expect("\\S+ UID SEARCH ALL"), send(found.empty() ? "* SEARCH" : "* SEARCH " + found), send("{tag} OK done")};
}

// The login, the steps in order, then (unless the session is expected to be lost) a NOOP that shows
// the session still in step.
inline std::string script(const std::vector<std::vector<Json>>& parts, Condstore condstore = Condstore::Yes,
                          InStepNoop noop = InStepNoop::Yes) {
  Json all = Json::array();
  for (const Json& step : login_steps(condstore)) all.push_back(step);
  for (const auto& part : parts)
    for (const auto& step : part) all.push_back(step);
  if (noop == InStepNoop::Yes) {
    all.push_back(expect("\\S+ NOOP"));
    all.push_back(send("{tag} OK still in step"));
  }
  return all.dump();
}

// Short enough that a hung exchange fails the test, long enough for a loaded machine.
inline SessionOptions quick_session() {
  using namespace std::chrono_literals;
  SessionOptions o;
  o.connect_timeout = 5s;
  o.read_timeout = 20s;
  o.write_timeout = 20s;
  return o;
}

}  // namespace tevra::test::scripted
