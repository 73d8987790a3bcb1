/*
 * Counts and prints progress under one named OpenMP critical section.
 */
#include "core/progress.h"

#include <cstdio>

namespace skylay {

namespace {

void writeLine(int64_t done, int64_t total) {
  std::printf("PROGRESS %lld/%lld\n", static_cast<long long>(done), static_cast<long long>(total));
  std::fflush(stdout);
}

}  // namespace

void printProgress(int64_t done, int64_t total) {
#pragma omp critical(skylay_progress)
  writeLine(done, total);
}

int64_t ProgressCounter::advance() {
  int64_t now;
#pragma omp critical(skylay_progress)
  {
    now = ++done_;
    // Calls writeLine, not printProgress, because entering the same named critical section again
    // from inside it would deadlock.
    writeLine(now, total_);
  }
  return now;
}

}  // namespace skylay
