// Error context of the common library.
//
// A KerrException names the place a piece of work runs in: the source file and the qualified
// function. It lives on the stack for the duration of that work; the contexts of one thread
// form a chain, innermost last, that error reports can quote. Code running inside a context
// may record a failure with Fail(); the next Check() of that context then throws it.
#pragma once

#include <aerotile/Export.h>

#include <stdexcept>
#include <string>

// Thrown by KerrException::Check when a failure was recorded in the context.
class AEROTILE_API KerrError : public std::runtime_error {
 public:
  explicit KerrError(const std::string& what);
};

class AEROTILE_API KerrException {
 public:
  KerrException(const char* sourceFile, const char* functionName);
  ~KerrException();
  KerrException(const KerrException&) = delete;
  KerrException& operator=(const KerrException&) = delete;

  // Marks checkpoint `point` of the work. Returns normally unless a failure was recorded in
  // this context, which it then throws as KerrError "function (file, checkpoint N): message".
  void Check(int point);

  // Records a failure in the innermost context of the calling thread; without a context,
  // nothing happens.
  static void Fail(const std::string& message);

  // The calling thread's chain of contexts, outermost first: "fileA:funcA > fileB:funcB".
  static std::string Chain();

  const char* SourceFile() const { return sourceFile_; }
  const char* FunctionName() const { return functionName_; }
  int LastCheckpoint() const { return checkpoint_; }

 private:
  const char* sourceFile_;
  const char* functionName_;
  int checkpoint_ = 0;
  std::string failure_;
  KerrException* outer_;
};
