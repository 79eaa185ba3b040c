// segq operations on real files: writing and reading across segments,
// subscribers and checkpoints, cleaning, damaged records and indexes,
// repair, and what a writer finds after a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <thread>

#include "segq_fixture.hh"

namespace segq_test {
namespace {

using journal = scratch;

// Two next_segment calls in a row leave segment 1 empty. The loop then fills segments 2 to 6 with
// a hundred messages apiece and ends by opening segment 7, so 3 + 500 = 503 messages are expected.
TEST_F(journal, MessagesComeBackInOrderAcrossSegments) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0) << segq_ctx_err_string(w);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0) << segq_ctx_err_string(w);
  // Empty, large and ordinary messages; several segments, one of them empty.
  std::vector<std::string> sent = {"", std::string(1 << 20, 'x'), "one"};
  for (auto &m : sent) ASSERT_EQ(segq_ctx_write(w, m.data(), m.size()), 0);
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  for (int s = 0; s < 5; s++) {
    for (int i = 0; i < 100; i++) {
      sent.push_back(message(sent.size()));
      ASSERT_EQ(segq_ctx_write(w, sent.back().data(), sent.back().size()), 0);
    }
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  ASSERT_EQ(segq_ctx_sync(w), 0);

  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0) << segq_ctx_err_string(r);
  int rc = 0;
  auto all = read_all(r, &rc);
  EXPECT_EQ(rc, 1);
  // ASSERT rather than EXPECT: the loop and the id checks below index all[] by what was sent and
  // would run past its end if messages were lost.
  ASSERT_EQ(all.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(all[i].data, sent[i]) << i;
  // Segment 0 holds three messages, 1 none, 2.. a hundred each from marker 1.
  EXPECT_EQ(all[0].id.log, 0u);
  EXPECT_EQ(all[0].id.marker, 1u);
  EXPECT_EQ(all[2].id.marker, 3u);
  EXPECT_EQ(all[3].id.log, 2u);
  EXPECT_EQ(all[3].id.marker, 1u);
  EXPECT_EQ(all.back().id.log, 6u);
  EXPECT_EQ(all.back().id.marker, 100u);
  // A completed segment has its index.
  EXPECT_TRUE(std::filesystem::exists(idx(2)));
}

TEST_F(journal, ReaderFollowsTheWriter) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  segq_id id;
  const void *d;
  size_t n;
  // A return of 1 means no message for now and is not final: this same context must deliver
  // messages once the writer has added some, without being reopened.
  EXPECT_EQ(segq_ctx_read_message(r, &id, &d, &n), 1);
  append(w, 0, 3);
  EXPECT_EQ(read_all(r).size(), 3u);
  EXPECT_EQ(segq_ctx_read_message(r, &id, &d, &n), 1);
  append(w, 3, 2);
  // Splits the second batch: sequence numbers 3 and 4 are markers 4 and 5 of segment 0, while 5
  // and 6 are markers 1 and 2 of segment 1. The reader must take the two late messages before it
  // moves on.
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  append(w, 5, 2);
  auto more = read_all(r);
  ASSERT_EQ(more.size(), 4u);
  for (size_t i = 0; i < more.size(); i++)
    EXPECT_EQ(seq_of(more[i].data.data(), more[i].data.size()), int64_t(3 + i));
  EXPECT_EQ(more[2].id.log, 1u);
}

