// Hand-made JPEG streams for the decoder's tests: marker segments byte by byte, and
// entropy-coded data from DC differences and (run, value) pairs with two fixed code tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "tests/JPEGDecoder/PlainComparison.h"

namespace jpegtest {

using Bytes = std::vector<std::uint8_t>;

// DC table: symbols 0 to 11, each with a 4-bit code equal to the symbol (0000 ... 1011).
inline const std::vector<int>& DcSymbols() {
  static const std::vector<int> symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  return symbols;
}

// AC table: every symbol with an 8-bit code equal to its position in this list: EOB, ZRL,
// run/size 0x01 ... 0xFA, and the invalid run-with-size-0 symbols 0x10 ... 0xE0.
inline const std::vector<int>& AcSymbols() {
  static const std::vector<int> symbols = [] {
    std::vector<int> s = {0x00, 0xF0};
    for (int run = 0; run < 16; ++run) {
      for (int size = 1; size <= 10; ++size) {
        s.push_back(run << 4 | size);
      }
    }
    for (int run = 1; run < 15; ++run) {
      s.push_back(run << 4);
    }
    return s;
  }();
  return symbols;
}

// Writes entropy-coded bits, stuffing a 0x00 after every 0xFF byte.
class BitWriter {
 public:
  void bits(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      current_ = static_cast<std::uint8_t>(current_ << 1 | ((value >> i) & 1));
      if (++filled_ == 8) {
        put(current_);
      }
    }
  }
  // Size category and additional bits of a value (the inverse of EXTEND).
  static std::pair<int, std::uint32_t> Category(int value) {
    int magnitude = std::abs(value);
    int size = 0;
    while (magnitude >> size) {
      ++size;
    }
    const std::uint32_t extra = value >= 0 ? static_cast<std::uint32_t>(value)
                                           : static_cast<std::uint32_t>(value + (1 << size) - 1);
    return {size, extra};
  }
  void dc(int difference) {
    const auto [size, extra] = Category(difference);
    bits(static_cast<std::uint32_t>(size), 4);
    bits(extra, size);
  }
  void acSymbol(int symbol) {
    const auto& symbols = AcSymbols();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (symbols[i] == symbol) {
        bits(static_cast<std::uint32_t>(i), 8);
        return;
      }
    }
    std::abort();
  }
  void ac(int run, int value) {
    const auto [size, extra] = Category(value);
    acSymbol(run << 4 | size);
    bits(extra, size);
  }
  void eob() { acSymbol(0x00); }
  void zrl() { acSymbol(0xF0); }
  // A block of only a DC difference.
  void flatBlock(int difference) {
    dc(difference);
    eob();
  }
  // Completes the last byte with 1-bits.
  void pad() {
    while (filled_ != 0) {
      bits(1, 1);
    }
  }
  // Pads, then writes the marker 0xFF 0xD0 + n.
  void restart(int n) {
    pad();
    bytes_.push_back(0xFF);
    bytes_.push_back(static_cast<std::uint8_t>(0xD0 + n));
  }
  Bytes finish() {
    pad();
    return bytes_;
  }

 private:
  void put(std::uint8_t byte) {
    bytes_.push_back(byte);
    if (byte == 0xFF) {
      bytes_.push_back(0x00);
    }
    current_ = 0;
    filled_ = 0;
  }
  Bytes bytes_;
  std::uint8_t current_ = 0;
  int filled_ = 0;
};

struct FrameComponent {
  int id;
  int h;
  int v;
  int tq;
};

struct ScanComponent {
  int id;
  int td;
  int ta;
};

