#include <kerr/KerrException.h>

namespace {
thread_local KerrException* innermost = nullptr;
}

KerrError::KerrError(const std::string& what) : std::runtime_error(what) {}

KerrException::KerrException(const char* sourceFile, const char* functionName)
    : sourceFile_(sourceFile ? sourceFile : ""),
      functionName_(functionName ? functionName : ""),
      outer_(innermost) {
  innermost = this;
}

KerrException::~KerrException() {
  if (innermost == this) {
    innermost = outer_;
    return;
  }
  // Contexts on the stack end innermost first; this handles one that was made on the heap
  // and outlived a context opened after it.
  for (KerrException* c = innermost; c != nullptr; c = c->outer_) {
    if (c->outer_ == this) {
      c->outer_ = outer_;
      return;
    }
  }
}

void KerrException::Check(int point) {
  checkpoint_ = point;
  if (failure_.empty()) return;
  std::string message = std::move(failure_);
  failure_.clear();
  throw KerrError(std::string(functionName_) + " (" + sourceFile_ + ", checkpoint " +
                  std::to_string(point) + "): " + message);
}

void KerrException::Fail(const std::string& message) {
  KerrException* context = innermost;
  if (context == nullptr) return;
  // The first failure is the cause; later ones are usually its consequences.
  if (!context->failure_.empty()) return;
  context->failure_ = message.empty() ? std::string("failure") : message;
}

std::string KerrException::Chain() {
  std::string chain;
  for (const KerrException* c = innermost; c != nullptr; c = c->outer_) {
    std::string link = std::string(c->sourceFile_) + ":" + c->functionName_;
    chain = chain.empty() ? link : link + " > " + chain;
  }
  return chain;
}
