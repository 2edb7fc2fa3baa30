// Web-bundle commands: thin readers over the bundle host.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "bundle/check.h"
#include "bundle/host.h"
#include "ipc/invocation.h"
#include "shared/runtime.h"
#include "util/spawn.h"

namespace tevra::commands {

namespace {

// Both parameters are taken by value, so the coroutine frame holds its own share of the host and
// its own copy of the path while the check runs on the blocking pool.
boost::asio::awaitable<Json> check_job(std::shared_ptr<bundle::BundleHost> host, std::filesystem::path data_root) {
  co_return bundle::run_bundle_check(host, data_root);
}

boost::asio::awaitable<bool> apply_job(std::shared_ptr<bundle::BundleHost> host) {
  co_return bundle::activate_build(host);
}

// Rethrows the stored exception to get its type back: a std::exception gives its own what() text,
// anything else the fixed sentence.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "the check job failed";
  }
}

}  // namespace

boost::asio::awaitable<Result<Json>> bundle_check(ipc::Invocation inv) {
  auto host = inv.state<bundle::BundleHost>("app");
  if (!host) co_return fail(host.error());
  // Set by the catch below. The success path returns inside the try, so the code after it is
  // reached when the check threw, and it answers status "error" as a normal result rather than a
  // failed command.
  std::exception_ptr died;
  try {
    co_return co_await boost::asio::co_spawn(inv.app().runtime().blocking(),
                                             check_job(*host, inv.app().data_root()), uncancelled());
  } catch (...) {
    died = std::current_exception();
  }
  Json j = Json::object();
  j["status"] = "error";
  j["message"] = describe(died);
  co_return j;
}

boost::asio::awaitable<Result<Json>> bundle_apply(ipc::Invocation inv) {
  auto host = inv.state<bundle::BundleHost>("app");
  if (!host) co_return fail(host.error());
  bool applied = false;
  try {
    applied = co_await boost::asio::co_spawn(inv.app().runtime().blocking(), apply_job(*host),
                                             uncancelled());
  } catch (...) {
    // A throw during activation is answered as {"applied": false}, just like activate_build
    // returning false, so the page cannot tell the two apart.
    applied = false;
  }
  Json j = Json::object();
  j["applied"] = applied;
  co_return j;
}

boost::asio::awaitable<Result<Json>> bundle_ack(ipc::Invocation inv) {
  auto build = inv.unsigned_int("build");
  // Read before the host is looked up, so a bad build number is the error reported when both would
  // fail.
  if (!build) co_return fail(build.error());
  auto host = inv.state<bundle::BundleHost>("app");
  if (!host) co_return fail(host.error());
  co_return Json(bundle::acknowledge_build(**host, *build));
}

}  // namespace tevra::commands
