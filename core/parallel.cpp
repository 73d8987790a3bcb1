/*
 * Keeps one exception under a mutex, beside an atomic flag that is read without locking.
 */
#include "core/parallel.h"

namespace skylay {

void ExceptionCarrier::capture() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first_) first_ = std::current_exception();
  stopped_.store(true, std::memory_order_relaxed);
}

void ExceptionCarrier::rethrow() {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = first_;
    // Emptied, so a second call throws nothing.
    first_ = nullptr;
  }
  if (e) std::rethrow_exception(e);
}

}  // namespace skylay
