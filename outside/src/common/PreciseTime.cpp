/*
 * Reads seconds from the installed clock, or from the steady clock when none is installed.
 */
#include <ktim/PreciseTime.h>

#include <chrono>

#include "Replaceable.h"

namespace {

double SteadySeconds() {
  using namespace std::chrono;
  // Fixed once, on the first call, so the first reading is just over 3600 seconds.
  static const steady_clock::time_point epoch = steady_clock::now() - hours(1);
  return duration<double>(steady_clock::now() - epoch).count();
}

}  // namespace

double ktim_PreciseTime() {
  const auto clock = outside_detail::Installed<ktim_Clock>().Get();
  return clock ? (*clock)() : SteadySeconds();
}

ktim_Clock ktim_SetClock(ktim_Clock clock) {
  return outside_detail::Installed<ktim_Clock>().Swap(std::move(clock));
}
