// The journal's reader side on real segq journals and a real job queue:
// the global reader and its takeover of the old "mirvel" checkpoint, the job
// readers, the split into sender jobs, and repair after failed reads.
#include "journal/journal_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "../segq/segq_fixture.hh"
#include "../topo/log_capture.hh"

namespace {

using segq_test::ctx_ptr;
using segq_test::read_all;
using segq_test::seq_of;
using topo_test::error_log_capture;

// Builds real journals in a scratch directory and checks the reader side step by step: opening the
// global reader, making the job readers, splitting a range of messages into sender jobs, and
// repairing damaged segments. The steps share subscribers and checkpoints on disk, which the
// helpers set and read through contexts of their own. create_readers needs an open global reader;
// the partition tests need no journal and fill in the interval by hand. A checkpoint names the
// last message consumed, and markers count from 1, so {1, 3} means three messages of segment 1 are
// done.
class journal_fixture : public segq_test::scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    j_ = static_cast<journal_t *>(calloc(1, sizeof(journal_t)));
    snprintf(j_->pathname, sizeof j_->pathname, "%s", dir_.c_str());
  }
  void TearDown() override {
    free(j_);
    scratch::TearDown();
  }
  // Segments 0..segments-1 of per messages each; the writer closes.
  void make_journal(uint32_t segments, uint64_t per) {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    for (uint32_t s = 0; s < segments; s++) {
      // Opening the writer already gives segment 0, so the step to the next one is taken from s =
      // 1 on. Message numbers run on across segments: with per = 10, segment 2 starts at 20.
      if (s) {
        ASSERT_EQ(segq_ctx_next_segment(w), 0);
      }
      append(w, s * per, per);
    }
  }
  // The subscriber has to exist before a reader can open under its name, so it is added first. The
  // result of adding it is not checked, as the open fails if it is missing.
  void set_checkpoint(const char *name, segq_id id) {
    ctx_ptr c(dir_);
    segq_ctx_add_subscriber(c, name, SEGQ_BEGIN);
    ctx_ptr r(dir_);
    ASSERT_EQ(segq_ctx_open_reader(r, name), 0);
    ASSERT_EQ(segq_ctx_read_checkpoint(r, &id), 0) << segq_ctx_err_string(r);
  }
  bool has_subscriber(const char *name) {
    ctx_ptr c(dir_);
    segq_id id;
    return segq_get_checkpoint(c, name, &id) == 0;
  }
  segq_id checkpoint(const char *name) {
    ctx_ptr c(dir_);
    segq_id id{~0u, ~0u};
    EXPECT_EQ(segq_get_checkpoint(c, name, &id), 0) << name;
    return id;
  }
  journal_t *j_ = nullptr;
};

// --- the global reader ---

using global_reader = journal_fixture;

TEST_F(global_reader, IsCreatedAtTheBeginningOrKeepsItsCheckpoint) {
  make_journal(2, 10);
  // Odd values, so that fields the call writes can be told from those it leaves.
  journal_interval_t iv{{9, 9}, {9, 9}, 77};
  // The {5, 5} passed in does not become the start: a new subscriber begins at 0:0.
  segq_ctx *g = journal_create_global_reader(dir_.c_str(), "node-a", segq_id{5, 5}, &iv, true);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(iv.start.log, 0u);
  EXPECT_EQ(iv.start.marker, 0u);
  EXPECT_EQ(iv.finish.marker, 0u);
  EXPECT_EQ(iv.count, 77) << "count is left alone";
  EXPECT_EQ(read_all(g).size(), 20u);
  // Set by hand to the third message of segment 1, behind what was just read. The reopened reader
  // goes by it: 10 + 3 messages are done, so 7 are left, from number 13.
  segq_id at{1, 3};
  ASSERT_EQ(segq_ctx_read_checkpoint(g, &at), 0);
  segq_ctx_close(g);

  g = journal_create_global_reader(dir_.c_str(), "node-a", segq_id{0, 0}, &iv, true);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(iv.start.log, 1u);
  EXPECT_EQ(iv.start.marker, 3u);
  EXPECT_EQ(iv.finish.log, 1u);
  EXPECT_EQ(iv.finish.marker, 3u);
  auto rest = read_all(g);
  ASSERT_EQ(rest.size(), 7u);
  EXPECT_EQ(seq_of(rest[0].data.data(), rest[0].data.size()), 13);
  segq_ctx_close(g);
}

