#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

struct LogState {
  std::mutex mutex;
  std::shared_ptr<const kerr_MessageSink> sink;
};

// Never destroyed: a message logged by a static destructor at exit must still find it.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

std::string LevelName(int level) {
  switch (level) {
    case 0:
      return "debug";
    case 1:
      return "info";
    case 2:
      return "warning";
    case 3:
      return "error";
    default:
      return "level " + std::to_string(level);
  }
}

void WriteToStandardError(int level, const std::wstring& text) {
  const std::string line = "aerotile [" + LevelName(level) + "]: " + ktxt::narrow(text) + "\n";
  // One write per message, so that lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void kerr_MessageLog(int level, const std::wstring& text) {
  try {
    std::shared_ptr<const kerr_MessageSink> sink;
    {
      LogState& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      sink = state.sink;
    }
    // The sink runs outside the lock, so it may log or replace the sink itself.
    if (sink) {
      (*sink)(level, text);
    } else {
      WriteToStandardError(level, text);
    }
  } catch (...) {
  }
}

kerr_MessageSink kerr_SetMessageSink(kerr_MessageSink sink) {
  auto next = sink ? std::make_shared<const kerr_MessageSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const kerr_MessageSink> previous;
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    previous = std::move(state.sink);
    state.sink = std::move(next);
  }
  return previous ? *previous : kerr_MessageSink();
}
