// The rollup files of fixed runs, compared by SHA-256 with a listing made
// once from a known-good build: any change to what ingest writes (bucket
// arithmetic, slot placement, file naming, extension and rewind) shows up
// here, whatever the thread count or the way lines are grouped.
//
// To list a build's output instead of checking it, set
// MIRVEL_INGEST_REFERENCE_OUT to a file name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_run.hh"
#include "topo/topo_hash.h"

namespace {

namespace fs = std::filesystem;
using mirvel::test::run_tool;

struct rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

const char *kChecks[] = {"0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b", "prod`c_77_9e8d7c6b-5a49-4838-a726-150493827160",
                         "11111111-2222-4333-8444-555555555555"};

// The same metrics under several raw spellings: tag order, duplicated tags
// and measurement tags must all land in one file.
std::vector<std::vector<std::string>> spellings() {
  std::vector<std::vector<std::string>> v;
  for (int i = 0; i < 24; i++) {
    std::string base = "svc" + std::to_string(i) + ".lat";
    if (i % 4 == 0)
      v.push_back({base + "|ST[host:a,dc:x]", base + "|ST[dc:x,host:a]", base + "|ST[dc:x,host:a,dc:x]"});
    else if (i % 4 == 1)
      v.push_back({base + "|ST[z:1]|MT{u:ms}", base + "|MT{u:ms}|ST[z:1]"});
    else
      v.push_back({base});
  }
  v.push_back({std::string(180, 'w') + ".long"});  // base64 over 200 characters: hashed file name
  v.push_back({"ext:ignored"});
  return v;
}

std::string value_for(rng &r, char type, int step) {
  switch (type) {
    case 'i':
      return std::to_string(int(r.below(2000)) - 1000);
    case 'I':
      return std::to_string(4294967000u + uint32_t(step) * 13u);  // wraps
    case 'l':
      return std::to_string(int64_t(900000000000) - int64_t(step) * 4096 + int64_t(r.below(50)));
    case 'L':
      return std::to_string(uint64_t(1) << 60 | uint64_t(step) * 125000u);
    default: {
      char b[32];
      snprintf(b, sizeof b, "%.4f", double(r.below(100000)) / 37.0);
      return b;
    }
  }
}

// Lines of `steps` rounds starting at t0 (seconds), each round a sample of
// every metric with jitter, nulls, text, histograms and some damage.
std::string journal(uint64_t seed, uint64_t t0, int steps, int stride, bool bundled) {
  rng r{seed};
  auto names = spellings();
  const char types[] = {'i', 'I', 'l', 'L', 'n', 'n', 's'};
  std::string out;
  auto line = [&](uint64_t ts, int frac, const std::string &check, const std::string &name, const std::string &type,
                  const std::string &value) {
    out += "M\t";
    if (!bundled) out += std::to_string(r.below(9)) + "\t";
    out += std::to_string(ts);
    if (frac >= 0) out += "." + std::to_string(frac);
    out += "\t" + check + "\t" + name + "\t" + type + "\t" + value + "\n";
  };
  for (int step = 0; step < steps; step++) {
    uint64_t base = t0 + uint64_t(step) * uint64_t(stride);
    for (size_t c = 0; c < 3; c++)
      for (size_t m = 0; m < names.size(); m++) {
        if ((m + c + size_t(step)) % 13 == 5) continue;  // gaps
        char type = types[(m + c) % 7];
        auto &sp = names[m];
        const std::string &name = sp[r.below(uint32_t(sp.size()))];
        std::string v = r.below(40) == 0 ? "[[null]]" : value_for(r, type, step);
        line(base + r.below(uint32_t(stride)), int(r.below(1000)) - 200, kChecks[c], name, std::string(1, type), v);
        if (r.below(150) == 0) line(base, 0, kChecks[c], name, std::string(1, type), value_for(r, type, step));
      }
    switch (r.below(9)) {
      case 0:
        out += "M\tbroken\n";
        break;
      case 1:
        line(base, -1, kChecks[0], "hist", "h", "AAEC");
        break;
      case 2:
        out += "H\t1\t" + std::to_string(base) + "\t" + kChecks[1] + "\tlat\tAAAA\n";
        break;
      case 3:
        line(base > 7200 ? base - 7200 : 0, -1, kChecks[2], names[2][0], "l", "5");  // before the open period
        break;
      case 4:
        line(base, 5, kChecks[0], "svc2.lat", "i", "7\r");  // CRLF is cut by the reader
        break;
      case 5:
        line(base, -1, kChecks[1], "svc3.lat", "x", "4");
        break;
      default:
        break;
    }
  }
  out += "M\t";
  if (!bundled) out += "0\t";
  out += std::to_string(t0 + uint64_t(steps) * uint64_t(stride)) + "\t" + kChecks[0] + "\tsvc5.lat|ST[z:1]\tn\t1.25";
  return out;  // the last line has no newline
}

std::string sha_hex(const std::string &bytes) {
  uint8_t sig[32];
  topo_hash(bytes.data(), bytes.size(), sig);
  char hex[65];
  topo_hash_to_hex(sig, hex);
  return hex;
}

std::string listing(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (auto &e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[fs::relative(e.path(), dir).string()] = sha_hex(s.str());
  }
  std::string out;
  for (auto &[name, hash] : files) out += hash + "  " + name + "\n";
  return out;
}

std::map<std::string, std::string> load_reference() {
  std::ifstream in(std::string(MIRVEL_SOURCE_DIR) + "/tests/fixtures/ingest/reference.sha256");
  std::map<std::string, std::string> runs;
  std::string line, run;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0)
      run = line.substr(3);
    else if (!run.empty())
      runs[run] += line + "\n";
  }
  return runs;
}