TEST_F(global_reader, TakesOverTheOldMirvelCheckpoint) {
  make_journal(3, 10);
  set_checkpoint("mirvel", segq_id{1, 5});
  journal_interval_t iv{};
  error_log_capture log;
  segq_ctx *g = journal_create_global_reader(dir_.c_str(), "peer-7", segq_id{0, 0}, &iv, true);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(iv.start.log, 1u);
  EXPECT_EQ(iv.start.marker, 5u);
  EXPECT_EQ(log.text(),
            "peer-7: updated global_reader checkpoint from old mirvel checkpoint: 00000001:00000005\n");
  // The old subscriber goes once its place is copied. Left there, it would keep its checkpoint
  // where it is, and cleaning spares the segments from the lowest checkpoint on.
  EXPECT_FALSE(has_subscriber("mirvel"));
  segq_id cp = checkpoint("global_reader");
  EXPECT_EQ(cp.log, 1u);
  EXPECT_EQ(cp.marker, 5u);
  auto rest = read_all(g);
  ASSERT_EQ(rest.size(), 15u);
  EXPECT_EQ(seq_of(rest[0].data.data(), rest[0].data.size()), 15);
  segq_ctx_close(g);
}

TEST_F(global_reader, WithoutCopyStartsAtTheBeginningAndDropsMirvel) {
  make_journal(3, 10);
  set_checkpoint("mirvel", segq_id{1, 5});
  journal_interval_t iv{};
  error_log_capture log;
  // With false the old checkpoint is not copied but still removed, so the reader sees 30 messages,
  // 15 of them already behind "mirvel".
  segq_ctx *g = journal_create_global_reader(dir_.c_str(), "peer-7", segq_id{0, 0}, &iv, false);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(iv.start.log, 0u);
  EXPECT_EQ(iv.start.marker, 0u);
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(has_subscriber("mirvel"));
  EXPECT_EQ(read_all(g).size(), 30u);
  segq_ctx_close(g);
}

TEST_F(global_reader, ExistingGlobalReaderIgnoresMirvel) {
  make_journal(3, 10);
  set_checkpoint("mirvel", segq_id{2, 5});
  // 4 messages in, against 25 for "mirvel": taking the old checkpoint over would skip 21 messages.
  set_checkpoint("global_reader", segq_id{0, 4});
  journal_interval_t iv{};
  segq_ctx *g = journal_create_global_reader(dir_.c_str(), "x", segq_id{0, 0}, &iv, true);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(iv.start.marker, 4u);
  EXPECT_EQ(iv.start.log, 0u);
  EXPECT_FALSE(has_subscriber("mirvel"));
  segq_ctx_close(g);
}

using global_reader_death = journal_fixture;

TEST_F(global_reader_death, UnopenableJournalIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = dir_ + ".file";
  FILE *f = fopen(file.c_str(), "w");
  fclose(f);
  journal_interval_t iv{};
  EXPECT_DEATH(journal_create_global_reader(file.c_str(), "x", segq_id{0, 0}, &iv, true),
               "^\\[FATAL\\] Cannot open global reader, err code: not a directory: .*\\.file\n");
  EXPECT_DEATH(journal_create_global_reader(nullptr, "x", segq_id{0, 0}, &iv, true),
               "\\[FATAL\\] Cannot open global reader, err code: ");
  std::filesystem::remove(file);
}

