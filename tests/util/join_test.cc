/*
 * Checks that a join runs its completion exactly once, when its last hold is released, and that
 * jobs handed to queue threads can be gathered by one. The plain join tests build a join, add
 * holds, then compare the result of each release with a completion counter. The job tests put a
 * join pointer in each job's closure, so the queue threads do the releasing. The HTTP test goes
 * from client threads through a handler to a queue job and back to the connection's thread. It
 * shares a debug log, a queue and a thread-error counter through globals, so these must be set up
 * before its server starts.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_http.h"
#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "util/go_asynch.h"
#include "util/libmirvel_join.h"

namespace {

using namespace std::chrono_literals;

// The module resolves its streams once, so they are configured before any
// test runs.
const std::string &go_asynch_debug_log() {
  // The static local runs its initialiser on the first call only, so later callers get the same
  // path without configuring the stream again. The process id in the name keeps test processes
  // running side by side out of each other's log.
  static const std::string path = [] {
    std::string p = testing::TempDir() + "/go_asynch_" + std::to_string(getpid()) + ".debug";
    unlink(p.c_str());
    kest_log_stream_configure("debug/go_asynch", p.c_str(), true);
    mirvel_go_asynch_lib_init();
    return p;
  }();
  return path;
}
// The path is never empty, so the value is simply true; what matters is that initialising this
// global runs the set-up above before main starts the tests.
const bool g_logs_ready = !go_asynch_debug_log().empty();

// The counter is atomic because completions may run on queue threads. The order vector has no
// lock, so it is set only where all releases happen on one thread.
struct completions {
  std::atomic<int> runs{0};
  std::vector<int> *order = nullptr;
  int id = 0;
};

void count_completion(void *c) {
  auto *x = static_cast<completions *>(c);
  x->runs++;
  if (x->order) x->order->push_back(x->id);
}

// extra: holds added after creation; the releases are those holds and then
// the commit (commit_first puts the commit first). Only the last release
// must report the completion.
struct join_case {
  const char *name;
  uint32_t extra;
  bool commit_first;
};
// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const join_case &c, std::ostream *os) { *os << c.name; }


class JoinHolds : public ::testing::TestWithParam<join_case> {};

TEST_P(JoinHolds, OnlyTheLastReleaseCompletes) {
  const join_case &c = GetParam();
  completions done;
  libmirvel_join_t *j = libmirvel_join_create(nullptr, count_completion, &done);
  EXPECT_EQ(j->wait_count, 1u);
  EXPECT_EQ(j->parent, nullptr);
  if (c.extra) libmirvel_join_wait_more(j, c.extra);
  // The added holds plus the one a join is created with. With extra = 3 there are four releases:
  // commit first means a commit at i = 0 and single releases at 1 to 3, and only i = 3 may return
  // true.
  uint32_t releases = c.extra + 1;
  for (uint32_t i = 0; i < releases; i++) {
    bool last = i + 1 == releases;
    bool commit = c.commit_first ? i == 0 : last;
    bool r = commit ? libmirvel_join_commit(j) : libmirvel_join_one(j);
    EXPECT_EQ(r, last) << "release " << i;
    // The completion runs inside the last release, so the count is already 1 when that call
    // returns. From then on the test no longer touches j.
    EXPECT_EQ(done.runs.load(), last ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, JoinHolds,
                         ::testing::Values(join_case{"CommitAlone", 0, false}, join_case{"OnePiece", 1, false},
                                           join_case{"ThreePiecesCommitLast", 3, false},
                                           join_case{"ThreePiecesCommitFirst", 3, true},
                                           join_case{"ManyPieces", 1000, true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Join, NullCompletionIsFine) {
  libmirvel_join_t *j = libmirvel_join_create(nullptr, nullptr, nullptr);
  EXPECT_TRUE(libmirvel_join_commit(j));
}

TEST(Join, ChildCompletesBeforeItsParentEvenWhenTheParentCommitsFirst) {
  std::vector<int> order;
  completions parent_done, child_done;
  parent_done.order = child_done.order = &order;
  parent_done.id = 1;
  child_done.id = 2;
  libmirvel_join_t *parent = libmirvel_join_create(nullptr, count_completion, &parent_done);
  libmirvel_join_t *child = libmirvel_join_create(parent, count_completion, &child_done);
  EXPECT_EQ(child->parent, parent);
  // Creating the child took a hold on the parent: one of its own plus one for the child makes 2.
  // That hold is why the parent's early commit below returns false.
  EXPECT_EQ(parent->wait_count, 2u);
  libmirvel_join_wait_more(child, 1);
  EXPECT_FALSE(libmirvel_join_commit(parent));
  EXPECT_FALSE(libmirvel_join_commit(child));
  EXPECT_EQ(parent_done.runs.load(), 0);
  EXPECT_TRUE(libmirvel_join_one(child));  // completes child, then parent
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// Pieces released on many threads at once: exactly one completion, and in a
// tree every child's completion comes before its parent's.
TEST(Join, ManyThreadsReleaseATreeExactlyOnce) {
  for (int round = 0; round < 20; round++) {
    // The root leaves parent_runs null, which skips the order check for it; each child points at
    // the root's counter.
    struct node_done {
      std::atomic<int> runs{0};
      std::atomic<int> *parent_runs = nullptr;
      std::atomic<bool> *bad = nullptr;
    };
    std::atomic<bool> bad{false};
    // It captures nothing, so it converts to the plain function pointer that the join takes. The
    // parent's count is read before the node's own is raised: a nonzero value means the parent
    // completed too early.
    auto complete = [](void *c) {
      auto *n = static_cast<node_done *>(c);
      if (n->parent_runs && n->parent_runs->load() != 0) n->bad->store(true);
      n->runs++;
    };
    node_done root_done;
    libmirvel_join_t *root = libmirvel_join_create(nullptr, complete, &root_done);
    constexpr int kChildren = 8, kThreads = 8, kPieces = 512;
    // Sized once and never grown: the joins keep the address of each element, and its atomic
    // member can't be moved.
    std::vector<node_done> child_done(kChildren);
    std::vector<libmirvel_join_t *> children;
    for (auto &cd : child_done) {
      cd.parent_runs = &root_done.runs;
      cd.bad = &bad;
      libmirvel_join_t *c = libmirvel_join_create(root, complete, &cd);
      libmirvel_join_wait_more(c, kPieces);
      children.push_back(c);
    }
    std::atomic<int> lasts{0};
    // Each thread makes 512 / 8 * 8 = 512 releases. The index (t + i) % 8 walks the children in
    // turn, so a thread gives each child 64 and eight threads give it 512, which is kPieces. The
    // hold from creation is left for the committing thread.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        // Every thread releases its share of every child's pieces, interleaved.
        for (int i = 0; i < kPieces / kThreads * kChildren; i++)
          if (libmirvel_join_one(children[size_t((t + i) % kChildren)])) lasts++;
      });
    // The creators commit while the pieces are being released.
    threads.emplace_back([&] {
      for (auto *c : children)
        if (libmirvel_join_commit(c)) lasts++;
      // Its result is not added to lasts, since a child finishing later may be the one that
      // completes the root. That keeps the expected count at exactly kChildren.
      libmirvel_join_commit(root);  // true only if every child was already done
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(root_done.runs.load(), 1);
    for (auto &cd : child_done) EXPECT_EQ(cd.runs.load(), 1);
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(lasts.load(), kChildren);  // one last release per child
  }
}

TEST(Join, CommitNextCycleRunsOnTheNextLoopPass) {
  libmirvel_join_init();
  completions done;
  libmirvel_join_t *j = libmirvel_join_create(nullptr, count_completion, &done);
  libmirvel_join_commit_nextcycle(j);
  // The commit was only scheduled, so nothing has run yet; one pass of the loop handles the one
  // event and releases the join.
  EXPECT_EQ(done.runs.load(), 0);
  EXPECT_EQ(eventer_loop_once(1000), 1);
  EXPECT_EQ(done.runs.load(), 1);
}

TEST(Join, InitRegistersTheCommitHelperOnce) {
  libmirvel_join_init();
  eventer_func_t f = eventer_callback_for_name("libmirvel_join_commit_helper");
  ASSERT_NE(f, nullptr);
  // A later registration under the name stays: init does not run again.
  auto other = [](eventer_t, int, void *, struct timeval *) -> int { return 0; };
  // The real helper stays in f and is put back below, so that tests running later in this process
  // find it under the name.
  eventer_name_callback("libmirvel_join_commit_helper", other);
  libmirvel_join_init();
  EXPECT_EQ(eventer_callback_for_name("libmirvel_join_commit_helper"), static_cast<eventer_func_t>(other));
  eventer_name_callback("libmirvel_join_commit_helper", f);
  // The helper releases the join it is given.
  completions done;
  libmirvel_join_t *j = libmirvel_join_create(nullptr, count_completion, &done);
  EXPECT_EQ(f(nullptr, EVENTER_TIMER, j, nullptr), 0);
  EXPECT_EQ(done.runs.load(), 1);
}

// A join gathering jobs: one hold per job, released in the job's work.
struct job_piece {
  libmirvel_join_t *join;
  std::atomic<int> *worked;
};

// Called once to work and once to complete. The count is raised before the hold is released, so a
// join completion sees the work of every job. The completion step frees the closure without
// touching the join, which may have finished by then.
int piece_job(eventer_t, int mask, void *c, struct timeval *) {
  auto *p = static_cast<job_piece *>(c);
  if (mask == EVENTER_ASYNCH_WORK) {
    p->worked->fetch_add(1);
    libmirvel_join_one(p->join);
  }
  if (mask == EVENTER_ASYNCH_COMPLETE) delete p;
  return 0;
}

TEST(GoAsynch, JobsHandedOutAreGatheredByAJoin) {
  mirvel_go_asynch_lib_init();
  eventer_jobq_t *q = eventer_jobq_create("join_gather");
  std::atomic<int> worked{0};
  completions done;
  libmirvel_join_t *j = libmirvel_join_create(nullptr, count_completion, &done);
  for (int i = 0; i < 100; i++) {
    // The hold must be taken before the job is queued. A fast job could otherwise release the
    // creation hold, taking the count from 1 to 0 and completing the join early.
    libmirvel_join_wait_more(j, 1);
    EXPECT_EQ(mirvel_go_asynch(q, piece_job, new job_piece{j, &worked}), 0);
  }
  // The result is ignored because either this commit or a job still running may be the last
  // release.
  libmirvel_join_commit(j);
  ASSERT_EQ(eventer_jobq_drain(q, 10000), 0);
  EXPECT_EQ(worked.load(), 100);
  EXPECT_EQ(done.runs.load(), 1);
  // Without a queue or a callback the call reports -1. The callback is not run, so the null
  // closure is never read.
  EXPECT_EQ(mirvel_go_asynch(nullptr, piece_job, nullptr), -1);
  EXPECT_EQ(mirvel_go_asynch(q, nullptr, nullptr), -1);
  eventer_jobq_destroy(q);
}

// The HTTP hand-off: the handler detaches its connection, the job works on
// a queue thread and its completion, on the connection's loop thread, ends
// the response.
struct http_job {
  kest_http_session_ctx *ctx;
  pthread_t handler;
  std::atomic<int> *wrong_thread;
};

eventer_jobq_t *g_q;
std::atomic<int> g_wrong_thread{0};

// The work step must run off the handler's thread and the completion step on it; each mismatch is
// counted instead of asserted here. The body is added while working, but status and end wait for
// the completion, which also frees the job.
int http_job_cb(eventer_t, int mask, void *c, struct timeval *) {
  auto *j = static_cast<http_job *>(c);
  if (mask == EVENTER_ASYNCH_WORK) {
    if (pthread_equal(pthread_self(), j->handler)) j->wrong_thread->fetch_add(1);
    std::string body = "worked on " + std::string(kest_http_request_uri_str(j->ctx));
    kest_http_response_append_str(j->ctx, body.c_str());
  } else if (mask == EVENTER_ASYNCH_COMPLETE) {
    if (!pthread_equal(pthread_self(), j->handler)) j->wrong_thread->fetch_add(1);
    kest_http_response_status_set(j->ctx, 202);
    kest_http_response_end(j->ctx);
    delete j;
  }
  return 0;
}

// Records the loop thread before handing over. Nothing touches j after the call, as the completion
// deletes it.
void handoff_handler(kest_http_session_ctx *ctx, void *) {
  auto *j = new http_job{ctx, pthread_self(), &g_wrong_thread};
  mirvel_http_go_asynch(g_q, http_job_cb, j, kest_http_session_connection(ctx));
}

// curl may deliver a body in several parts, so this appends, and it returns the full byte count
// because a smaller one makes curl abort the transfer.
size_t to_string(char *p, size_t sz, size_t n, void *ud) {
  static_cast<std::string *>(ud)->append(p, sz * n);
  return sz * n;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GoAsynch, HttpHandOffCompletesOnTheConnectionsLoop) {
  const std::string &log = go_asynch_debug_log();
  // The log is shared by the whole process, so only the text after this offset is counted below.
  size_t log_before = read_file(log).size();
  g_q = eventer_jobq_create("http_handoff");
  kest_http_server_config cfg{};
  cfg.threads = 2;
  cfg.handler = handoff_handler;
  kest_http_server *s = kest_http_server_create(&cfg, nullptr);
  ASSERT_NE(s, nullptr);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        std::string path = "/p" + std::to_string(t) + "_" + std::to_string(i), body;
        std::string url = "http://127.0.0.1:" + std::to_string(kest_http_server_port(s)) + path;
        CURL *c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        // Stays 0 when the transfer fails, so a failed request can't count as good.
        long code = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_cleanup(c);
        if (code == 202 && body == "worked on " + path) good++;
      }
    });
  for (auto &t : clients) t.join();
  // Order matters: the clients are finished, then the server goes, and only then the queue its
  // handler posts to.
  kest_http_server_destroy(s);
  eventer_jobq_destroy(g_q);
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(g_wrong_thread.load(), 0);
  std::string text = read_file(log).substr(log_before);
  // Counts one matching line per request: 4 clients times 5 requests is 20. Stepping at by one
  // moves the search past the start of the last match.
  size_t n = 0;
  for (size_t at = 0; (at = text.find("Descheduling for asynch merge completion...\n", at)) != std::string::npos; at++)
    n++;
  EXPECT_EQ(n, 20u);
}

TEST(GoAsynch, HttpHandOffWithoutAConnectionJustQueues) {
  eventer_jobq_t *q = eventer_jobq_create("http_handoff_none");
  std::atomic<int> worked{0};
  completions done;
  libmirvel_join_t *j = libmirvel_join_create(nullptr, count_completion, &done);
  libmirvel_join_wait_more(j, 1);
  EXPECT_EQ(mirvel_http_go_asynch(q, piece_job, new job_piece{j, &worked}, nullptr), 0);
  ASSERT_EQ(eventer_jobq_drain(q, 10000), 0);
  EXPECT_EQ(worked.load(), 1);
  // The drained job has already given up its hold, so this commit is the last release and returns
  // true.
  EXPECT_TRUE(libmirvel_join_commit(j));
  eventer_jobq_destroy(q);
}

}  // namespace