TEST_F(journal, CheckpointIsMovedOnlyByReadCheckpoint) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 10);
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  append(w, 10, 10);

  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  auto first = read_all(r);
  ASSERT_EQ(first.size(), 20u);
  segq_id cp;
  // Reading twenty messages moved the reader's own position but not the stored checkpoint, which
  // is still {0, 0}. A reader that stops without checkpointing gets its messages again.
  ASSERT_EQ(segq_get_checkpoint(r, "a", &cp), 0);
  EXPECT_EQ(cp.log, 0u);
  EXPECT_EQ(cp.marker, 0u);

  // Back to message 7 of segment 0: the next message is the 8th.
  segq_id at{0, 7};
  // Stores the checkpoint and also moves this reader, here backwards. Markers 8 to 10 of segment 0
  // and ten messages of segment 1 follow, hence 13. Markers start at 1 and sequence numbers at 0,
  // so marker 8 carries 7.
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &at), 0) << segq_ctx_err_string(r);
  ASSERT_EQ(segq_get_checkpoint(w, "a", &cp), 0);
  EXPECT_EQ(cp.marker, 7u);
  auto again = read_all(r);
  ASSERT_EQ(again.size(), 13u);
  EXPECT_EQ(seq_of(again[0].data.data(), again[0].data.size()), 7);

  // A new reader of the same subscriber starts after the checkpoint too.
  segq_id mid{1, 4};
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &mid), 0);
  // Segment 1 begins with sequence number 10, so the message after marker 4 carries 14, and six of
  // the ten are left.
  ctx_ptr r2(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r2, "a"), 0);
  auto rest = read_all(r2);
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(seq_of(rest[0].data.data(), rest[0].data.size()), 14);

  // The end of the journal is a valid checkpoint; beyond it is not.
  segq_id last{1, 10}, past{1, 11}, far{2, 0};
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &last), 0);
  // Segment 1 ends at marker 10 and there is no segment 2, so both positions are refused. The
  // failed calls leave the stored marker at 10, as the last check shows.
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &past), -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_PAST_END);
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &far), -1);
  ASSERT_EQ(segq_get_checkpoint(w, "a", &cp), 0);
  EXPECT_EQ(cp.marker, 10u);
}

TEST_F(journal, CheckpointAheadOfTheReaderFollowsTheGrowingSegment) {
  // Job readers checkpoint ahead of what they have read; the end of the
  // segment being written moves between those calls.
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 10);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  segq_id five{0, 5}, eleven{0, 11}, fifteen{0, 15};
  // The reader has read nothing yet, so the position comes from the caller alone and has to be
  // compared with the file: 5 is among the ten messages, 11 is not.
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &five), 0);
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &eleven), -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_PAST_END);
  append(w, 10, 5);
  // Markers now reach 15. Had the reader kept the end it found during the refused call, 11 would
  // still be turned down.
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &eleven), 0);
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &fifteen), 0);
  // A repair replaces the file: what was learnt about the old one is not used.
  ASSERT_EQ(segq_repair_datafile(w, 0), 0);
  // Damages the payload of the last message, so the repair drops it and the segment ends at marker
  // 14. The reader accepted {0, 15} a moment ago and must now refuse it.
  flip(seg(0), record_offset(0, 15) + 25);
  ASSERT_EQ(segq_repair_datafile(w, 0), 1);
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &five), 0);
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &fifteen), -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_PAST_END);
}

TEST_F(journal, SubscribersAreIndependent) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "fast", SEGQ_BEGIN), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "slow", SEGQ_BEGIN), 0);
  append(w, 0, 50);
  ctx_ptr fast(dir_), slow(dir_);
  ASSERT_EQ(segq_ctx_open_reader(fast, "fast"), 0);
  ASSERT_EQ(segq_ctx_open_reader(slow, "slow"), 0);
  auto f = read_all(fast);
  ASSERT_EQ(f.size(), 50u);
  ASSERT_EQ(segq_ctx_read_checkpoint(fast, &f.back().id), 0);
  segq_id id;
  const void *d;
  size_t n;
  ASSERT_EQ(segq_ctx_read_message(slow, &id, &d, &n), 0);
  ASSERT_EQ(segq_ctx_read_checkpoint(slow, &id), 0);
  segq_id a, b;
  ASSERT_EQ(segq_get_checkpoint(w, "fast", &a), 0);
  ASSERT_EQ(segq_get_checkpoint(w, "slow", &b), 0);
  EXPECT_EQ(a.marker, 50u);
  EXPECT_EQ(b.marker, 1u);
  EXPECT_EQ(read_all(slow).size(), 49u);
}

