// Every function of the peer HTTP interface leaves libmirvel.so under its C
// name, and the tracing and task functions leave libkest.so.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// The names are plain C symbols as dlsym looks them up. A function that loses its C linkage would
// be exported under a mangled name and fail here, even though C++ callers might still link.
const char *const k_mirvel[] = {
    "topo_host_config_url_prefix", "topo_curl_connect_to", "topo_curl_tls_enabled", "topo_set_ca_chain",
    "topo_curl_setup", "topo_curl_perform", "mirvel_client_alloc", "mirvel_client_set_timeout",
    "mirvel_client_set_connecttimeout", "mirvel_client_ref", "mirvel_client_deref", "mirvel_client_free",
    "mirvel_client_force_retopo", "mirvel_client_get_active_topo", "mirvel_client_node_count",
    "mirvel_client_get_all_nodes", "mirvel_client_find", "mirvel_client_find_with_random_fill",
    "mirvel_client_get_topo", "mirvel_client_get_active_hash", "mirvel_client_retopo", "mirvel_client_api_put",
    "http_header_parse", "http_header_parse_ctx_init", "http_header_parse_ctx_reset", "trel_proxy_buffer_lib_init",
    "trel_proxy_buffer_init", "trel_proxy_buffer_new", "trel_proxy_buffer_destroy",
    "trel_proxy_buffer_perform_curl_topo", "trel_proxy_buffer_perform_borrow_curl_topo",
    "trel_proxy_buffer_perform_curl", "trel_proxy_buffer_perform_borrow_curl", "trel_proxy_buffer_handle_curl_data",
    "trel_proxy_buffer_to_json_object", "trel_proxy_buffer_kest_http_append_mmap_from_fd", "trel_proxy_buffer_mmap",
    "trel_proxy_buffer_read_fd", "trel_proxy_buffer_reset_fd_position", "trel_proxy_buffer_transfer_fd_ownership",
    "trel_proxy_buffer_has_valid_fd", "trel_proxy_buffer_get_len", "trel_proxy_buffer_get_httpcode",
    "trel_proxy_buffer_get_curl_error_code"};

const char *const k_kest[] = {
    "kest_zipkin_client_new", "kest_zipkin_client_span", "kest_zipkin_client_publish",
    "kest_zipkin_client_trace_hdr", "kest_zipkin_client_parent_hdr", "kest_zipkin_client_span_hdr",
    "kest_zipkin_client_sampled_hdr", "kest_zipkin_server_begin", "kest_zipkin_server_end",
    "kest_zipkin_set_publish_sink", "kest_task_get_current_task", "kest_task_set_current_task",
    "kest_http_session_ctx_new", "kest_http_session_ctx_free", "kest_http_response_append_mmap",
    "kest_http_response_body_copy"};

// Loads the library and looks up each name. RTLD_NOW resolves the library's undefined functions at
// load time, so a missing dependency fails in dlopen instead of at a first call. RTLD_LOCAL keeps
// its symbols from serving libraries loaded later.
void expect_exports(const char *lib, const char *const *names, size_t n) {
  void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  // A fatal assertion returns from this helper alone, so the caller still goes on to check the
  // other library.
  ASSERT_NE(h, nullptr) << dlerror();
  for (size_t i = 0; i < n; i++) EXPECT_NE(dlsym(h, names[i]), nullptr) << lib << ": " << names[i];
  // Left loaded: what its start-up code allocated stays reachable.
}

TEST(PeerHttpExports, LibmirvelAndKest) {
  // The lengths come from the arrays themselves, so a name added to either list is checked without
  // further changes.
  expect_exports(MIRVEL_LIB_PATH, k_mirvel, std::size(k_mirvel));
  expect_exports(KEST_LIB_PATH, k_kest, std::size(k_kest));
}

}  // namespace
