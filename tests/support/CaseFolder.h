// A scratch folder of the running test case's own, in the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace aerotile::test {

// `prefix`, the process id (it keeps runs of a suite from different build trees apart) and the
// case's name.
inline std::filesystem::path CaseFolderPath(const std::string& prefix) {
#ifdef _WIN32
  const int pid = ::_getpid();
#else
  const int pid = static_cast<int>(::getpid());
#endif
  return std::filesystem::temp_directory_path() /
         (prefix + "-" + std::to_string(pid) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// That folder, made afresh and empty; the case's TearDown removes it.
inline std::filesystem::path FreshCaseFolder(const std::string& prefix) {
  const std::filesystem::path folder = CaseFolderPath(prefix);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace aerotile::test