TEST_F(journal, SubscriberOperations) {
  ctx_ptr c(dir_);
  // No journal yet.
  EXPECT_EQ(segq_ctx_add_subscriber(c, "a", SEGQ_BEGIN), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_FILE_OPEN);
  EXPECT_EQ(segq_ctx_open_reader(c, "a"), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_FILE_OPEN);

  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  // On an unopened context too.
  ASSERT_EQ(segq_ctx_add_subscriber(c, "zeta", SEGQ_BEGIN), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(c, "~jreader_0", SEGQ_BEGIN), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(c, "alpha", SEGQ_BEGIN), 0);
  EXPECT_EQ(segq_ctx_add_subscriber(c, "alpha", SEGQ_BEGIN), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_SUBSCRIBER_EXISTS);
  char **names = nullptr;
  // Returns the number of names, sorted by byte value and not by order of adding: '~' (0x7e) comes
  // after 'z' (0x7a). The array goes back through the dispose call.
  ASSERT_EQ(segq_ctx_list_subscribers(c, &names), 3);
  EXPECT_STREQ(names[0], "alpha");
  EXPECT_STREQ(names[1], "zeta");
  EXPECT_STREQ(names[2], "~jreader_0");
  segq_ctx_list_subscribers_dispose(c, names);

  EXPECT_EQ(segq_ctx_remove_subscriber(c, "zeta"), 0);
  EXPECT_EQ(segq_ctx_remove_subscriber(c, "zeta"), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_INVALID_SUBSCRIBER);
  segq_id id;
  EXPECT_EQ(segq_get_checkpoint(c, "zeta", &id), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_INVALID_SUBSCRIBER);
  ctx_ptr r(dir_);
  EXPECT_EQ(segq_ctx_open_reader(r, "zeta"), -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_INVALID_SUBSCRIBER);
  EXPECT_EQ(segq_ctx_add_subscriber(c, "b", 7), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_INVALID_ARG);

  // Names that could leave the directory or clash with our files.
  for (const char *bad : {"", ".hidden", "a/b", "..", "sp ace", "tab\t", "x\xff"}) {
    EXPECT_EQ(segq_ctx_add_subscriber(c, bad, SEGQ_BEGIN), -1) << bad;
    EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_INVALID_ARG) << bad;
  }
  // Pins the length limit from both sides: 128 characters are accepted, 129 are not. A null name
  // gives an error return as well.
  EXPECT_EQ(segq_ctx_add_subscriber(c, std::string(129, 'n').c_str(), SEGQ_BEGIN), -1);
  EXPECT_EQ(segq_ctx_add_subscriber(c, std::string(128, 'n').c_str(), SEGQ_BEGIN), 0);
  EXPECT_EQ(segq_ctx_add_subscriber(c, nullptr, SEGQ_BEGIN), -1);
}

TEST_F(journal, NewSubscriberStartsAtTheLowestSegmentOrTheEnd) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "old", SEGQ_BEGIN), 0);
  for (int s = 0; s < 4; s++) {
    append(w, uint64_t(s) * 10, 10);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  append(w, 40, 3);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "old"), 0);
  segq_id at{2, 5};
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &at), 0);
  // Segment 2 is still needed for markers 6 to 10, so just 0 and 1 go. The new subscribers are
  // added after this because the test is about where SEGQ_BEGIN lands once segment 0 is gone.
  EXPECT_EQ(segq_clean(dir_.c_str()), 2);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "begin", SEGQ_BEGIN), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "end", SEGQ_END), 0);
  segq_id b, e;
  // "begin" stands before the first message of the lowest segment left, "end" on the last message
  // written. From "begin" there are 10 + 10 + 3 = 23 messages, the first with sequence number 20.
  ASSERT_EQ(segq_get_checkpoint(w, "begin", &b), 0);
  ASSERT_EQ(segq_get_checkpoint(w, "end", &e), 0);
  EXPECT_EQ(b.log, 2u);
  EXPECT_EQ(b.marker, 0u);
  EXPECT_EQ(e.log, 4u);
  EXPECT_EQ(e.marker, 3u);
  ctx_ptr rb(dir_);
  ASSERT_EQ(segq_ctx_open_reader(rb, "begin"), 0);
  auto all = read_all(rb);
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(seq_of(all[0].data.data(), all[0].data.size()), 20);
}