TEST_F(global_reader_death, CheckpointThatCannotBeTakenOverIsFatalAndUndone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_journal(2, 10);
  // The last message of segment 1, so this checkpoint is valid when set; the log shows it as
  // 00000001:0000000a, in hex.
  set_checkpoint("mirvel", segq_id{1, 10});
  // The data behind the old checkpoint is gone: it lies past the end now.
  std::filesystem::resize_file(seg(1), 0);
  std::filesystem::remove(idx(1));
  journal_interval_t iv{};
  EXPECT_DEATH(journal_create_global_reader(dir_.c_str(), "x", segq_id{0, 0}, &iv, true),
               "^\\[FATAL\\] Cannot read checkpoint, err code: checkpoint 00000001:0000000a is past the last "
               "message of .*\n");
  EXPECT_FALSE(has_subscriber("global_reader"));
  EXPECT_TRUE(has_subscriber("mirvel"));
}

// --- job readers ---

using job_readers = journal_fixture;

TEST_F(job_readers, StartAnewAfterRemovingTemporarySubscribersAndCleaning) {
  make_journal(4, 10);
  set_checkpoint("keep", segq_id{2, 3});
  // The leading ~ marks a subscriber as temporary: "~old" goes like the "~jreader_" ones, while
  // "keep" stays. Those at {0, 0} would otherwise hold back the cleaning of segments 0 and 1, and
  // "~jreader_1" must not resume at {3, 9}.
  set_checkpoint("~jreader_7", segq_id{0, 0});
  set_checkpoint("~old", segq_id{0, 0});
  set_checkpoint("~jreader_1", segq_id{3, 9});
  journal_interval_t iv{};
  segq_ctx *g = journal_create_global_reader(dir_.c_str(), "x", segq_id{0, 0}, &iv, true);
  segq_id at{3, 1};
  ASSERT_EQ(segq_ctx_read_checkpoint(g, &at), 0);

  constexpr int k_slots = 3;
  job_data_t jobs[k_slots];
  // Fills the slots with junk, so a field that create_readers did not set would show.
  memset(jobs, 0x5a, sizeof jobs);
  curl_handle_data_t *h[k_slots] = {};
  auto *stats = reinterpret_cast<stats_handle_t *>(&at);
  char id_str[37];
  snprintf(id_str, sizeof id_str, "%s", "0f0e0d0c-0b0a-0908-0706-050403020100");
  create_readers(jobs, k_slots, h, g, j_, id_str, stats, 2500);

  EXPECT_TRUE(has_subscriber("keep"));
  EXPECT_TRUE(has_subscriber("global_reader"));
  EXPECT_FALSE(has_subscriber("~jreader_7"));
  EXPECT_FALSE(has_subscriber("~old"));
  // "keep" at segment 2 is the lowest: 0 and 1 were cleaned before the job
  // subscribers were made, and those start at the new beginning.
  EXPECT_FALSE(std::filesystem::exists(seg(1)));
  EXPECT_TRUE(std::filesystem::exists(seg(2)));
  for (int i = 0; i < k_slots; i++) {
    SCOPED_TRACE(i);
    // complete marks a slot with no job in progress; partition_jobs clears it when it queues one.
    EXPECT_TRUE(jobs[i].complete);
    EXPECT_EQ(jobs[i].job_id, 0u);
    EXPECT_EQ(jobs[i].interval.count, 0);
    EXPECT_EQ(jobs[i].interval.start.marker, 0u);
    EXPECT_EQ(jobs[i].interval.finish.log, 0u);
    ASSERT_NE(h[i], nullptr);
    EXPECT_EQ(std::string(h[i]->subscriber_name), "~jreader_" + std::to_string(i));
    EXPECT_STREQ(h[i]->id_str, id_str);
    EXPECT_EQ(h[i]->timeout_ms, 2500);
    EXPECT_EQ(h[i]->j, j_);
    EXPECT_EQ(h[i]->sent_stats_handle, stats);
    EXPECT_EQ(h[i]->job, nullptr);
    EXPECT_EQ(h[i]->curl, nullptr);
    EXPECT_EQ(kest_dyn_buffer_used(&h[i]->payload), 0u);
    EXPECT_EQ(kest_dyn_buffer_used(&h[i]->url), 0u);
    EXPECT_TRUE(ck_spinlock_fas_trylock(&h[i]->lock));
    segq_id cp = checkpoint(h[i]->subscriber_name);
    EXPECT_EQ(cp.log, 2u);
    EXPECT_EQ(cp.marker, 0u);
    auto all = read_all(h[i]->reader);
    // Segments 2 and 3 are left, ten messages each, so the first is number 20.
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(seq_of(all[0].data.data(), all[0].data.size()), 20);
    // Each handle owns its reader and its two buffers, so these go before the handle itself.
    segq_ctx_close(h[i]->reader);
    kest_dyn_buffer_destroy(&h[i]->payload);
    kest_dyn_buffer_destroy(&h[i]->url);
    free(h[i]);
  }
  segq_ctx_close(g);
}

