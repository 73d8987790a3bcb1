#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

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

// How parallelFor hands out its items: dynamically, chunk items at a time; on the
// calling thread alone when parallel is false (work too small for a team).
struct LoopSchedule {
  int chunk = 1;
  bool parallel = true;
};

// Runs body(i) for every i in [0, count) on the OpenMP team; after the first failure no
// further item starts, and the failure is rethrown on the calling thread once the team is
// done.
template <class Body>
void parallelFor(int64_t count, LoopSchedule schedule, Body&& body) {
  ExceptionCarrier carrier;
  const int chunk = schedule.chunk;
#pragma omp parallel for schedule(dynamic, chunk) if (schedule.parallel)
  for (int64_t i = 0; i < count; ++i) {
    if (carrier.stopped()) continue;
    carrier.run([&] { body(i); });
  }
  carrier.rethrow();
}

// The same with a state that each thread makes once with makeState() (buffers, a file
// handle) and hands to body(state, i); a failure to make it counts like any other.
template <class MakeState, class Body>
void parallelFor(int64_t count, LoopSchedule schedule, MakeState&& makeState, Body&& body) {
  using State = decltype(makeState());
  // Builds the state in place, so it need not be movable.
  struct Maker {
    MakeState& make;
    operator State() const { return make(); }
  };
  ExceptionCarrier carrier;
  const int chunk = schedule.chunk;
#pragma omp parallel if (schedule.parallel)
  {
    std::optional<State> state;
    carrier.run([&] { state.emplace(Maker{makeState}); });
#pragma omp for schedule(dynamic, chunk)
    for (int64_t i = 0; i < count; ++i) {
      if (carrier.stopped() || !state) continue;
      carrier.run([&] { body(*state, i); });
    }
  }
  carrier.rethrow();
}

}  // namespace skylay
