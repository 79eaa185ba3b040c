/*
 * Keeps one XML document as the process-wide configuration and answers XPath queries against it
 * with strings, integers, booleans or node handles. A load parses the text first, then applies the
 * log settings, and swaps the document in last, so text that fails to parse leaves the previous
 * configuration in place. Queries evaluate under the shared lock and copy text out before
 * releasing it. Section handles are bare nodes of the installed document: they die when the next
 * load replaces it, so callers must not keep them across a reload.
 */
#include "kest/kest_conf.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kest/kest_log.h"

namespace {

struct doc_deleter {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using doc_ptr = std::unique_ptr<xmlDoc, doc_deleter>;

// Readers run XPath under the shared lock; writers are preferred, so a steady
// stream of readers cannot hold a reload off indefinitely.
class rw_lock {
 public:
  // Writer preference in glibc takes effect only with the nonrecursive kind. The price is that a
  // thread holding the shared lock must not take it again: with a writer queued in between, both
  // would wait forever.
  rw_lock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  rw_lock(const rw_lock &) = delete;
  rw_lock &operator=(const rw_lock &) = delete;
  // The four lower-case names are what std::unique_lock and std::shared_lock call, so the class
  // works with the standard guards.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// mu guards doc and names, while filename is atomic so that it can be read without the lock.
struct conf_state {
  rw_lock mu;
  doc_ptr doc;
  // Every name ever loaded stays allocated: callers keep the pointer.
  std::vector<std::unique_ptr<char[]>> names;
  std::atomic<const char *> filename{nullptr};
};

conf_state &state() {
  static conf_state *s = new conf_state;  // never destroyed: readers may run at exit
  return *s;
}

// Concurrent first loads would otherwise race inside the libxml2 global setup.
void init_xml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The message is a strdup copy that the caller must free; with a null err it is dropped.
void set_err(char **err, const std::string &msg) {
  if (err) *err = strdup(msg.c_str());
}

// Swallows XPath errors, which libxml2 would otherwise print to standard error; callers see just
// the failed evaluation.
void quiet_structured(void *, xmlErrorPtr) {}

// libxml2 messages end in a newline, which would break up the single-line error text built from
// them.
std::string trim_newline(const char *msg) {
  std::string s = msg ? msg : "unknown error";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

doc_ptr parse_doc(const char *xml, size_t len, const char *url, std::string &msg) {
  init_xml();
  // The libxml2 call takes an int length, so a larger size would be cut or turn negative in the
  // cast.
  if (len > size_t(INT_MAX)) {
    msg = "configuration too large";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    msg = "out of memory";
    return nullptr;
  }
  // No network, no external entities, no DTD loading: a config never needs them.
  int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  doc_ptr doc(xmlCtxtReadMemory(ctxt, xml, int(len), url, nullptr, opts));
  if (!doc || !ctxt->wellFormed) {
    // The error record belongs to the parser context, so its text has to be copied into msg before
    // the context is freed.
    const xmlError *e = xmlCtxtGetLastError(ctxt);
    msg = std::string(url ? url : "(string)") + ":" + std::to_string(e ? e->line : 0) + ": " +
          trim_newline(e ? e->message : "not well-formed XML");
    doc.reset();
  } else if (!xmlDocGetRootElement(doc.get())) {
    msg = std::string(url ? url : "(string)") + ": no root element";
    doc.reset();
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

// Runs xpath from `section` (or the root) and hands the sorted node set, or
// the string result, to fn. Caller holds the lock.
struct xpath_result {
  // Freeing the result releases the node list but not the nodes, which belong to the document.
  // That is why node pointers can be returned after this goes out of scope.
  xmlXPathObjectPtr obj = nullptr;
  ~xpath_result() {
    if (obj) xmlXPathFreeObject(obj);
  }
};

// True means that the expression evaluated, not that it matched: callers still check the type and
// for an empty set. With a section, a relative path such as "a/b" starts at that node, while one
// beginning with "/" starts at the document root.
bool eval(xmlDoc *doc, kest_conf_section_t section, const char *xpath, xpath_result &out) {
  if (!doc || !xpath) return false;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (!ctx) return false;
  ctx->error = quiet_structured;
  if (section) ctx->node = static_cast<xmlNodePtr>(section);
  out.obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(xpath), ctx);
  xmlXPathFreeContext(ctx);
  if (!out.obj) return false;
  // Evaluation does not promise document order, and callers take nodeTab[0] as the first match.
  if (out.obj->type == XPATH_NODESET && out.obj->nodesetval) xmlXPathNodeSetSort(out.obj->nodesetval);
  return true;
}

// Number and boolean results are refused, so "count(//a)" gives false. An unmatched "//a" also
// gives false, but "string(//a)" then succeeds with an empty value.
bool first_value(xmlDoc *doc, kest_conf_section_t section, const char *xpath, std::string &value) {
  xpath_result r;
  if (!eval(doc, section, xpath, r)) return false;
  if (r.obj->type == XPATH_STRING) {
    value = reinterpret_cast<const char *>(r.obj->stringval ? r.obj->stringval : BAD_CAST "");
    return true;
  }
  if (r.obj->type != XPATH_NODESET || xmlXPathNodeSetIsEmpty(r.obj->nodesetval)) return false;
  // For an element this joins the text of all its descendants into a new buffer, which has to go
  // back through xmlFree.
  xmlChar *content = xmlNodeGetContent(r.obj->nodesetval->nodeTab[0]);
  value = content ? reinterpret_cast<const char *>(content) : "";
  xmlFree(content);
  return true;
}

// present tells a missing attribute from an empty one, since both return an empty string.
std::string attr(xmlNodePtr n, const char *name, bool &present) {
  xmlChar *v = xmlGetProp(n, BAD_CAST name);
  present = v != nullptr;
  std::string s = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return s;
}

// Whitespace is dropped wherever it stands and ASCII letters are lowered: " On\n" becomes "on" and
// gives 1. Unknown words and empty text give -1, which callers treat as an error.
int parse_bool(const std::string &raw) {
  std::string s;
  for (char c : raw)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (s == "true" || s == "on" || s == "yes" || s == "1") return 1;
  if (s == "false" || s == "off" || s == "no" || s == "0") return 0;
  return -1;
}

// Applies every <logs><log .../></logs>; returns the problems found.
std::string configure_logs(xmlDoc *doc) {
  // One bad entry does not stop the rest; the complaints are joined with "; ", and an empty string
  // means success.
  std::string problems;
  xpath_result r;
  if (!eval(doc, nullptr, "//logs/log", r) || r.obj->type != XPATH_NODESET || !r.obj->nodesetval)
    return problems;
  xmlNodeSetPtr set = r.obj->nodesetval;
  for (int i = 0; i < set->nodeNr; i++) {
    xmlNodePtr n = set->nodeTab[i];
    bool has_name, has_output, has_disabled;
    std::string name = attr(n, "name", has_name);
    std::string output = attr(n, "output", has_output);
    std::string disabled = attr(n, "disabled", has_disabled);
    if (!has_name || name.empty()) continue;
    int off = has_disabled ? parse_bool(disabled) : 0;
    // A bad value is reported, yet the stream stays enabled rather than going silent over a typing
    // error.
    if (off < 0) {
      problems +=
          (problems.empty() ? "" : "; ") + ("log " + name + ": bad disabled value \"" + disabled + "\"");
      off = 0;
    }
    // Without an output a stream keeps the one it has; one that has none
    // writes to standard error rather than dropping its messages.
    if (!has_output && !kest_log_stream_has_output(kest_log_stream_find(name.c_str()))) {
      output = "stderr";
      has_output = true;
    }
    if (!kest_log_stream_configure(name.c_str(), has_output ? output.c_str() : nullptr, off == 0)) {
      problems += (problems.empty() ? "" : "; ") +
                  ("log " + name + ": cannot open output " + output + ": " + strerror(errno));
    }
  }
  return problems;
}

// A result of -1 here lists log problems only: by then the new document is installed, unlike after
// a parse failure.
int install(doc_ptr doc, const char *path, char **err) {
  auto &s = state();
  // Done before taking the lock, while the document is still private to this call, so opening log
  // outputs does not hold up readers.
  std::string problems = configure_logs(doc.get());
  {
    std::unique_lock lock(s.mu);
    // The old document is freed under the exclusive lock, when no query can still be walking it.
    s.doc = std::move(doc);
    if (path) {
      size_t n = strlen(path) + 1;
      auto copy = std::make_unique<char[]>(n);
      memcpy(copy.get(), path, n);
      // The release store pairs with the acquire load in kest_conf_config_filename, so a reader
      // that sees the pointer also sees the copied bytes.
      s.filename.store(copy.get(), std::memory_order_release);
      s.names.push_back(std::move(copy));
    }
  }
  if (!problems.empty()) {
    set_err(err, problems);
    return -1;
  }
  return 0;
}

// Reads until end of file instead of asking for a size first. On failure out may hold partial
// text, which must not be used.
bool read_file(const char *path, std::string &out, std::string &msg) {
  int fd;
  do fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    msg = std::string("cannot open ") + path + ": " + strerror(errno);
    return false;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      msg = std::string("cannot read ") + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, size_t(n));
  }
  close(fd);
  return true;
}

}  // namespace

extern "C" {

int kest_conf_load(const char *path, char **err) {
  if (err) *err = nullptr;
  if (!path || !*path) {
    set_err(err, "no configuration file given");
    return -1;
  }
  std::string text, msg;
  if (!read_file(path, text, msg)) {
    set_err(err, msg);
    return -1;
  }
  doc_ptr doc = parse_doc(text.data(), text.size(), path, msg);
  if (!doc) {
    set_err(err, msg);
    return -1;
  }
  return install(std::move(doc), path, err);
}

// The remembered file name is left alone, so kest_conf_config_filename still reports the last path
// loaded.
int kest_conf_load_string(const char *xml, size_t len, char **err) {
  if (err) *err = nullptr;
  if (!xml) {
    set_err(err, "no configuration text given");
    return -1;
  }
  std::string msg;
  doc_ptr doc = parse_doc(xml, len, nullptr, msg);
  if (!doc) {
    set_err(err, msg);
    return -1;
  }
  return install(std::move(doc), nullptr, err);
}

// Null until a load from a path is installed. The pointer stays valid across reloads.
const char *kest_conf_config_filename(void) { return state().filename.load(std::memory_order_acquire); }

kest_conf_section_t kest_conf_get_section(kest_conf_section_t section, const char *xpath) {
  auto &s = state();
  std::shared_lock lock(s.mu);
  xpath_result r;
  if (!eval(s.doc.get(), section, xpath, r) || r.obj->type != XPATH_NODESET ||
      xmlXPathNodeSetIsEmpty(r.obj->nodesetval))
    return nullptr;
  return r.obj->nodesetval->nodeTab[0];
}

// The array is the caller's and goes back through kest_conf_release_sections; the nodes in it stay
// with the document. No match and a failed allocation look alike: null with a count of 0.
kest_conf_section_t *kest_conf_get_sections(kest_conf_section_t section, const char *xpath, int *cnt) {
  if (cnt) *cnt = 0;
  auto &s = state();
  std::shared_lock lock(s.mu);
  xpath_result r;
  if (!eval(s.doc.get(), section, xpath, r) || r.obj->type != XPATH_NODESET ||
      xmlXPathNodeSetIsEmpty(r.obj->nodesetval))
    return nullptr;
  int n = r.obj->nodesetval->nodeNr;
  auto *out = static_cast<kest_conf_section_t *>(calloc(size_t(n), sizeof(kest_conf_section_t)));
  if (!out) return nullptr;
  for (int i = 0; i < n; i++) out[i] = r.obj->nodesetval->nodeTab[i];
  if (cnt) *cnt = n;
  return out;
}

void kest_conf_release_sections(kest_conf_section_t *sections, int) { free(sections); }

// Passing a null value turns this into an existence test. On 0 the caller's pointer is untouched;
// on 1 the caller frees the copy.
int kest_conf_get_string(kest_conf_section_t section, const char *xpath, char **value) {
  auto &s = state();
  std::string v;
  {
    std::shared_lock lock(s.mu);
    if (!first_value(s.doc.get(), section, xpath, v)) return 0;
  }
  if (value) {
    char *copy = strdup(v.c_str());
    if (!copy) return 0;
    *value = copy;
  }
  return 1;
}

int kest_conf_get_int64(kest_conf_section_t section, const char *xpath, int64_t *value) {
  char *text = nullptr;
  if (!kest_conf_get_string(section, xpath, &text)) return 0;
  char *end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
  // would look like a failure.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  bool ok = end != text && errno == 0;
  while (ok && *end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) end++;
  // Trailing whitespace is allowed but nothing else: "42 \n" gives 42, while "42x" and "0x10" are
  // refused. end points into text, so this test must come before the free.
  ok = ok && *end == '\0';
  free(text);
  if (!ok) return 0;
  if (value) *value = v;
  return 1;
}

int kest_conf_get_int(kest_conf_section_t section, const char *xpath, int *value) {
  int64_t v;
  // Refuses instead of wrapping: 3000000000 fits the 64-bit read but exceeds INT_MAX, so the
  // result is 0 and *value keeps what it had.
  if (!kest_conf_get_int64(section, xpath, &v) || v < INT_MIN || v > INT_MAX) return 0;
  if (value) *value = int(v);
  return 1;
}

int kest_conf_get_boolean(kest_conf_section_t section, const char *xpath, kest_boolean *value) {
  char *text = nullptr;
  if (!kest_conf_get_string(section, xpath, &text)) return 0;
  int b = parse_bool(text);
  free(text);
  // An unrecognized word reads like a missing setting, so a default the caller put in *value
  // survives.
  if (b < 0) return 0;
  if (value) *value = b == 1;
  return 1;
}

}  // extern "C"