TEST_F(job_readers, UnopenableJobReaderIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_journal(1, 3);
  journal_interval_t iv{};
  segq_ctx *g = journal_create_global_reader(dir_.c_str(), "x", segq_id{0, 0}, &iv, true);
  // The global reader is already open on the good path. The job readers take theirs from
  // j_->pathname, so changing it here makes the first of them fail.
  snprintf(j_->pathname, sizeof j_->pathname, "%s/missing", dir_.c_str());
  job_data_t jobs[2];
  curl_handle_data_t *h[2] = {};
  char id_str[37] = "id";
  EXPECT_DEATH(
      create_readers(jobs, 2, h, g, j_, id_str, nullptr, 10),
      "^\\[FATAL\\] Cannot open reader: ~jreader_0, err code: cannot open journal .*/missing: No such "
      "file or directory\n");
  segq_ctx_close(g);
}

// --- the split into jobs ---

struct sent_job {
  curl_handle_data_t *handle;
  job_data_t *job;
};

std::mutex g_sent_mu;
std::vector<sent_job> g_sent;

int record_sender(eventer_t, int mask, void *closure, struct timeval *) {
  // A call with any other mask is ignored, so one job is recorded once.
  if (mask == EVENTER_ASYNCH_WORK) {
    auto *h = static_cast<curl_handle_data_t *>(closure);
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.push_back({h, h->job});
  }
  return 0;
}

// Feeds partition_jobs made-up intervals and lets a real queue run record_sender in place of the
// sender, so what was queued can be compared with the slots. rr_ and job_id_ carry over from one
// run to the next, as the function updates them through pointers.
class partition : public ::testing::Test {
 protected:
  static constexpr int k_slots = 8;
  void SetUp() override {
    q_ = eventer_jobq_create("journal_test_sender");
    j_ = static_cast<journal_t *>(calloc(1, sizeof(journal_t)));
    j_->sender_jobq = q_;
    for (int i = 0; i < k_slots; i++) {
      handles_[i] = static_cast<curl_handle_data_t *>(calloc(1, sizeof(curl_handle_data_t)));
      jobs_[i] = job_data_t{{{0, 0}, {0, 0}, 0}, true, 0};
    }
    for (int i = 0; i < 32; i++) hash_[i] = uint8_t(0xa0 + i);
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.clear();
  }
  void TearDown() override {
    eventer_jobq_destroy(q_);
    for (auto *h : handles_) free(h);
    free(j_);
  }
  std::vector<sent_job> run(int32_t num_jobs, long max, journal_interval_t *iv) {
    partition_jobs(num_jobs, max, &rr_, &job_id_, hash_, handles_, iv, jobs_, j_, record_sender);
    // Waits for the queued jobs, without which g_sent could still be filling when it is copied.
    EXPECT_EQ(eventer_jobq_drain(q_, 10000), 0);
    std::lock_guard<std::mutex> g(g_sent_mu);
    auto out = g_sent;
    g_sent.clear();
    return out;
  }
  eventer_jobq_t *q_ = nullptr;
  journal_t *j_ = nullptr;
  curl_handle_data_t *handles_[k_slots];
  job_data_t jobs_[k_slots];
  uint8_t hash_[32];
  uint32_t rr_ = 0;
  uint64_t job_id_ = 0;
};