TEST_F(journal, CleanKeepsWhatSomeSubscriberNeeds) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  for (int s = 0; s < 6; s++) {
    append(w, uint64_t(s) * 5, 5);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  // Segments 0..6; 6 is empty and being written.
  EXPECT_EQ(segq_clean(dir_.c_str()), 0) << "no subscribers: nothing goes";
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "b", SEGQ_BEGIN), 0);
  ctx_ptr ra(dir_), rb(dir_);
  ASSERT_EQ(segq_ctx_open_reader(ra, "a"), 0);
  ASSERT_EQ(segq_ctx_open_reader(rb, "b"), 0);
  segq_id a{3, 2}, b{5, 5};
  ASSERT_EQ(segq_ctx_read_checkpoint(ra, &a), 0);
  ASSERT_EQ(segq_ctx_read_checkpoint(rb, &b), 0);
  // The lower checkpoint decides: a is in segment 3, so 0, 1 and 2 go with their indexes. The
  // result counts segments, not files. What a has left is intact: 3 + 5 + 5 = 13 messages.
  EXPECT_EQ(segq_clean(dir_.c_str()), 3);
  for (uint32_t l = 0; l < 3; l++) {
    EXPECT_FALSE(std::filesystem::exists(seg(l))) << l;
    EXPECT_FALSE(std::filesystem::exists(idx(l))) << l;
  }
  EXPECT_TRUE(std::filesystem::exists(seg(3)));
  EXPECT_EQ(read_all(ra).size(), 13u);

  // Everyone past everything: the highest segment still stays.
  segq_id end{6, 0};
  ASSERT_EQ(segq_ctx_read_checkpoint(ra, &end), 0);
  ASSERT_EQ(segq_ctx_read_checkpoint(rb, &end), 0);
  EXPECT_EQ(segq_clean(dir_.c_str()), 3);
  EXPECT_TRUE(std::filesystem::exists(seg(6)));

  // Temporary files of dead processes go; a live process's stay.
  const std::string dead = path(".tmp.999999999.3"), live = path(".tmp." + std::to_string(getpid()) + ".3");
  fclose(fopen(dead.c_str(), "w"));
  fclose(fopen(live.c_str(), "w"));
  EXPECT_EQ(segq_clean(dir_.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));

  // A checkpoint that cannot be read stops the clean.
  append(w, 100, 1);
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  segq_id seven{7, 0};
  ASSERT_EQ(segq_ctx_read_checkpoint(ra, &seven), 0);
  ASSERT_EQ(segq_ctx_read_checkpoint(rb, &seven), 0);
  flip(path("b.cp"), 9);
  EXPECT_EQ(segq_clean(dir_.c_str()), -1);
  EXPECT_TRUE(std::filesystem::exists(seg(6)));
  segq_id id;
  EXPECT_EQ(segq_get_checkpoint(w, "b", &id), -1);
  EXPECT_EQ(segq_ctx_err(w), SEGQ_ERR_CHECKPOINT_CORRUPT);
  EXPECT_EQ(segq_clean("/nonexistent/journal"), -1);
}

struct damage_case {
  const char *name;
  uint64_t delta;  // from the start of the record
  bool sealed;     // in a completed segment, or in the one being written
};

class damaged_record : public scratch, public ::testing::WithParamInterface<damage_case> {};

