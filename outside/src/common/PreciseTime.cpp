#include <ktim/PreciseTime.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

struct ClockState {
  std::mutex mutex;
  std::shared_ptr<const ktim_Clock> clock;
};

ClockState& State() {
  static ClockState* state = new ClockState;
  return *state;
}

double SteadySeconds() {
  using namespace std::chrono;
  static const steady_clock::time_point epoch = steady_clock::now() - hours(1);
  return duration<double>(steady_clock::now() - epoch).count();
}

}  // namespace

double ktim_PreciseTime() {
  std::shared_ptr<const ktim_Clock> clock;
  {
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    clock = state.clock;
  }
  return clock ? (*clock)() : SteadySeconds();
}

ktim_Clock ktim_SetClock(ktim_Clock clock) {
  auto next = clock ? std::make_shared<const ktim_Clock>(std::move(clock)) : nullptr;
  std::shared_ptr<const ktim_Clock> previous;
  {
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    previous = std::move(state.clock);
    state.clock = std::move(next);
  }
  return previous ? *previous : ktim_Clock();
}
