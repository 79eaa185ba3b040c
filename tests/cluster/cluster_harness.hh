// A cluster of real `mirvel node` processes on 127.0.0.1 for tests: ports
// chosen by the system, a compiled topology file, one configuration and
// data directory per node, bounded waits, and every process killed (its
// whole process group) when the harness goes away, also after a failure.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "topo/topo.h"

namespace mirvel::test {

struct http_answer {
  long status = 0;  // 0: no answer
  std::string body;
};

inline size_t collect_body(char *p, size_t s, size_t n, void *c) {
  static_cast<std::string *>(c)->append(p, s * n);
  return s * n;
}

// One request to a loopback URL; bounded by timeout_ms.
inline http_answer http_call(const std::string &method, const std::string &url, const std::string &body = "",
                             long timeout_ms = 5000, const std::string &host = "") {
  http_answer a;
  CURL *c = curl_easy_init();
  if (!c) return a;
  struct curl_slist *hdrs = host.empty() ? nullptr : curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (method == "PUT" || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(hdrs);
  return a;
}

// A TCP port on 127.0.0.1 chosen by the system. With `keep`, the socket
// stays bound (never listening) with SO_REUSEPORT and is handed back in
// *keep: the node, which binds with SO_REUSEPORT too, can take the port, but
// no other socket of the machine (an outgoing connection of a parallel test,
// say) gets it meanwhile. Without `keep` the port was merely free a moment
// ago.
inline int free_port(int *keep = nullptr) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (s >= 0 && keep) {
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (keep && port > 0) {
    *keep = s;
  } else if (s >= 0) {
    close(s);
  }
  return port;
}

inline bool write_text(const std::string &path, const std::string &text) {
  std::ofstream o(path, std::ios::binary);
  o << text;
  return bool(o.flush());
}

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct cluster_node {
  std::string id, dir, config, log;
  int port = 0;
  pid_t pid = -1;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class cluster_harness {
 public:
  // n nodes, `copies` owners per metric; `extra` goes into every
  // configuration's <mirvel> element.
  cluster_harness(const std::string &root, int n, int copies, const std::string &extra = "") : root_(root) {
    static const char *ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                                "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444"};
    std::string xml = "<nodes write_copies=\"" + std::to_string(copies) + "\">\n";
    for (int i = 0; i < n; i++) {
      cluster_node nd;
      nd.id = ids[i];
      int held = -1;
      nd.port = free_port(&held);
      if (held >= 0) held_ports_.push_back(held);
      nd.dir = root + "/node" + std::to_string(i);
      nd.config = root + "/node" + std::to_string(i) + ".conf";
      nd.log = root + "/node" + std::to_string(i) + ".log";
      xml += "  <node id=\"" + nd.id + "\" address=\"127.0.0.1\" port=\"" + std::to_string(nd.port) +
             "\" apiport=\"" + std::to_string(nd.port) + "\" weight=\"32\"/>\n";
      nodes.push_back(nd);
    }
    xml += "</nodes>\n";
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), "topology.xml", nullptr, XML_PARSE_NONET);
    char *err = nullptr;
    topo = doc ? topo_compile(doc, nullptr, &err) : nullptr;
    if (doc) xmlFreeDoc(doc);
    free(err);
    if (!topo) return;
    signature = topo->hex_signature;
    mkdir_p(root + "/topologies");
    write_text(root + "/topologies/" + signature, xml);
    for (auto &nd : nodes)
      write_text(nd.config, "<mirvel>\n  <node id=\"" + nd.id + "\" address=\"127.0.0.1\" apiport=\"" +
                                std::to_string(nd.port) + "\" datadir=\"" + nd.dir + "\"/>\n  <topology path=\"" +
                                root + "/topologies\" active=\"" + signature + "\"/>\n  <proxy dir=\"" + nd.dir +
                                "/proxy\"/>\n  <replication jobs=\"4\" messages=\"50\" backoff_ms=\"20\" "
                                "max_backoff_ms=\"400\"/>\n" +
                                extra + "</mirvel>\n");
  }
  ~cluster_harness() {
    for (auto &nd : nodes) kill_node(nd);
    for (int fd : held_ports_) close(fd);
    if (topo) topo_free(topo);
  }
  cluster_harness(const cluster_harness &) = delete;
  cluster_harness &operator=(const cluster_harness &) = delete;

  static void mkdir_p(const std::string &d) {
    std::string cmd = "mkdir -p '" + d + "'";
    if (system(cmd.c_str()) != 0) perror("mkdir");
  }

  // Starts `mirvel node --config` in a process group of its own.
  // Between fork and exec the child only makes system calls: the test
  // process has threads, and an allocator lock held by one of them at the
  // fork would never be released in the child.
  static pid_t spawn_node(const std::string &config, const std::string &log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(MIRVEL_TOOL_PATH, "mirvel", "node", "--config", config.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    if (fd >= 0) close(fd);
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  void start(cluster_node &nd) { nd.pid = spawn_node(nd.config, nd.log); }

  // Waits until GET /state answers 200, at most timeout_s; false when the
  // process ended or the time ran out.
  bool wait_ready(cluster_node &nd, int timeout_s = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (nd.pid > 0 && waitpid(nd.pid, &st, WNOHANG) == nd.pid) {
        nd.pid = -1;
        return false;
      }
      if (http_call("GET", nd.url() + "/state", "", 1000).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool start_all() {
    for (auto &nd : nodes) start(nd);
    for (auto &nd : nodes)
      if (!wait_ready(nd)) return false;
    return true;
  }

  void kill_node(cluster_node &nd) {
    if (nd.pid <= 0) return;
    kill(-nd.pid, SIGKILL);
    waitpid(nd.pid, nullptr, 0);
    nd.pid = -1;
  }
  // SIGTERM and the exit status (-1 when it had to be killed after timeout_s).
  int stop_node(cluster_node &nd, int timeout_s = 30) {
    if (nd.pid <= 0) return -1;
    kill(nd.pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (waitpid(nd.pid, &st, WNOHANG) == nd.pid) {
        nd.pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_node(nd);
    return -1;
  }

  // The sum of the running nodes' journal backlogs, or -1 when one did not
  // answer.
  long backlog() {
    long sum = 0;
    for (auto &nd : nodes) {
      if (nd.pid <= 0) continue;
      http_answer a = http_call("GET", nd.url() + "/metrics");
      if (a.status != 200) return -1;
      std::istringstream in(a.body);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("mirvel_journal_backlog_messages{", 0) == 0) sum += atol(line.c_str() + line.rfind(' ') + 1);
    }
    return sum;
  }
  bool wait_backlog_zero(int timeout_s = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
      if (backlog() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string boot() const { return nodes[0].url() + "," + nodes[1].url(); }

  std::string root_;
  std::vector<int> held_ports_;  // keeps each node's port ours between its runs
  std::vector<cluster_node> nodes;
  topo_config *topo = nullptr;
  std::string signature;
};

}  // namespace mirvel::test
