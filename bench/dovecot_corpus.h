#pragma once
// A Dovecot on loopback whose INBOX holds a generated corpus of realistic messages (bench/imap_gen_corpus.py,
// fixed seed), shared by the benchmarks that read mail from a real server.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "peers/dovecot.h"
#include "peers/process.h"

namespace tevra::bench {

inline Result<std::unique_ptr<peers::Dovecot>> start_dovecot_with_corpus(int messages) {
  namespace fs = std::filesystem;
  static const std::string source_dir = TEVRA_BENCH_SOURCE_DIR;
  auto dv = peers::Dovecot::start({});
  if (!dv) return fail(dv.error());
  const fs::path maildir = (*dv)->dir() / "home" / (*dv)->user / "Maildir";
  auto gen = peers::run_command({"/usr/bin/python3", source_dir + "/bench/imap_gen_corpus.py", maildir.string(),
                                 std::to_string(messages), "1"},
                                {}, std::chrono::minutes(5));
  if (!gen) return fail(gen.error());
  // Lets Dovecot index what was written behind its back.
  if (auto own = (*dv)->add_messages("INBOX", {}); !own) return fail(own.error());
  return std::move(*dv);
}

}  // namespace tevra::bench
