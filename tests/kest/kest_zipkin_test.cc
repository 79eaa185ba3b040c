// Client and server spans, their B3 header lines, the published JSON and the
// per-thread task id.
#include <gtest/gtest.h>
#include <inttypes.h>
#include <json-c/json.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_log.h"
#include "kest/kest_task.h"
#include "kest/kest_zipkin.h"

namespace {

// Collects the JSON of each published span for as long as it lives. The sink is given this
// object's address, so it must stay in place until its destructor takes the sink away again.
struct sink_capture {
  std::vector<std::string> spans;
  sink_capture() {
    kest_zipkin_set_publish_sink([](const char *j, void *c) { static_cast<sink_capture *>(c)->spans.push_back(j); },
                                 this);
  }
  ~sink_capture() { kest_zipkin_set_publish_sink(nullptr, nullptr); }
};

// Owns a parsed document and releases it at the end of the scope. o is null when the text does not
// parse, so tests check it before relying on the fields.
struct json_doc {
  json_object *o;
  explicit json_doc(const std::string &s) : o(json_tokener_parse(s.c_str())) {}
  ~json_doc() { json_object_put(o); }
  // The result is borrowed from the document and must not be put. Null means the key is absent or
  // its value is JSON null.
  json_object *get(const char *k) const {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, k, &v) ? v : nullptr;
  }
  std::string str(const char *k) const {
    json_object *v = get(k);
    return v ? json_object_get_string(v) : "<absent>";
  }
};

std::string hdr(kest_boolean (*f)(void *, char *, int)) {
  char b[128];
  return f(nullptr, b, sizeof b) ? std::string(b) : std::string("<none>");
}

// Formats an id as the headers and the JSON do: 16 lower-case digits padded with zeros, so 255
// gives 00000000000000ff. The 17th byte is for the NUL.
std::string hex(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016" PRIx64, v);
  return b;
}

TEST(Zipkin, NoSpanWithoutTraceOrActiveSpan) {
  // With no active span and new_trace false there is nothing to attach to, so no span is made and
  // the header callbacks stay silent.
  EXPECT_EQ(kest_zipkin_client_new(nullptr, "x", false), nullptr);
  EXPECT_EQ(kest_zipkin_client_span(nullptr), nullptr);
  EXPECT_EQ(hdr(kest_zipkin_client_trace_hdr), "<none>");
  EXPECT_EQ(hdr(kest_zipkin_client_span_hdr), "<none>");
  EXPECT_EQ(hdr(kest_zipkin_client_sampled_hdr), "<none>");
  sink_capture cap;
  // Publishing without a client span must not reach the sink.
  kest_zipkin_client_publish(nullptr);
  EXPECT_TRUE(cap.spans.empty());
}

TEST(Zipkin, RootClientSpanHeadersAndPublishedJson) {
  sink_capture cap;
  // Passing true starts a new trace where no active span exists, which makes this span a root
  // without a parent.
  void *s = kest_zipkin_client_new(nullptr, "curl: request", true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kest_zipkin_client_span(nullptr), s);
  // The ids are read now because the publish below ends the span, and they are needed later to
  // check the JSON.
  uint64_t tid = kest_zipkin_span_trace_id(s), id = kest_zipkin_span_id(s);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(hdr(kest_zipkin_client_trace_hdr), "X-B3-TraceId: " + hex(tid));
  EXPECT_EQ(hdr(kest_zipkin_client_span_hdr), "X-B3-SpanId: " + hex(id));
  EXPECT_EQ(hdr(kest_zipkin_client_parent_hdr), "<none>");
  EXPECT_EQ(hdr(kest_zipkin_client_sampled_hdr), "X-B3-Sampled: 1");
  // A line that does not fit is refused rather than cut.
  char small[20];
  // The full line takes 14 characters of name and 16 digits plus the NUL, 31 bytes in all, so 20
  // cannot hold it.
  EXPECT_FALSE(kest_zipkin_client_trace_hdr(nullptr, small, sizeof small));

  kest_zipkin_span_annotate(s, ZIPKIN_CLIENT_SEND);
  kest_zipkin_span_bannotate_i32(s, "http.status_code", 404);
  // The quotes in the value must be escaped in the JSON and come back unchanged once it is parsed.
  kest_zipkin_span_bannotate_str(s, "http.uri", "http://x/\"q\"");
  kest_zipkin_span_annotate(s, ZIPKIN_CLIENT_RECV);
  // Publishing hands the JSON to the sink and also clears the thread's client span, as the next
  // check shows.
  kest_zipkin_client_publish(nullptr);
  EXPECT_EQ(kest_zipkin_client_span(nullptr), nullptr);

  ASSERT_EQ(cap.spans.size(), 1u);
  json_doc d(cap.spans[0]);
  ASSERT_NE(d.o, nullptr) << cap.spans[0];
  EXPECT_EQ(d.str("name"), "curl: request");
  EXPECT_EQ(d.str("kind"), "client");
  EXPECT_EQ(d.str("trace_id"), hex(tid));
  EXPECT_EQ(d.str("id"), hex(id));
  // A root span leaves parent_id out of the JSON altogether.
  EXPECT_EQ(d.get("parent_id"), nullptr);
  EXPECT_TRUE(json_object_get_boolean(d.get("sampled")));
  json_object *an = d.get("annotations");
  ASSERT_EQ(json_object_array_length(an), 2u);
  json_object *v;
  ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(an, 0), "value", &v));
  EXPECT_STREQ(json_object_get_string(v), "cs");
  ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(an, 1), "value", &v));
  EXPECT_STREQ(json_object_get_string(v), "cr");
  json_object *ts0, *ts1;
  json_object_object_get_ex(json_object_array_get_idx(an, 0), "timestamp", &ts0);
  json_object_object_get_ex(json_object_array_get_idx(an, 1), "timestamp", &ts1);
  // The bound only fits microseconds since 1970; the same time in milliseconds would be about a
  // thousand times smaller.
  EXPECT_GT(json_object_get_int64(ts0), 1600000000000000);
  // Equality is allowed because both annotations can fall within the same microsecond.
  EXPECT_LE(json_object_get_int64(ts0), json_object_get_int64(ts1));
  json_object *bn = d.get("binary_annotations");
  ASSERT_EQ(json_object_array_length(bn), 2u);
  json_object *t, *val;
  json_object_object_get_ex(json_object_array_get_idx(bn, 0), "type", &t);
  json_object_object_get_ex(json_object_array_get_idx(bn, 0), "value", &val);
  EXPECT_STREQ(json_object_get_string(t), "i32");
  // The status code is written as a number with its type next to it, in the order the annotations
  // were added.
  EXPECT_EQ(json_object_get_int(val), 404);
  json_object_object_get_ex(json_object_array_get_idx(bn, 1), "type", &t);
  json_object_object_get_ex(json_object_array_get_idx(bn, 1), "value", &val);
  EXPECT_STREQ(json_object_get_string(t), "string");
  EXPECT_STREQ(json_object_get_string(val), "http://x/\"q\"");
}

