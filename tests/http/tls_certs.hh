// Throwaway TLS material made with the openssl command: a CA and node
// certificates whose subject alternative names are the node UUIDs (and any
// extra names, such as IP:127.0.0.1 for a boot URL by address).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace http_test {

class tls_dir {
 public:
  tls_dir() {
    dir_ = std::string(testing::TempDir()) + "/tls_XXXXXX";
    if (!mkdtemp(dir_.data())) dir_.clear();
  }
  ~tls_dir() {
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
  }
  const std::string &dir() const { return dir_; }

  // A self-signed CA called name; returns the path of its certificate.
  std::string make_ca(const std::string &name) {
    std::string key = path(name + ".key"), pem = path(name + ".pem");
    ok_ &= run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key +
               "' -out '" + pem + "' -subj /CN=" + name +
               " -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    return pem;
  }

  struct leaf {
    std::string cert_pem, key_pem;  // contents
  };
  // A node certificate signed by CA `ca` for subjectAltName `san`
  // ("DNS:<uuid>[,IP:127.0.0.1]").
  leaf make_leaf(const std::string &ca, const std::string &name, const std::string &san) {
    std::string key = path(name + ".key"), csr = path(name + ".csr"), pem = path(name + ".pem"),
                ext = path(name + ".ext");
    std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
    ok_ &= run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key + "' -out '" +
               csr + "' -subj /CN=" + name);
    ok_ &= run("openssl x509 -req -in '" + csr + "' -CA '" + path(ca + ".pem") + "' -CAkey '" + path(ca + ".key") +
               "' -CAcreateserial -out '" + pem + "' -days 2 -extfile '" + ext + "'");
    return {slurp(pem), slurp(key)};
  }
  bool ok() const { return ok_ && !dir_.empty(); }

 private:
  std::string path(const std::string &f) const { return dir_ + "/" + f; }
  static bool run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  static std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
  bool ok_ = true;
};

}  // namespace http_test
