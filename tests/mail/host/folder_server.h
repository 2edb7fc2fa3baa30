#pragma once
// A scripted server holding INBOX, Work and Broken, for the tests of how a folder's fault comes
// and goes while the real account task (task_host.h) runs on it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mail/host/task_host.h"
#include "peers/scripted_imap.h"
#include "support/scripted_steps.h"
#include "util/json.h"

namespace tevra::test_folders {

using namespace std::chrono_literals;
using test::scripted::rule;
using test_host::count_lines;

inline constexpr test_host::Eventually eventually{30s};

// The mark of the folder these tests break.
inline std::optional<FolderFault> broken_fault(test_host::AccountTaskHost& h) { return h.fault("acc|Broken"); }

// One message of a folder as the scripted server answers its header FETCH.
struct Held {
  std::uint32_t uid;
  std::string id;
  bool seen = false;
};

inline std::string fetch_answer(std::size_t seq, const Held& m, bool modseq) {
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Mail " + m.id + "\r\nMessage-ID: <" + m.id +
                             ">\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(m.uid) + " FLAGS (" +
         (m.seen ? "\\Seen" : "") + ")" + (modseq ? " MODSEQ (5)" : "") +
         " INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" RFC822.SIZE 200 BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")";
}

// The rules of a server holding INBOX and Work with one message each, and Broken with `broken`
// (its UIDs in `answered` are the ones a header FETCH answers; the others are kept back).
inline Json folder_rules(bool condstore, const std::vector<Held>& broken, const std::vector<std::uint32_t>& answered) {
  Json rules = Json::array();
  const std::string caps = std::string("* CAPABILITY IMAP4rev1 IDLE") + (condstore ? " CONDSTORE" : "");
  rules.push_back(rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}));
  rules.push_back(rule(R"(\S+ CAPABILITY)", {caps, "{tag} OK"}));
  // Broken before Work: the first pass leaves Work selected, so Broken's poll asks STATUS.
  rules.push_back(rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Broken", "* LIST () \"/\" Work",
                                             "{tag} OK listed"}));
  rules.push_back(rule(R"(\S+ IDLE)", {"+ idling"}));
  rules.push_back(rule("DONE", {"{tag} OK idle done"}, {{"keep_tag", true}}));
  rules.push_back(rule(R"(\S+ NOOP)", {"{tag} OK"}));
  rules.push_back(rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}));
  const std::vector<std::pair<std::string, std::vector<Held>>> folders = {
      {"INBOX", {{1, "inbox1@x"}}}, {"Work", {{1, "work1@x"}}}, {"Broken", broken}};
  for (const auto& [path, held] : folders) {
    const std::uint32_t next = held.empty() ? 1 : held.back().uid + 1;
    std::string uids;
    for (const Held& m : held) uids += " " + std::to_string(m.uid);
    std::vector<std::string> select = {"* " + std::to_string(held.size()) + " EXISTS", "* OK [UIDVALIDITY 7] v",
                                       "* OK [UIDNEXT " + std::to_string(next) + "] n"};
    if (condstore) select.push_back("* OK [HIGHESTMODSEQ 5] m");
    select.push_back("{tag} OK [READ-WRITE] selected");
    rules.push_back(rule("\\S+ SELECT \"" + path + "\".*", select));
    // Without a count STATUS shows no change against the stored cursor (with CONDSTORE), so only
    // the phases a case is about open the folder.
    rules.push_back(rule("\\S+ STATUS \"" + path + "\" .*",
                         {"* STATUS \"" + path + "\" (UIDNEXT " + std::to_string(next) + " UIDVALIDITY 7" +
                              (condstore ? " HIGHESTMODSEQ 5" : "") + ")",
                          "{tag} OK"}));
    const Json in = {{"in", path}};
    rules.push_back(rule(R"(\S+ UID SEARCH .*)", {"* SEARCH" + uids, "{tag} OK"}, in));
    std::vector<std::string> flags;
    for (std::size_t i = 0; i < held.size(); ++i)
      flags.push_back("* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(held[i].uid) + " FLAGS (" +
                      (held[i].seen ? "\\Seen" : "") + ")" + (condstore ? " MODSEQ (5)" : "") + ")");
    flags.push_back("{tag} OK");
    rules.push_back(rule(R"(\S+ UID FETCH \S+ \(UID FLAGS( MODSEQ)?\).*)", flags, in));
    // A header FETCH answers the messages asked for that the server gives out.
    for (std::size_t i = 0; i < held.size(); ++i) {
      const bool gives = path != "Broken" ||
                         std::find(answered.begin(), answered.end(), held[i].uid) != answered.end();
      if (!gives) {
        rules.push_back(rule("\\S+ UID FETCH " + std::to_string(held[i].uid) + " \\(UID FLAGS INTERNALDATE.*",
                             {"{tag} OK nothing"}, in));
        continue;
      }
      // The first ask names every message of the folder (consecutive UIDs here).
      const std::string set = held.size() == 1 ? std::to_string(held.front().uid)
                                               : std::to_string(held.front().uid) + ":" + std::to_string(held.back().uid);
      rules.push_back(rule("\\S+ UID FETCH (" + std::to_string(held[i].uid) + "|" + set + ") \\(UID FLAGS INTERNALDATE.*",
                           {fetch_answer(i + 1, held[i], condstore), "{tag} OK fetched"}, in));
    }
  }
  return rules;
}

// A scripted server answering by `first_rules` before the folders' own (folder_rules).
inline Result<std::unique_ptr<peers::ScriptedImap>> serve_folders(const Json& first_rules,
                                                                  const std::vector<Held>& broken,
                                                                  const std::vector<std::uint32_t>& answered) {
  Json rules = first_rules;
  for (auto& r : folder_rules(true, broken, answered)) rules.push_back(r);
  return peers::ScriptedImap::start(Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}}).dump());
}

}  // namespace tevra::test_folders
