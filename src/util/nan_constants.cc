#include <cstdlib>

#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" {
double libmirvel_private_nan_double = 0.0;
float libmirvel_private_nan_float = 0.0f;
}

namespace {

// volatile keeps the division at run time: the value must be what this
// processor yields for 0/0, not what the compiler folds it to.
[[gnu::noinline]] double divide_by_itself(volatile double *v) { return *v / *v; }
[[gnu::noinline]] float divide_by_itself(volatile float *v) { return *v / *v; }

// Runs before topo_init_globals' load-time initialiser (priority 102).
[[gnu::constructor(101)]] void construct_nans() {
  libmirvel_private_nan_float = divide_by_itself(&libmirvel_private_nan_float);
  libmirvel_private_nan_double = divide_by_itself(&libmirvel_private_nan_double);
  bool float_ok = libmirvel_private_nan_float != libmirvel_private_nan_float;
  bool double_ok = libmirvel_private_nan_double != libmirvel_private_nan_double;
  if (float_ok && double_ok) return;
  if (auto err = mirvel::g_tallyer_log.err()) kest_log(err, nullptr, __FILE__, __LINE__, "Cannot construct a NaN value!\n");
  std::exit(-1);
}

}  // namespace