// One changed byte fails that message's read only: the reader gets
// SEGQ_ERR_FILE_CORRUPT once, then every other message.
TEST_P(damaged_record, FailsOnlyThatMessage) {
  const auto &p = GetParam();
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    append(w, 0, 20);
    // Sealed cases add sequence numbers 20 to 24 in segment 1, which shows that the reader gets
    // out of the damaged segment. In the others the damage is in the last segment and must not be
    // taken for the end of the data.
    if (p.sealed) {
      ASSERT_EQ(segq_ctx_next_segment(w), 0);
      append(w, 20, 5);
    }
  }
  // Makes the result rest on the records themselves. remove() returns false for a file that does
  // not exist, so the line also works for cases without an index.
  std::filesystem::remove(idx(0));
  // Marker 8 carries sequence number 7. Twelve intact records follow in this segment, so a reader
  // that lost its place over a wrong length would come up short.
  flip(seg(0), record_offset(0, 8) + p.delta);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  std::vector<int64_t> seqs;
  int errors = 0;
  for (;;) {
    segq_id id;
    const void *d;
    size_t n;
    int rc = segq_ctx_read_message(r, &id, &d, &n);
    if (rc == 1) break;
    if (rc < 0) {
      EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_FILE_CORRUPT) << segq_ctx_err_string(r);
      // The id is filled in on failure too, and names the lost message even where the length or
      // marker field itself is damaged.
      EXPECT_EQ(id.log, 0u);
      EXPECT_EQ(id.marker, 8u);
      // Ends the test if the reader stays on the damaged record; without a bound the loop would go
      // on for as long as the error is repeated.
      ASSERT_LT(++errors, 3);
      continue;
    }
    seqs.push_back(seq_of(d, n));
  }
  EXPECT_EQ(errors, 1);
  std::vector<int64_t> want;
  for (int64_t s = 0; s < (p.sealed ? 25 : 20); s++)
    if (s != 7) want.push_back(s);
  EXPECT_EQ(seqs, want);
}

INSTANTIATE_TEST_SUITE_P(segq, damaged_record,
                         ::testing::Values(damage_case{"length", 1, true}, damage_case{"marker", 4, true},
                                           damage_case{"payload_sum", 9, true},
                                           damage_case{"header_check", 17, true},
                                           damage_case{"payload", 25, true},
                                           damage_case{"length_active", 1, false},
                                           damage_case{"payload_active", 25, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(journal, CorruptIndexIsReportedBeforeTheSegmentIsRead) {
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    append(w, 0, 10);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
    append(w, 10, 10);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(idx(1)));
  // Byte 30 lies in the first entry, behind the 24-byte index header. Segment 0 and its index are
  // untouched and must be read in full first.
  flip(idx(1), 30);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  int rc = 0;
  auto before = read_all(r, &rc);
  EXPECT_EQ(before.size(), 10u);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_IDX_CORRUPT);
  segq_id id;
  const void *d;
  size_t n;
  // Asking again gives an error for the same segment: the reader waits in front of it and does not
  // skip it. That is why it can carry on below, without being reopened, once the bad index is
  // gone.
  ASSERT_EQ(segq_ctx_read_message(r, &id, &d, &n), -1);
  EXPECT_EQ(id.log, 1u);
  // Without the index the segment is read by scanning, and a reader that
  // must seek rebuilds the index.
  std::filesystem::remove(idx(1));
  EXPECT_EQ(read_all(r).size(), 10u);
  segq_id at{1, 4};
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &at), 0);
  auto rest = read_all(r);
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(seq_of(rest[0].data.data(), rest[0].data.size()), 14);
  EXPECT_TRUE(std::filesystem::exists(idx(1)));
}

// A reader starting at a segment's first message checks the index's sum
// piece by piece; damage anywhere in a large index must still be caught, and
// an intact one must let every message through.
struct index_damage {
  const char *name;
  int64_t flip_at;  // byte to change; negative counts from the end
  int64_t resize;   // bytes added (or, negative, cut) at the end instead
  bool corrupt;
};

class large_index : public scratch, public ::testing::WithParamInterface<index_damage> {};

