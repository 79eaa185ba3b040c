#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "libmirvel_log.h"
#include "util/module_streams.hh"

namespace {

TEST(LibraryFrame, NanConstantsAreTheProcessorsDefaultNan) {
  EXPECT_TRUE(std::isnan(libmirvel_private_nan_double));
  EXPECT_TRUE(std::isnan(libmirvel_private_nan_float));
  uint64_t bits;
  memcpy(&bits, &libmirvel_private_nan_double, 8);
  EXPECT_EQ(bits, 0xfff8000000000000ull);  // x86-64: sign set, quiet bit only
  uint32_t fbits;
  memcpy(&fbits, &libmirvel_private_nan_float, 4);
  EXPECT_EQ(fbits, 0xffc00000u);
}

TEST(LibraryFrame, StreamResolutionPrefersConfiguredStreams) {
  EXPECT_EQ(libmirvel_init_log("debug/never-configured", kest_debug), kest_debug);
  kest_log_stream_t own = kest_log_stream_configure("debug/configured-here", "stderr", false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(libmirvel_init_log("debug/configured-here", kest_debug), own);
  // With no default the named stream is found or made.
  kest_log_stream_t made = libmirvel_init_log("debug/made-on-demand", nullptr);
  EXPECT_EQ(made, kest_log_stream_find("debug/made-on-demand"));
}

// Runs the whole start-up, so it checks every module at once: an initialiser
// called early keeps its streams, configured streams are picked up, and a
// second libmirvel_init changes nothing.
TEST(LibraryFrame, InitRunsEachModuleOnceWithItsStreams) {
  oil_lib_init();  // before libmirvel_init and before "debug/oil" exists
  kest_log_stream_t oil_debug = mirvel::g_oil_log.dbg();
  EXPECT_EQ(oil_debug, kest_debug);

  kest_log_stream_t loc = kest_log_stream_configure("debug/metric_locator", "stderr", false);
  kest_log_stream_configure("debug/oil", "stderr", false);
  libmirvel_init();
  EXPECT_EQ(mirvel::g_metric_locator_log.dbg(), loc);
  EXPECT_EQ(mirvel::g_metric_locator_log.err(), kest_error);
  EXPECT_EQ(mirvel::g_oil_log.dbg(), oil_debug) << "a module never replaces a stream it holds";

  mirvel::module_log *all[] = {&mirvel::g_tallyer_log,        &mirvel::g_trel_move_log,
                               &mirvel::g_proxy_buffer_log,   &mirvel::g_go_asynch_log,
                               &mirvel::g_joiner_log,         &mirvel::g_metric_locator_log,
                               &mirvel::g_metric_name_log,    &mirvel::g_oil_log};
  for (auto *m : all) {
    EXPECT_EQ(m->once.load(), 1);
    EXPECT_NE(m->dbg(), nullptr);
    EXPECT_NE(m->err(), nullptr);
  }
  kest_log_stream_configure("debug/tallyer", "stderr", false);
  libmirvel_init();
  EXPECT_EQ(mirvel::g_tallyer_log.dbg(), kest_debug);
}

TEST(LibraryFrameDeathTest, FatalAssertionMessage) {
  EXPECT_DEATH(kestAssert(1 + 1 == 3), "\\[FATAL\\] assertion \\(1 \\+ 1 == 3\\) at .*init_test.cc:[0-9]+ failed");
}

}  // namespace
