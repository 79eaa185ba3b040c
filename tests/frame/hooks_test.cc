/*
 * Drives the metric filter hook list through its register, exists and invoke calls. Recorder
 * closures append their tag to a shared log, so the log shows which hooks ran and in what order,
 * while the return value shows how their answers combine. Later steps build on the hooks left by
 * earlier ones, ending with registration racing against invocation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_hooks.h"

// The hook list is process-wide and never shrinks, so the cases run in one
// test in a fixed order.
namespace {

struct recorder {
  // Points to the test's local string; since hooks stay registered, nothing may invoke the list
  // after the test returns.
  std::string *log;
  char tag;
  // Read on every call, so assigning to it changes how an already registered hook answers.
  kest_hook_return_t answer;
};

kest_hook_return_t record(void *closure, const char *id, const char *name, int name_len, int account_id) {
  auto *r = static_cast<recorder *>(closure);
  r->log->push_back(r->tag);
  return r->answer;
}

TEST(MetricFilterHooks, OrderAnswersAndConcurrentRegistration) {
  EXPECT_FALSE(metric_filter_hook_exists());
  EXPECT_EQ(metric_filter_hook_invoke("id", "n", 1, 0), KEST_HOOK_CONTINUE);
  EXPECT_STREQ(metric_filter_hook_proto(),
               "(void *closure, const char *id, const char *name, int name_len, int account_id)");

  std::string log;
  recorder a{&log, 'A', KEST_HOOK_CONTINUE}, b{&log, 'B', KEST_HOOK_CONTINUE}, c{&log, 'C', KEST_HOOK_DONE};
  metric_filter_hook_register("a", record, &a);
  metric_filter_hook_register(nullptr, record, &b);
  metric_filter_hook_register("c", record, &c);
  EXPECT_TRUE(metric_filter_hook_exists());
  // The newest hook runs first: C answers DONE, the walk still reaches B and A, and their CONTINUE
  // does not replace DONE.
  EXPECT_EQ(metric_filter_hook_invoke("id", "n", 1, 0), KEST_HOOK_DONE);  // DONE first, CONTINUE after
  EXPECT_EQ(log, "CBA");

  recorder odd{&log, 'X', kest_hook_return_t(7)};  // unknown answers change nothing
  metric_filter_hook_register("odd", record, &odd);
  c.answer = KEST_HOOK_CONTINUE;
  log.clear();
  EXPECT_EQ(metric_filter_hook_invoke("id", "n", 1, 0), KEST_HOOK_CONTINUE);
  EXPECT_EQ(log, "XCBA");

  b.answer = KEST_HOOK_ABORT;  // ABORT after an earlier DONE still stops the walk
  c.answer = KEST_HOOK_DONE;
  log.clear();
  EXPECT_EQ(metric_filter_hook_invoke("id", "n", 1, 0), KEST_HOOK_ABORT);
  EXPECT_EQ(log, "XCB");

  b.answer = KEST_HOOK_CONTINUE;
  std::atomic<bool> stop{false};
  // While this thread runs, only it may touch log, because record appends without a lock. The
  // registrars never invoke, and the main thread waits for the join before clearing log.
  std::thread invoker([&] {
    while (!stop) metric_filter_hook_invoke("id", "n", 1, 0);
  });
  std::vector<std::thread> registrars;
  std::atomic<int> calls{0};
  for (int t = 0; t < 4; t++)
    registrars.emplace_back([&] {
      for (int i = 0; i < 100; i++)
        metric_filter_hook_register("r",
                                    [](void *cl, const char *, const char *, int, int) {
                                      static_cast<std::atomic<int> *>(cl)->fetch_add(1);
                                      return KEST_HOOK_CONTINUE;
                                    },
                                    &calls);
    });
  for (auto &t : registrars) t.join();
  stop = true;
  invoker.join();
  // The invoker already bumped calls during the race, so it restarts at zero; one walk over 4 *
  // 100 new hooks must then give 400.
  calls = 0;
  log.clear();
  metric_filter_hook_invoke("id", "n", 1, 0);
  EXPECT_EQ(calls.load(), 400);  // no registration was lost
}

}  // namespace
