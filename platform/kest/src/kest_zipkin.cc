/*
 * Records trace spans per thread and hands finished ones as JSON text to a process-wide sink. A
 * thread has at most one active server span and one client span; a client span made while a server
 * span is active joins its trace as a child. Annotations go in through the raw span pointer,
 * headers are written from the client span, and publishing gives the span up, after which its
 * pointer must not be used. Spans are not locked; the sink and the count of active spans are what
 * threads share.
 */
#include "kest/kest_zipkin.h"

#include <inttypes.h>
#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kest/kest_log.h"

extern "C" {
int kest_zipkin_spans_active = 0;
}

namespace {

struct annotation {
  std::string value;
  int64_t timestamp_us;
};

struct binary_annotation {
  std::string key;
  bool is_i32;
  int32_t i32;
  std::string str;
};

struct span {
  std::string name;
  bool client;
  // A parent_id of 0 marks a root span, and both the JSON text and the parent header then leave it
  // out.
  uint64_t trace_id, id, parent_id;
  bool sampled;
  std::vector<annotation> annotations;
  std::vector<binary_annotation> binary;
};

// A thread that ends with a span still active leaves the count of threads
// with one as it found it.
struct active_slot : std::unique_ptr<span> {
  // Runs before the unique_ptr base destroys the span, so get() still answers. The span is
  // dropped, not published.
  ~active_slot() {
    if (get()) __atomic_sub_fetch(&kest_zipkin_spans_active, 1, __ATOMIC_RELAXED);
  }
};
thread_local active_slot t_active;
thread_local std::unique_ptr<span> t_client;

uint64_t random_id() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  uint64_t v;
  // Zero is drawn again because a parent_id of 0 means no parent.
  do v = gen();
  while (v == 0);
  return v;
}

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex g_sink_mu;
void (*g_sink)(const char *, void *) = nullptr;
void *g_sink_closure = nullptr;

std::string hex16(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016" PRIx64, v);
  return b;
}

std::string to_json(const span &s) {
  // Adding a value to an object or array hands over its ownership, so releasing o at the end frees
  // the whole tree.
  json_object *o = json_object_new_object();
  json_object_object_add(o, "name", json_object_new_string(s.name.c_str()));
  json_object_object_add(o, "kind", json_object_new_string(s.client ? "client" : "server"));
  json_object_object_add(o, "trace_id", json_object_new_string(hex16(s.trace_id).c_str()));
  json_object_object_add(o, "id", json_object_new_string(hex16(s.id).c_str()));
  if (s.parent_id) json_object_object_add(o, "parent_id", json_object_new_string(hex16(s.parent_id).c_str()));
  json_object_object_add(o, "sampled", json_object_new_boolean(s.sampled));
  json_object *an = json_object_new_array();
  for (const auto &a : s.annotations) {
    json_object *e = json_object_new_object();
    json_object_object_add(e, "value", json_object_new_string(a.value.c_str()));
    json_object_object_add(e, "timestamp", json_object_new_int64(a.timestamp_us));
    json_object_array_add(an, e);
  }
  json_object_object_add(o, "annotations", an);
  json_object *bn = json_object_new_array();
  for (const auto &b : s.binary) {
    json_object *e = json_object_new_object();
    json_object_object_add(e, "key", json_object_new_string(b.key.c_str()));
    json_object_object_add(e, "type", json_object_new_string(b.is_i32 ? "i32" : "string"));
    json_object_object_add(e, "value",
                           b.is_i32 ? json_object_new_int(b.i32) : json_object_new_string(b.str.c_str()));
    json_object_array_add(bn, e);
  }
  json_object_object_add(o, "binary_annotations", bn);
  // The library's text belongs to o, so it is copied before o is released.
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}

// Takes the span over; without a sink it is simply destroyed. The sink runs under g_sink_mu, so it
// must not publish or replace the sink itself, and it must copy the text if it needs it after
// returning. The sampled flag does not hold a span back.
void publish(std::unique_ptr<span> s) {
  if (!s) return;
  std::lock_guard<std::mutex> g(g_sink_mu);
  if (!g_sink) return;
  std::string text = to_json(*s);
  g_sink(text.c_str(), g_sink_closure);
}

// kestL reads the count of threads with an active span before it looks at
// the thread's own span, so the count follows every change.
std::unique_ptr<span> take_active() {
  if (t_active) __atomic_sub_fetch(&kest_zipkin_spans_active, 1, __ATOMIC_RELAXED);
  return std::move(static_cast<std::unique_ptr<span> &>(t_active));
}

