// A function the host may replace at run time (a log sink, a clock), read and swapped under a
// mutex. Callers run a copy of it outside the lock, so the function may itself replace it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace outside_detail {

template <typename Function>
class Replaceable {
 public:
  // The installed function, or null when none is.
  std::shared_ptr<const Function> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // Installs `function` (an empty one uninstalls) and returns the previous one.
  Function Swap(Function function) {
    auto next = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
    std::shared_ptr<const Function> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::move(current_);
      current_ = std::move(next);
    }
    return previous ? *previous : Function();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Function> current_;
};

// One per function type, never destroyed: a static destructor at exit may still use it.
template <typename Function>
Replaceable<Function>& Installed() {
  static auto* replaceable = new Replaceable<Function>;
  return *replaceable;
}

}  // namespace outside_detail