TEST_P(large_index, CheckedBeforeTheFirstMessage) {
  const auto &p = GetParam();
  constexpr uint64_t k_count = 9000;  // about 141 KiB of index
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    for (uint64_t s = 0; s < k_count; s++) {
      std::string m = message(s, 12);
      ASSERT_EQ(segq_ctx_write(w, m.data(), m.size()), 0);
    }
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  const std::string ix = idx(0);
  // The offsets in the cases rely on this layout: 24 bytes of header, 16 per message and 8 for the
  // sum, 144032 in total. Byte -9 is therefore the last byte of the last entry, and byte -1 the
  // last of the sum.
  ASSERT_EQ(std::filesystem::file_size(ix), 24 + 16 * k_count + 8);
  if (p.resize != 0) {
    // Growing the file appends zero bytes, so 16 more have the size of one further entry and move
    // the place of the final sum. One byte less gives a size that no number of entries can
    // produce.
    std::filesystem::resize_file(ix, uint64_t(int64_t(std::filesystem::file_size(ix)) + p.resize));
  } else if (p.corrupt) {
    flip(ix, uint64_t(p.flip_at >= 0 ? p.flip_at : int64_t(std::filesystem::file_size(ix)) + p.flip_at));
  }
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  int rc = 0;
  auto got = read_all(r, &rc);
  if (p.corrupt) {
    // Not one message may come out before the damage is found, even if it lies near the end of the
    // index.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_IDX_CORRUPT) << segq_ctx_err_string(r);
  } else {
    ASSERT_EQ(got.size(), k_count);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(seq_of(got.back().data.data(), got.back().data.size()), int64_t(k_count - 1));
  }
}

// Byte 140000 falls in entry 8748, counting from 0, since (140000 - 24) / 16 = 8748.5. It catches
// a check that stops after the first piece.
INSTANTIATE_TEST_SUITE_P(segq, large_index,
                         ::testing::Values(index_damage{"intact", 0, 0, false},
                                           index_damage{"entry_count", 12, 0, true},
                                           index_damage{"first_entry", 24, 0, true},
                                           index_damage{"entry_past_first_piece", 140000, 0, true},
                                           index_damage{"last_entry", -9, 0, true},
                                           index_damage{"sum", -1, 0, true},
                                           index_damage{"one_byte_short", 0, -1, true},
                                           index_damage{"extra_entry", 0, 16, true}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(journal, StaleIndexIsNotTrusted) {
  // An index whose checksum holds but whose offsets no longer match the data
  // (the data file was replaced) must not make a reader skip or repeat.
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    append(w, 0, 10);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  // Saved now because the repair removes the index. Put back unchanged, it still has a matching
  // sum.
  auto old_idx = bytes_of(idx(0));
  flip(seg(0), record_offset(0, 2) + 25);
  ctx_ptr rp(dir_);
  ASSERT_EQ(segq_repair_datafile(rp, 0), 1);
  FILE *f = fopen(idx(0).c_str(), "wb");
  fwrite(old_idx.data(), 1, old_idx.size(), f);
  fclose(f);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  segq_id at{0, 5};
  // The target lies behind the dropped record, where the old offsets no longer fit. The next
  // message must be marker 6 with sequence number 5; following the stale entry would miss it.
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &at), 0);
  auto rest = read_all(r);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0].id.marker, 6u);
  EXPECT_EQ(seq_of(rest[0].data.data(), rest[0].data.size()), 5);
}

TEST_F(journal, RepairDropsDamagedRecordsAndKeepsMarkers) {
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    append(w, 0, 30);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
    append(w, 30, 5);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  flip(seg(0), record_offset(0, 3) + 30);
  flip(seg(0), record_offset(0, 11) + 2);
  flip(seg(0), record_offset(0, 12) + 2);  // two neighbours: one damaged piece
  ctx_ptr c(dir_);
  // Counts damaged pieces, not messages: marker 3 is one, 11 and 12 together are the other, so
  // three messages are lost and 30 - 3 = 27 remain.
  EXPECT_EQ(segq_repair_datafile(c, 0), 2);
  EXPECT_FALSE(std::filesystem::exists(idx(0)));
  EXPECT_EQ(segq_repair_datafile(c, 0), 0) << "already whole";
  EXPECT_EQ(segq_repair_datafile(c, 1), 0);
  EXPECT_EQ(segq_repair_datafile(c, 9), -1);
  EXPECT_EQ(segq_ctx_err(c), SEGQ_ERR_FILE_OPEN);
  int idx_state = -1;
  int bad = 0;
  EXPECT_EQ(segq_verify_segment(
                c, 0, [](uint64_t, uint32_t, int, void *a) { ++*static_cast<int *>(a); }, &bad, &idx_state),
            27);
  EXPECT_EQ(bad, 0);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  int rc = 0;
  auto all = read_all(r, &rc);
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(all.size(), 32u);
  // Survivors keep their markers: 3, 11 and 12 are gaps now.
  EXPECT_EQ(all[2].id.marker, 4u);
  EXPECT_EQ(seq_of(all[2].data.data(), all[2].data.size()), 3);
  // Nine survivors come before it, markers 1, 2 and 4 to 10. Renumbering them would make stored
  // checkpoints point at other messages.
  EXPECT_EQ(all[9].id.marker, 13u);
}