TEST_F(partition, FourJobsOfAHundredOverTwoHundredFifty) {
  const uint32_t s = 41;
  journal_interval_t iv{{7, s}, {7, 0}, 250};
  // 250 messages at 100 a job make three runs, not four. The counter is stepped first and taken
  // modulo 3, so the runs go to slots 1, 2 and 0.
  auto sent = run(4, 100, &iv);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(rr_, 3u);
  EXPECT_EQ(iv.count, 250);
  EXPECT_EQ(iv.finish.marker, s + 249);
  EXPECT_EQ(iv.finish.log, 7u);
  struct want {
    int slot;
    uint32_t start;
    int64_t count;
    uint64_t id;
  };
  // A job's start is the message before its run, as a checkpoint would be: markers 41 to 140 start
  // at 40, 141 to 240 at 140, and the last 50 at 240.
  for (const want &w : {want{1, s - 1, 100, 1}, want{2, s + 99, 100, 2}, want{0, s + 199, 50, 3}}) {
    SCOPED_TRACE(w.slot);
    const job_data_t &job = jobs_[w.slot];
    EXPECT_EQ(job.interval.start.log, 7u);
    EXPECT_EQ(job.interval.start.marker, w.start);
    EXPECT_EQ(job.interval.count, w.count);
    EXPECT_FALSE(job.complete);
    EXPECT_EQ(job.job_id, w.id);
    EXPECT_EQ(handles_[w.slot]->job, &jobs_[w.slot]);
    EXPECT_EQ(memcmp(handles_[w.slot]->live_hash, hash_, 32), 0);
  }
  EXPECT_TRUE(jobs_[3].complete) << "slots past n are not touched";
  EXPECT_EQ(handles_[3]->job, nullptr);
  // Every queued run carried its slot's handle and job.
  std::vector<int> slots;
  for (auto &x : sent) {
    slots.push_back(int(std::find(handles_, handles_ + k_slots, x.handle) - handles_));
    EXPECT_EQ(x.job, x.handle->job);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 2}));
}

TEST_F(partition, AvailableBeyondTheAllowanceIsCapped) {
  journal_interval_t iv{{0, 1}, {0, 0}, 1000};
  // Four jobs of 100 cover 400 of the 1000 messages, so the interval is cut to end at 1 + 400 - 1
  // = 400 and the other 600 are left out.
  auto sent = run(4, 100, &iv);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(iv.count, 400);
  EXPECT_EQ(iv.finish.marker, 400u);
  int64_t total = 0;
  for (int i = 0; i < 4; i++) total += jobs_[i].interval.count;
  EXPECT_EQ(total, 400);
}

// One call of partition_jobs with its counters before and after. finish is 10 + count_after - 1,
// hence 9 when nothing is queued.
struct split_case {
  const char *name;
  int32_t num_jobs;
  long max;
  int64_t count;
  uint32_t rr_before;
  uint64_t id_before;
  // Expected: jobs queued, count after, finish marker (from start marker 10),
  // the slot of the first run, the ids given, the counters after.
  size_t jobs;
  int64_t count_after;
  uint32_t finish;
  int first_slot;
  std::vector<uint64_t> ids;
  uint32_t rr_after;
  uint64_t id_after;
};

class partition_table : public partition, public ::testing::WithParamInterface<split_case> {};