TEST(Zipkin, ClientSpanUnderServerSpanIsItsChild) {
  sink_capture cap;
  // The count is compared with its starting value, so the test does not depend on it being zero
  // beforehand.
  int before = kest_zipkin_spans_active;
  void *srv = kest_zipkin_server_begin("GET /state");
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(kest_zipkin_active_span(nullptr), srv);
  EXPECT_EQ(kest_zipkin_spans_active, before + 1);
  // Even without new_trace, the active span gives the client span a trace.
  void *c = kest_zipkin_client_new(nullptr, "child", false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(kest_zipkin_span_trace_id(c), kest_zipkin_span_trace_id(srv));
  EXPECT_EQ(kest_zipkin_span_parent_id(c), kest_zipkin_span_id(srv));
  // The child shares the server span's trace id and names it as its parent, but needs an id of its
  // own.
  EXPECT_NE(kest_zipkin_span_id(c), kest_zipkin_span_id(srv));
  EXPECT_EQ(hdr(kest_zipkin_client_parent_hdr), "X-B3-ParentSpanId: " + hex(kest_zipkin_span_id(srv)));
  // The client span is published before the server span ends, so the child arrives first in
  // cap.spans and the server second.
  kest_zipkin_client_publish(nullptr);
  kest_zipkin_server_end();
  EXPECT_EQ(kest_zipkin_active_span(nullptr), nullptr);
  EXPECT_EQ(kest_zipkin_spans_active, before);
  ASSERT_EQ(cap.spans.size(), 2u);
  json_doc child(cap.spans[0]), server(cap.spans[1]);
  EXPECT_EQ(child.str("parent_id"), server.str("id"));
  EXPECT_EQ(child.str("trace_id"), server.str("trace_id"));
  EXPECT_EQ(server.str("kind"), "server");
  EXPECT_EQ(server.get("parent_id"), nullptr);
  // Ending twice publishes nothing more.
  kest_zipkin_server_end();
  EXPECT_EQ(cap.spans.size(), 2u);
}

TEST(Zipkin, ThreadEndingWithAnActiveSpanLeavesTheCount) {
  int before = kest_zipkin_spans_active;
  // The thread exits without calling kest_zipkin_server_end. The join waits for its exit, so the
  // count is read after the thread's own cleanup has run.
  std::thread([] { kest_zipkin_server_begin("left open"); }).join();
  EXPECT_EQ(kest_zipkin_spans_active, before);
}

TEST(Zipkin, IdsAreNonzeroAndDistinctAcrossThreads) {
  // Each thread writes to its own set, so no lock is needed; the sets are merged only after the
  // joins.
  std::vector<std::set<uint64_t>> per(4);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; t++)
    th.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        void *s = kest_zipkin_client_new(nullptr, "n", true);
        per[t].insert(kest_zipkin_span_id(s));
        per[t].insert(kest_zipkin_span_trace_id(s));
      }
      kest_zipkin_client_publish(nullptr);
    });
  for (auto &x : th) x.join();
  std::set<uint64_t> all;
  for (auto &s : per) all.insert(s.begin(), s.end());
  // Four threads make 500 spans each with two ids per span, 4000 in all. Any repeat, within a
  // thread or between two, would make the merged set smaller.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(Task, CurrentTaskIsPerThread) {
  EXPECT_EQ(kest_task_get_current_task(nullptr), 0u);
  // The value has bits set in both halves, so cutting it to 32 bits would show up as 0x76543210.
  kest_task_set_current_task(nullptr, 0xfedcba9876543210ull);
  // Starting from 1 makes sure that the 0 checked below was really read in the other thread.
  uint64_t other = 1;
  std::thread([&] { other = kest_task_get_current_task(nullptr); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(kest_task_get_current_task(nullptr), 0xfedcba9876543210ull);
  // Setting 0 returns the main thread to having no current task, so later tests do not inherit
  // one.
  kest_task_set_current_task(nullptr, 0);
  EXPECT_EQ(kest_task_get_current_task(nullptr), 0u);
}

}  // namespace
