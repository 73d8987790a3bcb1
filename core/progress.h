#pragma once
#include <cstdint>

namespace skylay {

// Writes "PROGRESS done/total" to standard output and flushes it, inside the one
// process-wide critical section that every progress line of the program shares.
void printProgress(int64_t done, int64_t total);

// A counter of finished work items whose increment and progress line happen together
// in that same critical section, so lines appear in counting order.
class ProgressCounter {
 public:
  explicit ProgressCounter(int64_t total) : total_(total) {}
  // Counts one finished item, prints its line and returns the new count.
  int64_t advance();
  int64_t done() const { return done_; }
  int64_t total() const { return total_; }

 private:
  int64_t total_;
  int64_t done_ = 0;
};

}  // namespace skylay
