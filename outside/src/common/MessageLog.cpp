/*
 * Sends each message to the installed sink, or to standard error when there is none. The sink is
 * fetched anew for every message, so a swap takes effect from the next one on.
 */
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <cstdio>
#include <string>

#include "Replaceable.h"

namespace {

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
    // The shared pointer keeps this sink alive through the call, even if another thread swaps it
    // out meanwhile.
    const auto sink = outside_detail::Installed<kerr_MessageSink>().Get();
    if (sink) {
      (*sink)(level, text);
    } else {
      WriteToStandardError(level, text);
    }
  } catch (...) {
  }
}

kerr_MessageSink kerr_SetMessageSink(kerr_MessageSink sink) {
  return outside_detail::Installed<kerr_MessageSink>().Swap(std::move(sink));
}
