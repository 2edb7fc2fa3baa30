// Thread commands: lists, reading a thread, why a thread sits in its tab,
// applying a rule to stored mail, and two small reader settings.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>

#include "ipc/invocation.h"
#include "mail/host/host_state.h"
#include "mail/host/mail_host.h"
#include "mail/rules/apply_existing.h"
#include "mail/rules/explain.h"
#include "mail/store/kv.h"
#include "mail/store/list_query.h"
#include "mail/store/reader_view.h"
#include "mail/sync/counts.h"
#include "mail/threads/body_fetch_hook.h"
#include "mail/threads/image_allow.h"
#include "mail/threads/list_input.h"
#include "shared/runtime.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/spawn.h"
#include "util/time.h"

namespace tevra::commands {

namespace {

using Job = std::shared_ptr<std::function<Result<Json>()>>;

// A plain function taking the job by shared pointer (not a closure) keeps GCC 12's coroutine frames sound.
boost::asio::awaitable<Result<Json>> run_job(Job job) { co_return (*job)(); }

// Says beside each message without its body why it is missing, as its last fetch found.
void say_body_misses(MailHostState& host, std::optional<ThreadDetail>& detail) {
  // An empty detail means there is no thread to annotate.
  if (!detail) return;
  auto engine = running_mail_engine(host);
  // The reasons are an extra: with no running engine, or no record of misses, the thread is
  // returned without them instead of failing.
  if (!engine || !(*engine)->body_misses) return;
  for (MessageView& m : detail->messages) {
    if (m.body_state == "full") continue;
    auto miss = (*engine)->body_misses->find(m.row);
    // A message whose body is not full but has no recorded miss is left unmarked.
    if (!miss) continue;
    m.body_missing = std::string(body_miss_text(miss->reason));
    m.body_missing_words = miss->words;
  }
}

// Names no threads, since the rule may have touched many. It takes the store its caller already
// holds, and if the counts fail only the second event is left out.
void announce_thread_change(MailHostState& host, MailStore& store) {
  host.events->send(ThreadsChangedEvent{{}, {}});
  if (auto counts = compute_counts(store)) host.events->send(CountsEvent{serialize_mail_counts(*counts)});
}

}  // namespace

Result<Json> mail_list_threads(ipc::Invocation& inv) {
  const ListIn input = TRY(inv.record<ListIn>("input", read_list_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  return to_json(TRY(list_threads_query(input, *host)));
}

Result<Json> mail_get_thread(ipc::Invocation& inv) {
  const std::string thread_id = TRY(inv.text("threadId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_id_len(thread_id));
  auto store = TRY(running_mail_store(*host));
  // The hook may not be registered. The starter below tests for that and for an unset function, so
  // the stored thread can still be shown when no fetch can be started.
  auto hook = inv.app().states().get<ThreadBodyFetchHook>();
  // Captures the hook by value, so a copy of the starter does not depend on this call's locals.
  BodyFetchStarter start = [hook](const std::string& account_id, const std::string& id) {
    if (hook && hook->start) hook->start(account_id, id);
  };
  auto detail = TRY(build_thread_view(*store, thread_id, start));
  // Needs the finished view, because it goes by the body state of its messages.
  say_body_misses(*host, detail);
  // An empty detail is serialised as it is and not reported as an error, unlike in mail_explain.
  return to_json(detail);
}

Result<Json> mail_explain(ipc::Invocation& inv) {
  const std::string thread_id = TRY(inv.text("threadId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_id_len(thread_id));
  const ClassifyConfig config = TRY(running_classify_config(*host));
  auto store = TRY(running_mail_store(*host));
  auto explanation = explain_thread_classification(*store, thread_id, config);
  if (!explanation) return fail(mail_error_text(std::move(explanation).error()));
  // The outer result carries a store failure, while an empty inner value means that the thread
  // does not exist.
  if (!*explanation) return fail("thread_not_found");
  return to_json(**explanation);
}

// Applies a rule to mail already stored, or only counts the matches on a dry run. Arguments and
// state are checked on the caller's side; the store work then runs on the blocking pool while this
// coroutine waits. The invocation is taken by value because it is used across the suspension.
boost::asio::awaitable<Result<Json>> mail_apply_rule_existing(ipc::Invocation inv) {
  auto rule_id = inv.text("ruleId");
  if (!rule_id) co_return fail(rule_id.error());
  auto dry_run = inv.boolean("dryRun");
  if (!dry_run) co_return fail(dry_run.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  if (auto ok = check_id_len(*rule_id); !ok) co_return fail(ok.error());
  auto store = running_mail_store(**host);
  if (!store) co_return fail(store.error());
  auto config = running_classify_config(**host);
  if (!config) co_return fail(config.error());
  auto seam = inv.app().states().get<RuleOpsSeam>();
  // Read before the job is queued, so time spent waiting for a pool thread does not shift it.
  const std::int64_t now = now_ms();

  // The closure holds its inputs by value and refers to nothing in this coroutine's frame, since
  // it runs on another thread.
  Job job = std::make_shared<std::function<Result<Json>()>>(
      [store = *store, config = std::move(*config), rule = *rule_id, dry = *dry_run, now, seam,
       host = *host]() -> Result<Json> {
        // With no seam registered, a default-made one is used.
        const RuleOpsSeam ops = seam ? *seam : RuleOpsSeam{};
        auto done = apply_rule_to_existing(*store, config, rule, dry, now, ops);
        if (!done) return fail(mail_error_text(std::move(done).error()));
        // A dry run that counts 12 answers 12 without any event, and so does a real run that
        // counts 0.
        if (done->count != 0 && !dry) announce_thread_change(*host, *store);
        Json out = Json::object();
        out["count"] = done->count;
        out["opIds"] = done->op_ids;
        return out;
      });
  std::string died;
  auto& pool = inv.app().runtime().blocking();
  try {
    auto work = boost::asio::co_spawn(pool, run_job(job), uncancelled());
    // An exception thrown by the job comes out at this co_await, where the handlers below turn it
    // into an ordinary failed result.
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    died = e.what();
  } catch (...) {
    died = "task failed";
  }
  co_return fail("task failed: " + died);
}

Result<Json> mail_set_foreground(ipc::Invocation& inv) {
  const bool foreground = TRY(inv.boolean("foreground"));
  auto host = TRY(inv.state<MailHostState>("host"));
  // Only sets the shared atomic flag, so it works without a running store. Other threads may read
  // it at any moment.
  host->foreground->store(foreground, std::memory_order_seq_cst);
  return Json(nullptr);
}

Result<Json> mail_set_image_allow(ipc::Invocation& inv) {
  const std::string address = TRY(inv.text("address"));
  const bool allow = TRY(inv.boolean("allow"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_image_address(address));
  auto store = TRY(running_mail_store(*host));
  const std::string key = image_allow_key(address);
  // Permission is the presence of the key: withdrawing it deletes the entry instead of storing a
  // negative value.
  auto written = allow ? kv_put(*store, key, "1") : kv_delete(*store, key);
  if (!written) return fail(mail_error_text(std::move(written).error()));
  return Json(nullptr);
}

}  // namespace tevra::commands