TEST_F(journal, RepairOfTheSegmentBeingWritten) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 10);
  flip(seg(0), record_offset(0, 4) + 30);
  // Another context may not replace the file under the writer.
  ctx_ptr other(dir_);
  // A repair puts a new file in place of the old one. Done behind the writer's back, it would
  // leave the writer appending to a file that readers no longer open, so the writer's lock keeps
  // other contexts out.
  EXPECT_EQ(segq_repair_datafile(other, 0), -1);
  EXPECT_EQ(segq_ctx_err(other), SEGQ_ERR_LOCKED);
  // The writer itself may, and goes on appending to the repaired file.
  EXPECT_EQ(segq_repair_datafile(w, 0), 1);
  // Numbering goes on as if nothing had been dropped: these are markers 11 to 15. The reader finds
  // 9 + 5 = 14 messages.
  append(w, 10, 5);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  auto all = read_all(r);
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all.back().id.marker, 15u);
  EXPECT_EQ(seq_of(all.back().data.data(), all.back().data.size()), 14);
}

TEST_F(journal, TornTailIsEndForReadersAndCutByTheNextWriter) {
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    append(w, 0, 10);
  }
  std::filesystem::remove(idx(0));
  const uint64_t whole = std::filesystem::file_size(seg(0));
  // Half of an eleventh record, as a crash in the middle of a write leaves it.
  std::string m = message(10);
  std::string rec(20 + m.size(), 'z');
  FILE *f = fopen(seg(0).c_str(), "ab");
  fwrite(rec.data(), 1, rec.size() / 2, f);
  fclose(f);
  {
    ctx_ptr r(dir_);
    ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
    int rc = 0;
    // An incomplete last record counts as the end (1), not as corruption. Verification does tell
    // them apart: the callback adds up its third argument, which is set for a torn tail.
    EXPECT_EQ(read_all(r, &rc).size(), 10u);
    EXPECT_EQ(rc, 1);
    int torn = 0;
    EXPECT_EQ(
        segq_verify_segment(
            r, 0, [](uint64_t, uint32_t, int t, void *a) { *static_cast<int *>(a) += t; }, &torn, nullptr),
        10);
    EXPECT_EQ(torn, 1);
  }
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  // Opening for writing cuts the file back to its last whole record. Otherwise new records would
  // come after the leftover bytes, and a reader would have to get past those first.
  EXPECT_EQ(std::filesystem::file_size(seg(0)), whole);
  append(w, 10, 2);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  auto all = read_all(r);
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[10].id.marker, 11u);
  EXPECT_EQ(seq_of(all[11].data.data(), all[11].data.size()), 11);
}

TEST_F(journal, WriterStartsAboveCheckpointsThatOutranTheData) {
  // A checkpoint can name messages that a power loss took. New messages
  // must get markers above it, or that subscriber would skip them.
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    append(w, 0, 10);
    ctx_ptr r(dir_);
    ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
    segq_id at{0, 10};
    ASSERT_EQ(segq_ctx_read_checkpoint(r, &at), 0);
  }
  std::filesystem::remove(idx(0));
  // Leaves markers 1 to 6 and cuts exactly where record 7 starts, so no torn tail hints at the
  // loss. Judged by the data alone, the next markers would be 7 to 9, all covered by the
  // checkpoint at 10.
  std::filesystem::resize_file(seg(0), record_offset(0, 7));
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  append(w, 100, 3);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  auto all = read_all(r);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id.marker, 11u);
  EXPECT_EQ(seq_of(all[0].data.data(), all[0].data.size()), 100);
}

