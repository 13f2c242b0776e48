/*
 * Turns SIGINT and SIGTERM into exit status 130 through two atomics shared by the handlers and the
 * scope. A scope sets the mode, clears the flag and installs the handlers; its destructor restores
 * the default actions. In cooperative mode the first signal only raises the flag and, outside
 * Windows, starts a three-second alarm.
 */
#include "Interrupts.h"

#include <aerotile/OutputFile.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace aerotile::cli {

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> cooperativeMode{false};

constexpr char kInterrupted[] = "aerotile: interrupted\n";

[[noreturn]] void RemoveAndExit() {
  // Must come first, since _exit runs no destructors that could remove the files.
  kelvane::aerotile::RemovePendingOutputs();
#ifdef _WIN32
  _write(2, kInterrupted, sizeof(kInterrupted) - 1);
  _exit(130);
#else
  const ssize_t ignored = write(STDERR_FILENO, kInterrupted, sizeof(kInterrupted) - 1);
  (void)ignored;
  _exit(130);
#endif
}

extern "C" void OnInterrupt(int) {
  // exchange returns the previous value: false at the first cooperative signal, true at the
  // second, which exits at once.
  if (!cooperativeMode.load() || interrupted.exchange(true)) {
    RemoveAndExit();
  }
#ifndef _WIN32
  alarm(3);
#endif
}

#ifndef _WIN32
extern "C" void OnAlarm(int) { RemoveAndExit(); }

void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}
#endif

}  // namespace

const std::atomic<bool>& InterruptFlag() { return interrupted; }

InterruptScope::InterruptScope(bool cooperative) {
  // Mode and flag are set before the handlers that read them.
  cooperativeMode = cooperative;
  interrupted = false;
#ifdef _WIN32
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#else
  Install(SIGALRM, OnAlarm);
  Install(SIGINT, OnInterrupt);
  Install(SIGTERM, OnInterrupt);
#endif
}

InterruptScope::~InterruptScope() {
#ifdef _WIN32
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#else
  // Cancels a pending alarm, which would otherwise end the process after the scope.
  alarm(0);
  Install(SIGINT, SIG_DFL);
  Install(SIGTERM, SIG_DFL);
#endif
}

void ExitInterrupted() {
  std::fflush(stdout);
  std::cerr << "aerotile: interrupted" << std::endl;
  std::_Exit(130);
}

}  // namespace aerotile::cli
