// Connect latency: 200 password checks in a row against a private Dovecot, each the way
// `mail_connect_password` makes it (resolve, TCP, TLS, greeting, LOGIN, CAPABILITY, then LOGOUT
// in a detached task), started on a four-thread task runtime without a strand, as the command
// dispatcher does. A lost wake-up shows as a connect that waits out the 15 s connect limit.
// Reports the slowest and the median answer; the anchor is every answer within 1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mail/accounts/imap_work.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/failure_log.cpp"
#include "peers/peer_port.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"

namespace {

using namespace tevra;

constexpr int kConnects = 200;

void BM_password_check_200(benchmark::State& state) {
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
  if (!dv) {
    state.SkipWithError(dv.error().c_str());
    return;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<double> ms;
  int failed = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kConnects; ++i) {
      std::promise<Status> answered;
      auto answer = answered.get_future();
      const auto t0 = std::chrono::steady_clock::now();
      boost::asio::co_spawn(io,
                            imap_login_probe(ImapServer{"localhost", (*dv)->port()},
                                             ImapLogin{.oauth = false, .user = (*dv)->user, .secret = (*dv)->password},
                                             ImapTimeouts{}),
                            [&answered](std::exception_ptr e, Status s) {
                              answered.set_value(e ? Status(fail(std::string("exception"))) : std::move(s));
                            });
      const Status s = answer.get();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!s) ++failed;
    }
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::sort(ms.begin(), ms.end());
  state.counters["connects"] = static_cast<double>(ms.size());
  state.counters["failed"] = failed;
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
  state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["over_1s"] = static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000; }));
}
BENCHMARK(BM_password_check_200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
