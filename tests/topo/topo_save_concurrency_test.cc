// Saves of one topology file racing each other, from threads of one process
// and from several processes: every save succeeds and a reader only ever
// sees one whole version of the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "kest/kest_conf.h"
#include "topo_doc.hh"

namespace {
using namespace topo_test;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a moment in which the file is missing
// shows up as a text to look up, not as an error.
std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class TopoSaveRace : public testing::Test {
 protected:
  static constexpr int kWriters = 4;
  fs::path dir, file;
  std::vector<topo_ptr> versions;  // one per writer, differing in one port
  std::set<std::string> texts;     // what each version's save writes

  void SetUp() override {
    char tmpl[] = "/tmp/topo_race_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir / "mirvel.conf") << "<mirvel><topology path=\"t\"/></mirvel>\n";
    char *err = nullptr;
    ASSERT_EQ(kest_conf_load((dir / "mirvel.conf").c_str(), &err), 0) << (err ? err : "");
    fs::create_directories(dir / "t");
    const std::string xml = doc_text(uniform(3, 2), "use_tls=\"true\"");
    for (int i = 0; i < kWriters; i++) {
      auto c = compile_text(xml);
      ASSERT_TRUE(c.tc) << c.err;
      std::string id = uuid_n(0), port = std::to_string(9000 + i);
      ASSERT_EQ(topo_update_ip(c.tc.get(), id.data(), nullptr, port.data(), nullptr), 0);
      versions.push_back(std::move(c.tc));
    }
    // All versions must save to this one name although their ports differ. Were one saved under
    // another name, slurp(file) would return the earlier text again and texts would end up smaller
    // than kWriters.
    file = dir / "t" / versions[0]->hex_signature;
    std::ofstream(file) << xml;
    for (auto &v : versions) {
      ASSERT_EQ(topo_save(v.get()), 0);
      texts.insert(slurp(file));
    }
    ASSERT_EQ(texts.size(), static_cast<size_t>(kWriters));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads the file until done; returns how many reads saw anything but one
  // of the whole versions.
  int read_until(const std::atomic<bool> &done, int *reads) {
    int bad = 0;
    while (!done.load()) {
      const std::string t = slurp(file);
      ++*reads;
      if (!texts.count(t)) bad++;
    }
    return bad;
  }

  // Fails on any other entry in the directory, so call it only once the writers have finished.
  void expect_no_leftovers() {
    for (auto &e : fs::directory_iterator(dir / "t"))
      EXPECT_EQ(e.path(), file) << "left behind: " << e.path();
  }
};

TEST_F(TopoSaveRace, ThreadsOfOneProcess) {
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  // Each thread saves its own version, so the threads contend for the file and not for a topology.
  // The loop changes i while threads start, hence the capture by value.
  for (int i = 0; i < kWriters; i++)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 50; k++)
        if (topo_save(versions[i].get()) != 0) failed++;
    });
  int reads = 0, bad = 0;
  std::thread reader([&] { bad = read_until(done, &reads); });
  // The reader keeps going until the last writer is joined. bad and reads are plain ints written
  // by the reader thread, so they may be read only after reader.join().
  for (auto &w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(texts.count(slurp(file)), 1u);
  expect_no_leftovers();
}

TEST_F(TopoSaveRace, SeveralProcesses) {
  std::vector<pid_t> kids;
  // The forks come before the reader thread starts, because a child gets only the thread that
  // called fork. Each child saves from its own copy of versions.
  for (int i = 0; i < kWriters; i++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int k = 0; k < 50; k++)
        if (topo_save(versions[i].get()) != 0) failed++;
      // _exit keeps the child from running TearDown, which would delete the directory under the
      // other processes. An exit status keeps 8 bits, so the count is capped: 256 would read as 0.
      _exit(failed > 100 ? 100 : failed);
    }
    kids.push_back(pid);
  }
  std::atomic<bool> done{false};
  int reads = 0, bad = 0;
  std::thread reader([&] { bad = read_until(done, &reads); });
  for (pid_t pid : kids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "failed saves: " << WEXITSTATUS(st);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  // The TLS flag survives every save.
  EXPECT_EQ(slurp(file).rfind("<nodes write_copies=\"2\" use_tls=\"true\">\n", 0), 0u);
  expect_no_leftovers();
}

}  // namespace
