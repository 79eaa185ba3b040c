/*
 * Counts outstanding work in an atomic counter and runs a completion on the release that brings it
 * to zero. Immediate commits, deferred commits and finished work all end in libmirvel_join_one,
 * which climbs to the parent by recursion. A deferred commit gets there through a timer event that
 * carries the join as its closure.
 */
#include "util/libmirvel_join.h"

#include <sys/time.h>

#include <cstdlib>

#include "kest/kest_eventer.h"
#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "util/module_streams.hh"

namespace {

int join_commit_helper(eventer_t, int, void *closure, struct timeval *) {
  libmirvel_join_one(static_cast<libmirvel_join_t *>(closure));
  return 0;
}

}  // namespace

extern "C" {

libmirvel_join_t *libmirvel_join_create(libmirvel_join_t *parent, libmirvel_join_completion_f completion,
                                        void *closure) {
  auto *j = static_cast<libmirvel_join_t *>(calloc(1, sizeof(libmirvel_join_t)));
  kestAssert(j != nullptr);
  j->completion = completion;
  j->closure = closure;
  if (parent) {
    // The caller must itself have a hold on parent here, or parent could complete and be freed
    // before this line.
    __atomic_add_fetch(&parent->wait_count, 1, __ATOMIC_ACQ_REL);
    j->parent = parent;
  }
  __atomic_store_n(&j->wait_count, 1, __ATOMIC_RELEASE);
  return j;
}

void libmirvel_join_wait_more(libmirvel_join_t *joiner, uint32_t wait_count) {
  __atomic_add_fetch(&joiner->wait_count, wait_count, __ATOMIC_ACQ_REL);
}

bool libmirvel_join_one(libmirvel_join_t *joiner) {
  // After wait_more(2) a new join stands at 3: releases leave 2, 1 and 0, and the third goes on.
  if (__atomic_sub_fetch(&joiner->wait_count, 1, __ATOMIC_ACQ_REL) != 0) return false;
  // Runs before the parent's release, so a parent's completion comes after those of its children.
  if (joiner->completion) joiner->completion(joiner->closure);
  if (joiner->parent) libmirvel_join_one(joiner->parent);
  free(joiner);
  return true;
}

bool libmirvel_join_commit(libmirvel_join_t *joiner) { return libmirvel_join_one(joiner); }

void libmirvel_join_commit_nextcycle(libmirvel_join_t *joiner) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval diff = {0, 0};
  now.tv_sec += diff.tv_sec;
  now.tv_usec += diff.tv_usec;
  if (now.tv_usec >= 1000000) {
    now.tv_sec++;
    now.tv_usec -= 1000000;
  }
  eventer_add(eventer_alloc_timer(join_commit_helper, joiner, &now));
}

void libmirvel_join_init(void) {
  mirvel::module_init(mirvel::g_joiner_log, "debug/joiner", "error/joiner",
                      [] { eventer_name_callback("libmirvel_join_commit_helper", join_commit_helper); });
}

}  // extern "C"