TEST_P(partition_table, Splits) {
  const auto &c = GetParam();
  rr_ = c.rr_before;
  job_id_ = c.id_before;
  journal_interval_t iv{{3, 10}, {3, 0}, c.count};
  auto sent = run(c.num_jobs, c.max, &iv);
  EXPECT_EQ(sent.size(), c.jobs);
  EXPECT_EQ(iv.count, c.count_after);
  EXPECT_EQ(iv.finish.marker, c.finish);
  EXPECT_EQ(rr_, c.rr_after);
  EXPECT_EQ(job_id_, c.id_after);
  if (c.jobs == 0) return;
  // Runs in journal order: the first run starts just before marker 10.
  int first = -1;
  std::vector<uint64_t> ids;
  std::vector<std::pair<uint32_t, uint64_t>> by_start;
  // n runs fill slots 0 to n - 1 in rotated order, so sorting by start marker brings back journal
  // order and lets the ids be checked as a sequence.
  for (size_t i = 0; i < c.jobs; i++) by_start.push_back({jobs_[i].interval.start.marker, jobs_[i].job_id});
  for (size_t i = 0; i < c.jobs; i++)
    if (jobs_[i].interval.start.marker == 9) first = int(i);
  std::sort(by_start.begin(), by_start.end());
  for (auto &[m, id] : by_start) ids.push_back(id);
  EXPECT_EQ(first, c.first_slot);
  EXPECT_EQ(ids, c.ids);
}

// Job id 0 is skipped, at the start and after UINT64_MAX. In round_robin_wraps the counter passes
// UINT32_MAX, itself a multiple of 3; taking the counter modulo 3 for each run would give slots 0,
// 0 and 1, so the three ids expected need slots counted on from the first. With no slots or a
// bundle size of 0 the allowance is 0, and both counters stay put.
INSTANTIATE_TEST_SUITE_P(
    journal, partition_table,
    ::testing::Values(
        split_case{"nothing_available", 4, 100, 0, 5, 9, 0, 0, 9, -1, {}, 5, 9},
        split_case{"first_job_id_is_one", 2, 10, 15, 0, 0, 2, 15, 24, 1, {1, 2}, 2, 3},
        split_case{
            "job_ids_skip_zero_on_wrap", 3, 10, 30, 0, UINT64_MAX, 3, 30, 39, 1, {UINT64_MAX, 1, 2}, 3, 3},
        split_case{"round_robin_wraps", 3, 10, 30, UINT32_MAX - 1, 5, 3, 30, 39, 0, {5, 6, 7}, 1, 8},
        split_case{"exact_multiple", 8, 5, 40, 0, 1, 8, 40, 49, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 9},
        split_case{"one_short_run", 4, 100, 1, 0, 1, 1, 1, 10, 0, {1}, 1, 2},
        split_case{"no_slots", 0, 100, 50, 0, 1, 0, 0, 9, -1, {}, 0, 1},
        split_case{"zero_bundle", 4, 0, 50, 0, 1, 0, 0, 9, -1, {}, 0, 1}),
    [](const auto &i) { return std::string(i.param.name); });

// --- repair ---

using repair = journal_fixture;

TEST_F(repair, OtherErrorsAreLeftAlone) {
  make_journal(1, 5);
  const auto before = bytes_of(seg(0));
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "nobody"), -1);
  ASSERT_EQ(segq_ctx_err(r), SEGQ_ERR_INVALID_SUBSCRIBER);
  ctx_ptr r2(dir_ + "/missing");
  ASSERT_EQ(segq_ctx_open_reader(r2, "x"), -1);
  ASSERT_EQ(segq_ctx_err(r2), SEGQ_ERR_FILE_OPEN);
  // An unknown subscriber and a journal that is not there: neither is damage, so repair returns -1
  // and leaves the files as they were.
  for (segq_ctx *c : {r.c, r2.c}) {
    error_log_capture log;
    segq_id at{0, 1};
    EXPECT_EQ(libmirvel_repair_segq("node-1", "journal_sender", c, &at), -1);
    EXPECT_EQ(log.text(), std::string("journal_sender: (node-1) segq_ctx error code='") +
                              segq_ctx_err_string(c) +
                              "'\njournal_sender: (node-1) segq repair not performed. segq error is neither "
                              "SEGQ_ERR_FILE_CORRUPT nor SEGQ_ERR_IDX_CORRUPT\n");
  }
  EXPECT_EQ(bytes_of(seg(0)), before);
  EXPECT_TRUE(std::filesystem::exists(idx(0)));
}

