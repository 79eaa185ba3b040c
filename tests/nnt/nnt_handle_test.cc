// The handle interface over real files: creation, opening and its refusals,
// maintenance operations (rewind, merge, delete, image_from) and readfast
// and transient images.
#include <sys/mman.h>

#include <cerrno>
#include <climits>

#include "nnt_fixture.hh"

namespace {

using namespace nnt_test;

// The tests look at one file in up to three ways: through a handle, as raw bytes from the fixture,
// and through a readfast image. Comparing these views shows what an operation really left on disk.
class nnt_handle_api : public scratch {
 protected:
  // Writes values v[i] = base + i into consecutive slots from whence.
  void fill(nnt_handle *h, uint64_t whence, int n, int base) {
    // Each value has a count of 1. A partial write fails here, since the call has to report all n
    // slots.
    std::vector<nnt_multitype> v;
    for (int i = 0; i < n; i++) v.push_back(int32_of(base + i));
    ASSERT_EQ(nnt_put_range(h, whence, n, v.data()), n);
  }
  // Reads the whole file, absent slots included. The slot count is the span from epoch to
  // apocalypse divided by the period: 0 to 80 with period 10 gives 8 entries.
  std::vector<nnt_multitype> slots(nnt_handle *h) {
    uint64_t e = 0, t = 0, apo = 0;
    nnt_get_metadata(h, &e, &t);
    EXPECT_EQ(nnt_get_apocalypse(h, &apo), 0);
    std::vector<nnt_multitype> v((apo - e) / t);
    EXPECT_EQ(nnt_get_range(h, e, static_cast<int>(v.size()), v.data()), static_cast<int>(v.size()));
    return v;
  }
  // F_GETFD has no side effects and fails on a closed number. The answer is meaningful only while
  // no other open has reused that number.
  static bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(nnt_handle_api, create_writes_exactly_the_header) {
  std::string p = path("c");
  // A null version gives a file marked NNT1, as the byte comparison below shows.
  ASSERT_EQ(nnt_create(nullptr, p.c_str(), 7200, 60, 0640), 0);
  EXPECT_EQ(read_all(p), header("NNT1", 60, 7200));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The process umask can be read only by setting it, so the lambda sets 0 and puts the old mask
  // straight back. With a mask of 077 the expected mode is 0600.
  EXPECT_EQ(
      st.st_mode & 0777, 0640u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // An existing file is left alone.
  const bytes before = read_all(p);
  // These arguments are valid in themselves and carry a different epoch, so the refusal comes from
  // the existing file and an overwrite would show in the bytes.
  EXPECT_EQ(nnt_create(nullptr, p.c_str(), 0, 60, 0644), -1);
  EXPECT_EQ(read_all(p), before);
}

TEST_F(nnt_handle_api, create_refuses_bad_geometry_and_creates_nothing) {
  // 61 is not a multiple of 60, a period of zero cannot divide anything, and 2^32 is one more than
  // the four-byte period field can hold.
  struct {
    uint64_t epoch, period;
  } cases[] = {{61, 60}, {0, 0}, {0, 1ull << 32}};
  for (auto c : cases) {
    std::string p = path("g" + std::to_string(c.epoch) + "_" + std::to_string(c.period));
    errno = EEXIST;
    EXPECT_EQ(nnt_create(nullptr, p.c_str(), c.epoch, c.period, 0644), -1);
    EXPECT_EQ(errno, EINVAL);  // not a leftover "exists"
    EXPECT_FALSE(std::filesystem::exists(p));
    // The temporary variant has to refuse the same geometry. Anything it left behind would show in
    // the directory check after the loop.
    EXPECT_EQ(nnt_create_tmp(nullptr, p.c_str(), c.epoch, c.period, 0644), -1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(nnt_handle_api, create_with_another_version_is_refused_on_open) {
  std::string p = path("v2");
  // Creation writes the given version without judging it; it is the open that turns the file down.
  ASSERT_EQ(nnt_create("NNT2", p.c_str(), 0, 60, 0644), 0);
  EXPECT_EQ(read_all(p), header("NNT2", 60, 0));
  char *err = nullptr;
  errno = 0;
  EXPECT_EQ(nnt_open(p.c_str(), &err), nullptr);
  EXPECT_EQ(errno, EIO);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "unknown version");
  free(err);
}

TEST_F(nnt_handle_api, open_refusals_name_the_fault_set_eio_and_close_the_descriptor) {
  // Takes the bytes by value and appends zeros, so the header passed in stays unchanged.
  auto with_tail = [](bytes b, size_t extra) {
    b.resize(b.size() + extra);
    return b;
  };
  // Each row spoils one property and names the message expected for it. Epoch 61 leaves a
  // remainder of 1 with period 60, and the torn file holds one whole datum plus 5 bytes of a
  // second, so its data is not a multiple of 32.
  struct {
    const char *name;
    bytes content;
    const char *message;
  } cases[] = {
      {"short", bytes(15, 'N'), "could not read header"},
      {"empty", bytes{}, "could not read header"},
      {"version", header("NNT0", 60, 0), "unknown version"},
      {"period", header("NNT1", 0, 0), "invalid period"},
      {"misaligned", header("NNT1", 60, 61), "epoch misaligned"},
      {"epoch", header("NNT1", 1, 5000000000ull), "bad epoch"},
      {"torn", with_tail(header("NNT1", 60, 0), 32 + 5), "initialization failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    write_all(p, c.content);
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char *err = nullptr;
    errno = 0;
    // nnt_open_fd takes over the descriptor even when it fails, so the test must not close fd
    // itself.
    EXPECT_EQ(nnt_open_fd(fd, &err), nullptr);
    EXPECT_EQ(errno, EIO);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, c.message);
    free(err);
    // Checked before anything else is opened, since a new open could be given the same number and
    // hide the close.
    EXPECT_FALSE(fd_open(fd));
    // Passing null for the message is allowed and must not change the refusal.
    EXPECT_EQ(nnt_open(p.c_str(), nullptr), nullptr);  // no message wanted
  }
  // The edges just inside the limits open.
  std::string ok = path("ok");
  // One second below the refused 5000000000. Period 1 divides any epoch, so alignment cannot
  // interfere.
  write_all(ok, header("NNT1", 1, 4999999999ull));
  nnt_handle *h = open(ok);
  nnt_close(h);
}

// When the open itself fails, the system's errno comes through instead of the EIO used for bad
// content. The message is still the caller's to free.
TEST_F(nnt_handle_api, open_of_a_missing_file_gives_the_system_text) {
  char *err = nullptr;
  EXPECT_EQ(nnt_open(path("missing").c_str(), &err), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, strerror(ENOENT));
  free(err);
}

TEST_F(nnt_handle_api, metadata_and_create_time) {
  std::string p = create("meta", 1200, 300);
  nnt_handle *h = open(p);
  // After the open: its read of the header may move the access time on.
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  uint64_t e = 0, t = 0, ct = 0;
  // Either output pointer may be null, so the two values can be asked for separately.
  nnt_get_metadata(h, &e, nullptr);
  nnt_get_metadata(h, nullptr, &t);
  EXPECT_EQ(e, 1200u);
  EXPECT_EQ(t, 300u);
  EXPECT_EQ(nnt_get_create_time(h, &ct), 0);
  // The reported creation time is the file's access time in whole seconds, not a field of the
  // header.
  EXPECT_EQ(ct, static_cast<uint64_t>(st.st_atim.tv_sec));
  nnt_close(h);
}

// Queries on a null handle return -1, while the close and release calls at the end simply have to
// return.
TEST_F(nnt_handle_api, null_handles_are_refused) {
  uint64_t w = 0;
  nnt_multitype v{};
  EXPECT_EQ(nnt_get_fast(nullptr, 0, &v), -1);
  EXPECT_EQ(nnt_get_fast_epoch(nullptr, &w), -1);
  EXPECT_EQ(nnt_get_fast_apocalypse(nullptr, &w), -1);
  EXPECT_EQ(nnt_get_apocalypse(nullptr, &w), -1);
  EXPECT_EQ(nnt_get_create_time(nullptr, &w), -1);
  EXPECT_EQ(nnt_image_from(nullptr, nullptr), -1);
  nnt_close(nullptr);
  nnt_release_readfast(nullptr);
  nnt_handle_readfast_free(nullptr);
  nnt_handle_readfast_munmap(nullptr);
}

// The files are already unlinked when the call returns, so their names can be learned only from
// the links under /proc/self/fd.
TEST_F(nnt_handle_api, create_tmp_gives_unlinked_files_with_distinct_counters) {
  std::string base = path("tmpbase");
  int fds[2];
  unsigned counters[2];
  for (int i = 0; i < 2; i++) {
    fds[i] = nnt_create_tmp(nullptr, base.c_str(), 120, 60, 0600);
    ASSERT_GE(fds[i], 0);
    char link[PATH_MAX] = {};
    std::string proc = "/proc/self/fd/" + std::to_string(fds[i]);
    // readlink adds no terminator. The zeroed buffer and the byte held back make sure the name
    // ends.
    ASSERT_GT(readlink(proc.c_str(), link, sizeof link - 1), 0);
    std::string name(link);
    ASSERT_EQ(name.rfind(base + "_", 0), 0u) << name;
    // Linux appends this mark to the link of an open file that no longer has a name.
    EXPECT_NE(name.find("(deleted)"), std::string::npos) << name;
    // The counter follows the underscore in hexadecimal. stoul stops at the first character that
    // is not a hex digit, so the deletion mark does no harm.
    counters[i] = static_cast<unsigned>(std::stoul(name.substr(base.size() + 1), nullptr, 16));
  }
  EXPECT_NE(counters[0], counters[1]);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  // The descriptor holds a valid file.
  char *err = nullptr;
  nnt_handle *h = nnt_open_fd(fds[0], &err);
  ASSERT_NE(h, nullptr) << err;
  uint64_t e = 0;
  nnt_get_metadata(h, &e, nullptr);
  EXPECT_EQ(e, 120u);
  nnt_close(h);
  // The first descriptor went into the handle, so only the second is closed by hand.
  close(fds[1]);

  // 5000 characters exceed the Linux limits for both a file name and a whole path.
  std::string long_base(5000, 'X');
  EXPECT_EQ(nnt_create_tmp(nullptr, (dir_ + "/" + long_base).c_str(), 0, 60, 0600), -1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Rewinding writes a new file with an earlier epoch and leaves the source as it is, so one handle
// serves all the cases.
TEST_F(nnt_handle_api, rewind_epoch_shifts_slots_behind_absent_leaders) {
  std::string p = create("rw", 600, 60);
  nnt_handle *h = open(p);
  fill(h, 600, 3, 1);
  // The start must lie before the current epoch of 600, and zero is refused as well. Accepted
  // values are rounded down to the period: 599 gives 540 and 250 gives 240.
  struct {
    uint64_t whence;
    int expect;
    uint64_t new_epoch;
  } cases[] = {{0, -1, 0}, {600, -1, 0}, {900, -1, 0}, {599, 0, 540}, {250, 0, 240}};
  for (auto c : cases) {
    SCOPED_TRACE(c.whence);
    std::string q = path("rw_" + std::to_string(c.whence));
    int fd = ::open(q.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(nnt_rewind_epoch(h, c.whence, fd), c.expect);
    // The test still owns fd after the call, whether it succeeded or not.
    close(fd);
    if (c.expect != 0) continue;
    nnt_handle *r = open(q);
    ASSERT_NE(r, nullptr);
    uint64_t e = 0;
    nnt_get_metadata(r, &e, nullptr);
    EXPECT_EQ(e, c.new_epoch);
    auto v = slots(r);
    // Counts the slots gained at the front. For an epoch of 240 that is (600 - 240) / 60 = 6, so
    // the old data starts at slot 6 of 9.
    const size_t lead = (600 - c.new_epoch) / 60;
    ASSERT_EQ(v.size(), lead + 3);
    for (size_t i = 0; i < lead; i++) EXPECT_EQ(v[i].type, NNT_TYPE_ABSENT);
    for (int i = 0; i < 3; i++) EXPECT_EQ(v[lead + i].value.v_int32, 1 + i);
    nnt_close(r);
  }
  nnt_close(h);
}

// Slots are matched by time, not by index: src starts at 30, which is slot 3 of dst. Its middle
// slot is absent and still wipes out 104.
TEST_F(nnt_handle_api, merge_overlays_every_source_slot_absent_included) {
  nnt_handle *dst = open(create("dst", 0, 10));
  fill(dst, 0, 8, 100);
  nnt_handle *src = open(create("src", 30, 10));
  nnt_multitype three[3] = {int32_of(7), nnt_multitype{}, int32_of(9)};
  ASSERT_EQ(nnt_put_range(src, 30, 3, three), 3);
  // Cleared because fill may have set it; the check after the merge then shows that merging does
  // not mark dst dirty.
  dst->dirty = 0;
  const char *err = "unset";
  ASSERT_EQ(nnt_merge(dst, src, &err), 0);
  EXPECT_EQ(dst->dirty, 0);
  auto v = slots(dst);
  ASSERT_EQ(v.size(), 8u);
  // Here -1 stands for a slot that must be absent.
  const int expect[8] = {100, 101, 102, 7, -1, 9, 106, 107};
  for (int i = 0; i < 8; i++) {
    if (expect[i] < 0)
      EXPECT_EQ(v[i].type, NNT_TYPE_ABSENT);
    else
      EXPECT_EQ(v[i].value.v_int32, expect[i]) << i;
  }
  // A source reaching past dst's end extends dst.
  nnt_handle *tail = open(create("tail", 70, 10));
  // Covers 70, 80 and 90. The first overwrites the last slot of dst and the other two are new,
  // which makes 10 slots.
  fill(tail, 70, 3, 500);
  ASSERT_EQ(nnt_merge(dst, tail, &err), 0);
  EXPECT_EQ(slots(dst).size(), 10u);
  nnt_close(tail);
  nnt_close(src);
  nnt_close(dst);
}

// The destination may not start later than the source, and the periods must be equal. EXPECT_DEATH
// runs the call in a child process, so the handles stay usable here and are closed normally.
TEST_F(nnt_handle_api, merge_preconditions_are_fatal) {
  nnt_handle *a = open(create("a", 60, 10));
  nnt_handle *b = open(create("b", 0, 10));
  nnt_handle *c = open(create("c", 0, 20));
  const char *err = nullptr;
  EXPECT_DEATH(nnt_merge(a, b, &err), "dst->hdr.epoch <= src->hdr.epoch");
  EXPECT_DEATH(nnt_merge(b, c, &err), "dst->hdr.period == src->hdr.period");
  nnt_close(a);
  nnt_close(b);
  nnt_close(c);
}

// The epoch of the second file sets the cut: 40 with period 10 skips four slots, so values 4 to 9
// are copied and the result is the number of slots copied.
TEST_F(nnt_handle_api, delete_copies_the_tail_into_the_later_file) {
  nnt_handle *h = open(create("old", 0, 10));
  fill(h, 0, 10, 0);
  nnt_handle *h2 = open(create("new", 40, 10));
  // Both flags are cleared so that the checks below can tell that the call set them, on the source
  // too.
  h->dirty = h2->dirty = 0;
  EXPECT_EQ(nnt_delete(h, h2, 0), 6);
  EXPECT_EQ(h->dirty, 1);
  EXPECT_EQ(h2->dirty, 1);
  auto v = slots(h2);
  ASSERT_EQ(v.size(), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(v[i].value.v_int32, 4 + i);
  EXPECT_EQ(slots(h).size(), 10u);  // the source is not changed

  // Its epoch lies past the source's end at 100, so there is nothing to copy, and that counts as
  // success.
  nnt_handle *beyond = open(create("beyond", 200, 10));
  EXPECT_EQ(nnt_delete(h, beyond, 0), 0);
  nnt_close(beyond);
  nnt_close(h2);
  nnt_close(h);
}

// Copies by index, unlike merge: the value stored at time 50 lands in slot 0 of dest, which is
// time 1000. A source without datums is an error.
TEST_F(nnt_handle_api, image_from_copies_slot_for_slot_whatever_the_epochs) {
  nnt_handle *empty = open(create("empty", 0, 10));
  nnt_handle *dest = open(create("dest", 1000, 10));
  EXPECT_EQ(nnt_image_from(dest, empty), -1);

  nnt_handle *one = open(create("one", 50, 10));
  fill(one, 50, 1, 42);
  ASSERT_EQ(nnt_image_from(dest, one), 0);
  auto v = slots(dest);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value.v_int32, 42);

  nnt_handle *many = open(create("many", 0, 10));
  nnt_multitype three[3] = {int32_of(1), nnt_multitype{}, int32_of(3)};
  ASSERT_EQ(nnt_put_range(many, 0, 3, three), 3);
  // dest already holds one datum from the previous copy. Its slot is overwritten and two more are
  // added.
  ASSERT_EQ(nnt_image_from(dest, many), 0);
  v = slots(dest);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].value.v_int32, 1);
  EXPECT_EQ(v[1].type, NNT_TYPE_ABSENT);  // the gap is copied too
  EXPECT_EQ(v[2].value.v_int32, 3);
  nnt_close(many);
  nnt_close(one);
  nnt_close(dest);
  nnt_close(empty);
}

TEST_F(nnt_handle_api, readfast_sees_the_file_as_of_acquire_and_outlives_the_handle) {
  std::string p = create("rf", 600, 60);
  nnt_handle *h = open(p);
  fill(h, 600, 2, 5);
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  ASSERT_NE(rf, nullptr);
  // The image was taken with two slots, so its apocalypse stays at 600 + 2 * 60 = 720 and this
  // value is not visible through it.
  fill(h, 720, 1, 7);  // beyond the mapped length
  nnt_close(h);

  uint64_t e = 0, apo = 0;
  EXPECT_EQ(nnt_get_fast_epoch(rf, &e), 0);
  EXPECT_EQ(e, 600u);
  EXPECT_EQ(nnt_get_fast_apocalypse(rf, &apo), 0);
  EXPECT_EQ(apo, 720u);
  nnt_multitype v;
  ASSERT_EQ(nnt_get_fast(rf, 660, &v), 1);
  EXPECT_EQ(v.value.v_int32, 6);
  // A time at or after the end, or before the epoch, is no error: the call returns 1 and hands
  // back an absent value.
  ASSERT_EQ(nnt_get_fast(rf, 720, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_ABSENT);
  ASSERT_EQ(nnt_get_fast(rf, 599, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_ABSENT);
  nnt_release_readfast(rf);
}

TEST_F(nnt_handle_api, transient_images_are_checked_and_read_only_within_len) {
  bytes img = header("NNT1", 10, 100);
  nnt_handle *h = open(create("t", 100, 10));
  fill(h, 100, 2, 1);
  nnt_close(h);
  bytes file = read_all(path("t"));

  // The first row is one byte short of a header; the others have full headers with a bad version
  // or a zero period.
  struct {
    const char *name;
    bytes b;
  } refused[] = {{"len15", bytes(file.begin(), file.begin() + 15)},
                 {"version", header("NNT2", 10, 100)},
                 {"period0", header("NNT1", 0, 100)}};
  for (auto &c : refused) {
    SCOPED_TRACE(c.name);
    void *buf = malloc(c.b.size());
    std::memcpy(buf, c.b.data(), c.b.size());
    EXPECT_EQ(nnt_acquire_transient(buf, c.b.size()), nullptr);
    free(buf);  // still ours after a refusal
  }

  // An image cut inside the second datum shows only the first.
  const size_t len = 16 + 32 + 20;
  void *buf = malloc(len);
  std::memcpy(buf, file.data(), len);
  // Once accepted, the buffer goes with rf, so after the release the test does not free it.
  nnt_handle_readfast *rf = nnt_acquire_transient(buf, len);
  ASSERT_NE(rf, nullptr);
  nnt_multitype v;
  ASSERT_EQ(nnt_get_fast(rf, 100, &v), 1);
  EXPECT_EQ(v.value.v_int32, 1);
  ASSERT_EQ(nnt_get_fast(rf, 110, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_ABSENT);
  nnt_release_readfast(rf);

  // The same hand-over for mapped memory: acquiring through the mmap variant leaves no munmap for
  // the test to do.
  void *map = mmap(nullptr, file.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, file.data(), file.size());
  rf = nnt_acquire_transient_mmap(map, file.size());
  ASSERT_NE(rf, nullptr);
  ASSERT_EQ(nnt_get_fast(rf, 110, &v), 1);
  EXPECT_EQ(v.value.v_int32, 2);
  nnt_release_readfast(rf);
}

TEST_F(nnt_handle_api, raw_range_exports_a_stretch_of_the_image) {
  nnt_handle *h = open(create("raw", 100, 10));
  fill(h, 100, 5, 1);
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  ASSERT_NE(rf, nullptr);
  // The data covers 100 to 140, so at most three points remain from 120. A start of 50 moves up to
  // 100 but still yields the two points asked for. An empty result still succeeds and has a
  // header, whose epoch is 100 for a start at the end and 120 for a negative count.
  struct {
    uint64_t whence;
    int cnt;
    uint64_t new_epoch;
    uint32_t points;
    int first;
  } cases[] = {
      {120, 2, 120, 2, 3},  // inside
      {120, 9, 120, 3, 3},  // clipped at the end
      {50, 2, 100, 2, 1},   // starts at the epoch
      {150, 2, 100, 0, 0},  // at the apocalypse
      {120, -1, 120, 0, 0},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.whence);
    nnt_range_raw_data d{};
    ASSERT_EQ(nnt_get_raw_range(rf, c.whence, c.cnt, &d), 0);
    ASSERT_NE(d.new_hdr, nullptr);
    EXPECT_EQ(d.new_hdr->epoch, c.new_epoch);
    EXPECT_EQ(d.new_hdr->period, 10u);
    EXPECT_EQ(d.original_epoch, 100u);
    EXPECT_EQ(d.original_apocalypse, 150u);
    EXPECT_EQ(d.datapoints, c.points);
    EXPECT_EQ(d.data_size, static_cast<int>(c.points * 32));
    if (c.points) {
      nnt_datum_v1 first;
      // Copied out rather than cast, so the datum need not be aligned within the exported bytes.
      std::memcpy(&first, d.data, sizeof first);
      EXPECT_EQ(first.value.v_int32, c.first);
    }
    // The new header is the caller's to free, also when no points came back. The data is not
    // freed, and rf is kept until after the loop.
    free(d.new_hdr);
  }
  nnt_release_readfast(rf);
  nnt_close(h);
}

}  // namespace
