// Whole files for tests: any file's bytes, and the files of the test data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace aerotile::test {

// The bytes of a file; empty when it cannot be read.
inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of the test data, `name` relative to it ("service/x.json"); a missing one fails the
// case.
inline std::string TestData(const std::string& name) {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace aerotile::test