// Builds a stream segment by segment.
class JpegBuilder {
 public:
  JpegBuilder& soi() { return raw({0xFF, 0xD8}); }
  JpegBuilder& eoi() { return raw({0xFF, 0xD9}); }
  JpegBuilder& raw(std::initializer_list<std::uint8_t> bytes) {
    // One by one: GCC 12 warns (-Wnonnull, wrongly) about inserting an initializer list into a
    // byte vector in optimised builds.
    for (const std::uint8_t byte : bytes) {
      bytes_.push_back(byte);
    }
    return *this;
  }
  JpegBuilder& raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // A marker segment whose length field counts itself and the payload.
  JpegBuilder& segment(int marker, const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    raw({0xFF, static_cast<std::uint8_t>(marker), static_cast<std::uint8_t>(length >> 8),
         static_cast<std::uint8_t>(length & 0xFF)});
    return raw(payload);
  }
  // One table of 64 factors, all `factor`.
  JpegBuilder& dqt(int id, int factor) {
    // Not an insert after the id: GCC 12 warns (-Wnonnull, -Warray-bounds, wrongly) about it
    // in optimised builds.
    Bytes payload(65, static_cast<std::uint8_t>(factor));
    payload[0] = static_cast<std::uint8_t>(id);
    return segment(0xDB, payload);
  }
  static Bytes HuffmanTable(int classAndId, const std::vector<int>& symbols, int length) {
    Bytes payload = {static_cast<std::uint8_t>(classAndId)};
    for (int l = 1; l <= 16; ++l) {
      payload.push_back(static_cast<std::uint8_t>(l == length ? symbols.size() : 0));
    }
    for (int s : symbols) {
      payload.push_back(static_cast<std::uint8_t>(s));
    }
    return payload;
  }
  // DC table `th` and AC table `th` of the fixed codes above.
  JpegBuilder& dht(int th) {
    segment(0xC4, HuffmanTable(th, DcSymbols(), 4));
    return segment(0xC4, HuffmanTable(0x10 | th, AcSymbols(), 8));
  }
  JpegBuilder& sof0(int width, int height, const std::vector<FrameComponent>& components,
                    int precision = 8) {
    Bytes payload = {
        static_cast<std::uint8_t>(precision),     static_cast<std::uint8_t>(height >> 8),
        static_cast<std::uint8_t>(height & 0xFF), static_cast<std::uint8_t>(width >> 8),
        static_cast<std::uint8_t>(width & 0xFF),  static_cast<std::uint8_t>(components.size())};
    for (const auto& c : components) {
      payload.push_back(static_cast<std::uint8_t>(c.id));
      payload.push_back(static_cast<std::uint8_t>(c.h << 4 | c.v));
      payload.push_back(static_cast<std::uint8_t>(c.tq));
    }
    return segment(0xC0, payload);
  }
  JpegBuilder& grey(int width, int height, int h = 1, int v = 1) {
    return sof0(width, height, {{1, h, v, 0}});
  }
  JpegBuilder& dri(int interval) {
    return segment(0xDD, {static_cast<std::uint8_t>(interval >> 8),
                          static_cast<std::uint8_t>(interval & 0xFF)});
  }
  JpegBuilder& sos(const std::vector<ScanComponent>& components, int ss = 0, int se = 63,
                   int a = 0) {
    Bytes payload = {static_cast<std::uint8_t>(components.size())};
    for (const auto& c : components) {
      payload.push_back(static_cast<std::uint8_t>(c.id));
      payload.push_back(static_cast<std::uint8_t>(c.td << 4 | c.ta));
    }
    payload.push_back(static_cast<std::uint8_t>(ss));
    payload.push_back(static_cast<std::uint8_t>(se));
    payload.push_back(static_cast<std::uint8_t>(a));
    return segment(0xDA, payload);
  }
  // SOI, a table of all-`factor` quantisation, both code tables, for a grey frame.
  JpegBuilder& greyHeader(int width, int height, int factor = 1, int h = 1, int v = 1) {
    return soi().dqt(0, factor).dht(0).grey(width, height, h, v).sos({{1, 0, 0}});
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// An allocator that counts, can refuse the n-th request, and checks that every buffer is
// released exactly once.
class CountingAllocator {
 public:
  int failAt = -1;  // index of the request to refuse, or -1
  int requests = 0;
  int releases = 0;
  int doubleReleases = 0;
  std::vector<std::size_t> sizes;  // every request, in order
  std::set<void*> live;

  kelvane::aerotile::JpegDecoder::AllocateFunction allocate() {
    return [this](std::size_t n) -> void* {
      const int index = requests++;
      sizes.push_back(n);
      if (index == failAt) {
        return nullptr;
      }
      void* p = std::malloc(n == 0 ? 1 : n);
      live.insert(p);
      return p;
    };
  }
  kelvane::aerotile::JpegDecoder::ReleaseFunction release() {
    return [this](void* p) {
      ++releases;
      if (live.erase(p) != 1) {
        ++doubleReleases;
        return;
      }
      std::free(p);
    };
  }
  int granted() const { return requests - (failAt >= 0 && failAt < requests ? 1 : 0); }
};

// Decodes with a counting allocator; the decoder is returned so its fields can be inspected.
// Unless an allocation is made to fail, the library's decoder is also run as its callers run
// it and compared with the plain decoder, so every hand-made stream is a differential case.
struct Decoded {
  CountingAllocator allocator;
  std::unique_ptr<kelvane::aerotile::JpegDecoder> decoder;
};

inline std::unique_ptr<Decoded> Decode(
    const Bytes& bytes, int failAt = -1,
    std::uint64_t pixelLimit = kelvane::aerotile::JpegDecoder::kNoPixelLimit) {
  auto decoded = std::make_unique<Decoded>();
  decoded->allocator.failAt = failAt;
  decoded->decoder = std::make_unique<kelvane::aerotile::JpegDecoder>(
      bytes.data(), static_cast<std::int32_t>(bytes.size()), decoded->allocator.allocate(),
      decoded->allocator.release(), pixelLimit);
  if (failAt < 0) {
    EXPECT_EQ(jpegoracle::DifferencesFromPlain(bytes.data(), bytes.size(), pixelLimit), "");
  }
  return decoded;
}

}  // namespace jpegtest