struct temp_dir {
  fs::path path;
  temp_dir() {
    std::string t = testing::TempDir() + "/ingest_ref_XXXXXX";
    path = mkdtemp(t.data());
  }
  ~temp_dir() { fs::remove_all(path); }
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
};

TEST(ToolIngestReference, OutputIsByteIdenticalToTheReference) {
  temp_dir d;
  const uint64_t t0 = 1700000000;
  std::string hour1 = d.write("hour1.txt", journal(1, t0, 360, 10, false));
  std::string hour2 = d.write("hour2.txt", journal(2, t0 + 3600, 360, 10, false));
  std::string before = d.write("before.txt", journal(3, t0 - 1800, 30, 60, false));
  std::string bundled = d.write("bundled.txt", journal(4, t0, 200, 7, true));
  std::string fine = d.write("fine.txt", journal(5, t0, 5000, 1, false));  // over 4096 slots of 1 s
  std::string ex = std::string(MIRVEL_SOURCE_DIR) + "/examples/";
  auto out = [&](const char *n) { return (d.path / n).string(); };
  struct step {
    const char *name;
    std::vector<std::string> args;
    const char *stdin_file = "";
  };
  // Steps sharing an output directory run in order: the later ones extend
  // and rewind the files of the earlier ones.
  const std::vector<step> steps = {
      {"examples", {"ingest", "--threads", "1", "--out", out("ex"), ex + "journal.txt"}},
      {"examples-bundled", {"ingest", "--bundled", "--threads", "3", "--out", out("exb"), ex + "journal-bundled.txt"}},
      {"hour1", {"ingest", "--threads", "1", "--ignore-extension", "ignored", "--out", out("g"), hour1}},
      {"hour2-stdin", {"ingest", "--threads", "4", "--out", out("g"), "-"}, "hour2"},
      {"before", {"ingest", "--threads", "2", "--out", out("g"), before}},
      {"period300", {"ingest", "--period", "300", "--threads", "3", "--out", out("p"), hour1, hour2}},
      {"bundled", {"ingest", "--bundled", "--period", "120", "--out", out("b"), bundled}},
      {"period1", {"ingest", "--period", "1", "--threads", "2", "--out", out("f"), fine}},
  };
  auto reference = load_reference();
  const char *dump = getenv("MIRVEL_INGEST_REFERENCE_OUT");
  std::string dumped;
  for (auto &s : steps) {
    std::string in = std::string(s.stdin_file).empty() ? "" : d.path / (std::string(s.stdin_file) + ".txt");
    auto r = run_tool(s.args, in);
    ASSERT_EQ(r.status, 0) << s.name << ": " << r.err;
    const std::string &dir = s.args[std::find(s.args.begin(), s.args.end(), "--out") - s.args.begin() + 1];
    std::string got = listing(dir);
    dumped += std::string("## ") + s.name + "\n" + got;
    if (dump == nullptr) {
      EXPECT_EQ(got, reference[s.name]) << s.name;
    }
  }
  if (dump != nullptr) std::ofstream(dump) << dumped;
}

}  // namespace
