// Compressed bombs for tests: a small gzip body that inflates to a large one.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace aerotile::test {

// `inflated` bytes of `fill`, gzip-compressed without ever holding them: about a thousandfold
// smaller.
inline std::string GzipOfRepeated(std::size_t inflated, char fill) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string block(1 << 20, fill);
  std::string out;
  std::string chunk(1 << 16, '\0');
  std::size_t left = inflated;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t n = std::min(left, block.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace aerotile::test