TEST_F(journal, ForeignFilesUnderSegmentNamesGiveErrors) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 3);
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  // Gives up the writer role, so that opening the writer again further down fails because of the
  // foreign files and not because this context is a writer already.
  w.reset(dir_);
  // Segment 1 is a FIFO, segment 2 a directory: errors, never a hang.
  std::filesystem::remove(seg(1));
  std::filesystem::remove(idx(1));
  // Opening a FIFO for reading normally blocks until another process or thread opens it for
  // writing; that is the hang meant above.
  ASSERT_EQ(mkfifo(seg(1).c_str(), 0644), 0);
  std::filesystem::create_directory(seg(2));
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  int rc = 0;
  EXPECT_EQ(read_all(r, &rc).size(), 3u);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_FILE_READ) << segq_ctx_err_string(r);
  EXPECT_EQ(segq_ctx_open_writer(w), -1);
  EXPECT_EQ(segq_repair_datafile(w, 1), -1);
  EXPECT_EQ(segq_verify_segment(w, 2, nullptr, nullptr, nullptr), -1);
}

TEST_F(journal, OneWriterAtATime) {
  ctx_ptr w(dir_), w2(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  // Both contexts are in one process, so the lock has to work between contexts and not just
  // between processes.
  EXPECT_EQ(segq_ctx_open_writer(w2), -1);
  EXPECT_EQ(segq_ctx_err(w2), SEGQ_ERR_LOCKED);
  EXPECT_EQ(segq_ctx_open_writer(w), -1);
  EXPECT_EQ(segq_ctx_err(w), SEGQ_ERR_WRONG_MODE);
  // Releases the lock and leaves w unopened, which is why the write through it below gets the mode
  // error.
  w.reset(dir_);
  EXPECT_EQ(segq_ctx_open_writer(w2), 0) << segq_ctx_err_string(w2);
  // Modes are not mixed.
  EXPECT_EQ(segq_ctx_read_checkpoint(w2, nullptr), -1);
  EXPECT_EQ(segq_ctx_err(w2), SEGQ_ERR_WRONG_MODE);
  EXPECT_EQ(segq_ctx_write(w, "x", 1), -1);
  EXPECT_EQ(segq_ctx_err(w), SEGQ_ERR_WRONG_MODE);
  EXPECT_EQ(segq_new(nullptr), nullptr);
  EXPECT_EQ(segq_new(""), nullptr);
}

TEST_F(journal, CloseMakesBufferedMessagesDurable) {
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
    // No sync follows: the end of the block closes the writer, and that alone must get the five
    // messages into the file.
    for (int i = 0; i < 5; i++) ASSERT_EQ(segq_ctx_write(w, "m", 1), 0);
  }
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  EXPECT_EQ(read_all(r).size(), 5u);
}

TEST_F(journal, SingleProcessReadersCheckpointWithoutTheLock) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 5);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  ASSERT_EQ(segq_ctx_set_multi_process(r, 0), 0);
  auto all = read_all(r);
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &all.back().id), 0);
  // Multi-process readers notice a subscriber removed under them.
  ASSERT_EQ(segq_ctx_set_multi_process(r, 1), 0);
  ASSERT_EQ(segq_ctx_remove_subscriber(w, "a"), 0);
  // {0, 1} is a valid position, so the refusal comes from the missing subscriber. Storing the
  // checkpoint regardless would create a.cp again and bring the subscriber back.
  segq_id back{0, 1};
  EXPECT_EQ(segq_ctx_read_checkpoint(r, &back), -1);
  EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_INVALID_SUBSCRIBER);
  EXPECT_FALSE(std::filesystem::exists(path("a.cp")));
}

}  // namespace
}  // namespace segq_test