// A span that is still active is published when a new one replaces it.
void set_active(std::unique_ptr<span> s) {
  publish(take_active());
  if (s) __atomic_add_fetch(&kest_zipkin_spans_active, 1, __ATOMIC_RELAXED);
  // The cast selects unique_ptr's move assignment, which active_slot lacks because it declares a
  // destructor.
  static_cast<std::unique_ptr<span> &>(t_active) = std::move(s);
}

// fmt must take exactly one 64-bit value. A trace id header has 14 + 16 characters and needs len
// 31 for the NUL; with len 30 the buffer gets a cut text and the result is false.
kest_boolean write_hdr(char *buf, int len, const char *fmt, uint64_t v) {
  if (!t_client || !buf || len <= 0) return false;
  int n = snprintf(buf, static_cast<size_t>(len), fmt, v);
  return n >= 0 && n < len;
}

}  // namespace

extern "C" {

void *kest_zipkin_client_new(void *, const char *name, kest_boolean new_trace) {
  // An unpublished client span is discarded here, even when the call goes on to return null.
  t_client.reset();
  auto s = std::make_unique<span>();
  s->name = name ? name : "";
  s->client = true;
  s->id = random_id();
  // An active span outranks new_trace: if its trace is 7 and its id 9, the new span gets trace 7,
  // parent 9 and a fresh id.
  if (t_active) {
    s->trace_id = t_active->trace_id;
    s->parent_id = t_active->id;
    s->sampled = t_active->sampled;
  } else if (new_trace) {
    s->trace_id = random_id();
    s->parent_id = 0;
    s->sampled = true;
  } else {
    return nullptr;
  }
  t_client = std::move(s);
  return t_client.get();
}

void *kest_zipkin_client_span(void *) { return t_client.get(); }

// Leaves t_client empty, so a second call publishes nothing and the header functions return false
// until a new client span is made.
void kest_zipkin_client_publish(void *) { publish(std::move(t_client)); }

void kest_zipkin_span_annotate(void *sp, const char *value) {
  if (!sp) return;
  static_cast<span *>(sp)->annotations.push_back({value ? value : "", now_us()});
}

void kest_zipkin_span_bannotate_i32(void *sp, const char *key, int32_t value) {
  if (!sp) return;
  static_cast<span *>(sp)->binary.push_back({key ? key : "", true, value, {}});
}

void kest_zipkin_span_bannotate_str(void *sp, const char *key, const char *value) {
  if (!sp) return;
  static_cast<span *>(sp)->binary.push_back({key ? key : "", false, 0, value ? value : ""});
}

kest_boolean kest_zipkin_client_trace_hdr(void *, char *buf, int len) {
  return t_client && write_hdr(buf, len, "X-B3-TraceId: %016" PRIx64, t_client->trace_id);
}

kest_boolean kest_zipkin_client_parent_hdr(void *, char *buf, int len) {
  return t_client && t_client->parent_id &&
         write_hdr(buf, len, "X-B3-ParentSpanId: %016" PRIx64, t_client->parent_id);
}

kest_boolean kest_zipkin_client_span_hdr(void *, char *buf, int len) {
  return t_client && write_hdr(buf, len, "X-B3-SpanId: %016" PRIx64, t_client->id);
}

kest_boolean kest_zipkin_client_sampled_hdr(void *, char *buf, int len) {
  return t_client && write_hdr(buf, len, "X-B3-Sampled: %" PRIu64, uint64_t{t_client->sampled ? 1u : 0u});
}

void *kest_zipkin_server_begin(const char *name) {
  auto s = std::make_unique<span>();
  s->name = name ? name : "";
  s->client = false;
  s->trace_id = random_id();
  s->id = random_id();
  s->parent_id = 0;
  s->sampled = true;
  set_active(std::move(s));
  return t_active.get();
}

void kest_zipkin_server_end(void) {
  publish(take_active());
}

void *kest_zipkin_active_span(void *) { return t_active.get(); }
kest_boolean kest_zipkin_span_logs_attached(void *) { return false; }

uint64_t kest_zipkin_span_trace_id(const void *sp) { return sp ? static_cast<const span *>(sp)->trace_id : 0; }
uint64_t kest_zipkin_span_id(const void *sp) { return sp ? static_cast<const span *>(sp)->id : 0; }
uint64_t kest_zipkin_span_parent_id(const void *sp) { return sp ? static_cast<const span *>(sp)->parent_id : 0; }

// The lock changes sink and closure as a pair and waits for a running sink call, so the former
// closure is no longer used once this returns.
void kest_zipkin_set_publish_sink(void (*sink)(const char *, void *), void *closure) {
  std::lock_guard<std::mutex> g(g_sink_mu);
  g_sink = sink;
  g_sink_closure = closure;
}
}
