#pragma once
#include <atomic>
#include <exception>
#include <mutex>

namespace skylay {

// Carries the first failure of a parallel loop out to the calling thread: no exception
// may leave an OpenMP worker. Workers wrap their body in run(); the loop checks stopped()
// before taking more work; after the loop the caller calls rethrow().
class ExceptionCarrier {
 public:
  template <class F>
  void run(F&& body) noexcept {
    try {
      body();
    } catch (...) {
      capture();
    }
  }
  // Records the exception being handled; only the first one is kept.
  void capture() noexcept;
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
  // Rethrows the first recorded failure, if any, on the calling thread.
  void rethrow();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace skylay
