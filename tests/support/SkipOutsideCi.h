// Tests that need what a developer's machine may lack (root, a file system to
// mount, file leases) skip there and say why. In CI (CI=true: root on Debian 12,
// where all of it is at hand) such a test must run, so the same place fails
// loudly instead of passing unseen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

#define SKIP_OUTSIDE_CI(reason)                                  \
  do {                                                           \
    if (RunningInCi()) {                                         \
      FAIL() << "cannot run in CI, where it must: " << reason;   \
    } else {                                                     \
      GTEST_SKIP() << reason;                                    \
    }                                                            \
  } while (0)