TEST_F(repair, CorruptIndexAtSegment1f) {
  // Segments 0..0x1f; 0x20 does not exist yet, so its repair fails.
  make_journal(0x20, 2);
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);  // 0x20 exists now, empty, being written
  }
  std::filesystem::remove(seg(0x20));
  std::filesystem::remove(idx(0x20));
  ASSERT_TRUE(std::filesystem::exists(idx(0x1f)));
  flip(idx(0x1f), 10);
  // The last message of segment 0x1e, so the very first read moves on to 0x1f and meets its
  // damaged index.
  set_checkpoint("r", segq_id{0x1e, 2});
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "r"), 0);
  segq_id id;
  const void *d;
  size_t n;
  ASSERT_EQ(segq_ctx_read_message(r, &id, &d, &n), -1);
  ASSERT_EQ(segq_ctx_err(r), SEGQ_ERR_IDX_CORRUPT);
  ASSERT_EQ(id.log, 0x1fu);
  error_log_capture log;
  // Repair starts at the segment named by id and goes on to the next. It returns 0 although 0x20
  // fails, and removes no data from 0x1f, where just the index was bad.
  EXPECT_EQ(libmirvel_repair_segq("n", "f", r, &id), 0);
  EXPECT_FALSE(std::filesystem::exists(idx(0x1f)));
  EXPECT_FALSE(std::filesystem::exists(idx(0x20)));
  EXPECT_EQ(log.text(), "f: (n) segq_ctx error code='index " + idx(0x1f) +
                            " fails its check'\n"
                            "f: (n) repaired segq datafile for path='" +
                            dir_ +
                            "', log='31' - 0 damaged segments removed\n"
                            "f: (n) failed to repair segq datafile for path='" +
                            dir_ +
                            "' log='32'\n"
                            "f: (n) done repairing segq\n");
  // The same reader goes on without being reopened, from message 31 * 2 = 62.
  auto rest = read_all(r);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(seq_of(rest[0].data.data(), rest[0].data.size()), 0x1f * 2);
}

TEST_F(repair, FlippedByteInADataFile) {
  make_journal(3, 10);
  // Hits the fourth message of segment 1, so three are read before the error.
  flip(seg(1), record_offset(10, 4) + 30);
  set_checkpoint("r", segq_id{0, 10});
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "r"), 0);
  int rc = 0;
  auto first = read_all(r, &rc);
  ASSERT_EQ(rc, -1);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(segq_ctx_err(r), SEGQ_ERR_FILE_CORRUPT);
  // The last good message is in segment 1 too, so its id names the segment to repair.
  segq_id at = first.back().id;
  error_log_capture log;
  EXPECT_EQ(libmirvel_repair_segq("n", "f", r, &at), 0);
  EXPECT_NE(log.text().find("repaired segq datafile for path='" + dir_ +
                            "', log='1' - 1 damaged segments removed\n"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("log='2' - 0 damaged segments removed\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(idx(1)));
  EXPECT_FALSE(std::filesystem::exists(idx(2)));
  // A reader opened afterwards reads everything else without an error.
  ctx_ptr r2(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r2, "r"), 0);
  auto all = read_all(r2, &rc);
  EXPECT_EQ(rc, 1) << segq_ctx_err_string(r2);
  // The checkpoint still stands at the end of segment 0: 20 messages follow it, less the damaged
  // one.
  EXPECT_EQ(all.size(), 19u);
}

}  // namespace
