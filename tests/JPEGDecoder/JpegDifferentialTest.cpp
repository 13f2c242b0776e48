// The library's decoder against the plain decoder, byte for byte: on every test image, on
// tiles re-encoded from a photograph in every chroma layout, and on damaged copies of them
// (bytes overwritten, markers planted, the stream cut short), which drive the corrupt-data
// paths of the entropy decoder.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "JpegBuilder.h"
#include "tests/JPEGDecoder/PlainComparison.h"

namespace {

using jpegtest::Bytes;
namespace fs = std::filesystem;

constexpr std::uint64_t kPixelLimit = 4u << 20;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Named {
  std::string name;
  Bytes bytes;
};

// Re-encodes a window of the test photograph (the 320 x 200 image, scaled up by libjpeg-turbo's
// own decode) with every subsampling at quality 85, and with restart markers.
std::vector<Named> Encoded() {
  const Bytes source = ReadFile(fs::path(AEROTILE_TEST_DATA) / "jpeg/s420-320x200.jpg");
  tjhandle decompress = tjInitDecompress();
  std::vector<unsigned char> rgb(320 * 200 * 3);
  std::vector<Named> out;
  if (tjDecompress2(decompress, source.data(), source.size(), rgb.data(), 320, 0, 200, TJPF_RGB,
                    0) != 0) {
    tjDestroy(decompress);
    return out;
  }
  tjDestroy(decompress);
  const std::pair<int, const char*> layouts[] = {{TJSAMP_420, "420"}, {TJSAMP_444, "444"},
                                                 {TJSAMP_422, "422"}, {TJSAMP_440, "440"},
                                                 {TJSAMP_411, "411"}, {TJSAMP_GRAY, "grey"}};
  for (const auto& [subsampling, name] : layouts) {
    for (const int quality : {85, 100}) {
      tjhandle compress = tjInitCompress();
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      if (tjCompress2(compress, rgb.data(), 317, 320 * 3, 197, TJPF_RGB, &jpeg, &size, subsampling,
                      quality, 0) == 0) {
        out.push_back({std::string(name) + "-q" + std::to_string(quality) + "-317x197",
                       Bytes(jpeg, jpeg + size)});
      }
      tjFree(jpeg);
      tjDestroy(compress);
    }
  }
  return out;
}

std::vector<Named> Inputs() {
  std::vector<Named> inputs;
  for (const auto& entry : fs::directory_iterator(fs::path(AEROTILE_TEST_DATA) / "jpeg")) {
    inputs.push_back({entry.path().filename().string(), ReadFile(entry.path())});
  }
  inputs.push_back({"tile-streetside-256.jpg",
                    ReadFile(fs::path(AEROTILE_TEST_DATA) / "service/tile-streetside-256.jpg")});
  for (Named& encoded : Encoded()) {
    inputs.push_back(std::move(encoded));
  }
  return inputs;
}

TEST(JpegDifferentialTest, ImagesDecodeToThePlainDecodersBytes) {
  const auto inputs = Inputs();
  ASSERT_GE(inputs.size(), 30u);
  for (const Named& input : inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(jpegoracle::DifferencesFromPlain(input.bytes.data(), input.bytes.size(), kPixelLimit),
              "");
  }
}

TEST(JpegDifferentialTest, DamagedImagesDecodeToThePlainDecodersBytes) {
  std::mt19937 random(20261222);
  const std::uint8_t planted[] = {0xFF, 0x00, 0xD0, 0xD3, 0xD9, 0xC4, 0xDA, 0x80, 0x7F};
  for (const Named& input : Inputs()) {
    SCOPED_TRACE(input.name);
    const std::size_t size = input.bytes.size();
    for (int round = 0; round < 60; ++round) {
      Bytes damaged = input.bytes;
      const int kind = round % 4;
      if (kind == 0) {
        damaged.resize(std::uniform_int_distribution<std::size_t>(0, size)(random));
      } else {
        // Overwrite a few bytes past the first few hundred, mostly in the entropy-coded data.
        const int count = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < count; ++i) {
          const std::size_t at = std::uniform_int_distribution<std::size_t>(
              std::min<std::size_t>(size - 1, kind == 1 ? 0 : 300), size - 1)(random);
          damaged[at] =
              kind == 3 ? planted[random() % sizeof(planted)] : static_cast<std::uint8_t>(random());
        }
      }
      const std::string difference =
          jpegoracle::DifferencesFromPlain(damaged.data(), damaged.size(), kPixelLimit);
      if (!difference.empty()) {
        ADD_FAILURE() << "round " << round << ": " << difference;
        break;
      }
    }
  }
}

}  // namespace

namespace {

// Many table definitions in front of the tile's own (which replace them) and in front of its
// scan (which then decodes with the last of them): every definition must replace the one
// before it whole, whatever its code lengths.
TEST(JpegDifferentialTest, RepeatedTableDefinitions) {
  const Bytes tile = ReadFile(fs::path(AEROTILE_TEST_DATA) / "service/tile-streetside-256.jpg");
  std::mt19937 random(99);
  Bytes definitions;
  for (int segment = 0; segment < 150; ++segment) {
    Bytes payload;
    for (const int classAndId : {0x00, 0x01, 0x10, 0x11}) {
      payload.push_back(static_cast<std::uint8_t>(classAndId));
      std::int32_t freeCount = 65536;
      Bytes symbols;
      for (int length = 1; length <= 16; ++length) {
        const std::int32_t spread = 1 << (16 - length);
        const int most = std::min<std::int32_t>(255, freeCount / spread);
        const int n = most == 0 ? 0 : static_cast<int>(random() % (std::min(most, 12) + 1));
        freeCount -= n * spread;
        payload.push_back(static_cast<std::uint8_t>(n));
        for (int i = 0; i < n; ++i) {
          symbols.push_back(static_cast<std::uint8_t>(random() % 12));
        }
      }
      payload.insert(payload.end(), symbols.begin(), symbols.end());
    }
    const std::size_t length = payload.size() + 2;
    definitions.insert(definitions.end(), {0xFF, 0xC4, static_cast<std::uint8_t>(length >> 8),
                                           static_cast<std::uint8_t>(length & 0xFF)});
    definitions.insert(definitions.end(), payload.begin(), payload.end());
  }
  const std::uint8_t marker[] = {0xFF, 0xDA};
  const auto sos = std::search(tile.begin(), tile.end(), std::begin(marker), std::end(marker));
  ASSERT_NE(sos, tile.end());
  Bytes first(tile.begin(), tile.begin() + 2);
  first.insert(first.end(), definitions.begin(), definitions.end());
  first.insert(first.end(), tile.begin() + 2, tile.end());
  Bytes last(tile.begin(), sos);
  last.insert(last.end(), definitions.begin(), definitions.end());
  last.insert(last.end(), sos, tile.end());
  for (const Bytes* stream : {&first, &last}) {
    EXPECT_EQ(jpegoracle::DifferencesFromPlain(stream->data(), stream->size(), kPixelLimit), "");
  }
}

}  // namespace
