// "aerotile decode": the tool run as a process on real files.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "support/CaseFolder.h"
#include "support/Files.h"
#include "support/GdalImages.h"
#include "support/RunTool.h"

namespace {

using aerotile::test::Slurp;

namespace fs = std::filesystem;
using kelvane::aerotile::JpegDecoder;
using kelvane::aerotile::JpegResult;

std::string DataFile(const std::string& name) {
  return std::string(AEROTILE_TEST_DATA) + "/" + name;
}

class DecodeCommandTest : public testing::Test {
 protected:
  void SetUp() override { directory_ = aerotile::test::FreshCaseFolder("aerotile-decode"); }
  void TearDown() override { fs::remove_all(directory_); }

  // Runs the tool; returns its exit status, with its standard error in `error`.
  int Run(const std::string& arguments, std::string& error) {
    const aerotile::test::ToolRun run = aerotile::test::RunTool(arguments, directory_);
    error = run.err;
    return run.status;
  }

  fs::path directory_;
};

// The decoder's own output for a file: interleaved RGB or the grey plane.
std::vector<unsigned char> Decoded(const std::string& file, int& width, int& height,
                                   int& channels) {
  const std::string bytes = Slurp(file);
  const JpegDecoder decoder(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()),
      [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
  EXPECT_EQ(decoder.result, JpegResult::Ok);
  width = decoder.imageWidth;
  height = decoder.imageHeight;
  channels = decoder.componentCount;
  const unsigned char* samples = channels == 3 ? decoder.rgbImage : decoder.components[0].plane;
  return std::vector<unsigned char>(samples, samples + width * height * channels);
}

TEST_F(DecodeCommandTest, PngOfTheTileHoldsTheDecodedPixels) {
  const fs::path png = directory_ / "tile.png";
  std::string error;
  ASSERT_EQ(Run("decode \"" + DataFile("service/tile-streetside-256.jpg") + "\" -o \"" +
                    png.string() + "\"",
                error),
            0)
      << error;
  int width = 0, height = 0, channels = 0;
  const auto expected =
      Decoded(DataFile("service/tile-streetside-256.jpg"), width, height, channels);
  GDALAllRegister();
  GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(png.string().c_str(), GA_ReadOnly));
  ASSERT_NE(dataset, nullptr);
  EXPECT_EQ(dataset->GetRasterXSize(), 256);
  EXPECT_EQ(dataset->GetRasterYSize(), 256);
  ASSERT_EQ(dataset->GetRasterCount(), 3);
  std::vector<unsigned char> pixels(expected.size());
  for (int band = 1; band <= 3; ++band) {
    ASSERT_EQ(
        dataset->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, 256, 256, pixels.data() + band - 1,
                                               256, 256, GDT_Byte, 3, 256 * 3, nullptr),
        CE_None);
  }
  GDALClose(dataset);
  EXPECT_EQ(pixels, expected);
}

TEST_F(DecodeCommandTest, PnmByExtension) {
  struct PnmCase {
    std::string file;
    std::string output;
    std::string magic;
  };
  for (const PnmCase& c : {PnmCase{"jpeg/s422-101x13.jpg", "colour.ppm", "P6"},
                           PnmCase{"jpeg/grey-2x2-37x29.jpg", "grey.pgm", "P5"},
                           PnmCase{"jpeg/grey-64x64.jpg", "grey.PGM", "P5"}}) {
    SCOPED_TRACE(c.file);
    std::string error;
    const fs::path output = directory_ / c.output;
    ASSERT_EQ(
        Run("decode \"" + DataFile(c.file) + "\" --engine builtin -o \"" + output.string() + "\"",
            error),
        0)
        << error;
    int width = 0, height = 0, channels = 0;
    const auto expected = Decoded(DataFile(c.file), width, height, channels);
    const std::string header =
        c.magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const std::string written = Slurp(output);
    ASSERT_EQ(written.substr(0, header.size()), header);
    EXPECT_EQ(written.substr(header.size()), std::string(expected.begin(), expected.end()));
  }
}

TEST_F(DecodeCommandTest, GdalEngineWritesTheTile) {
  std::string error;
  const fs::path output = directory_ / "gdal.ppm";
  ASSERT_EQ(Run("decode \"" + DataFile("service/tile-streetside-256.jpg") +
                    "\" --engine gdal -o \"" + output.string() + "\"",
                error),
            0)
      << error;
  const std::string written = Slurp(output);
  EXPECT_EQ(written.substr(0, 15), "P6\n256 256\n255\n");
  EXPECT_EQ(written.size(), 15u + 256 * 256 * 3);
}

TEST_F(DecodeCommandTest, GdalEngineRefusesAnImageLargerThanATile) {
  // DecodeTile gives the top-left 256 x 256 pixels of a larger image; written as the image,
  // that crop would be a wrong result.
  const std::vector<unsigned char> plane(2048u * 1024u, 128);
  const fs::path input = directory_ / "wide.jpg";
  std::ofstream(input, std::ios::binary)
      << aerotile::test::EncodeImage("JPEG", 2048, 1024, {plane, plane, plane});
  const fs::path output = directory_ / "wide.png";
  std::string error;
  EXPECT_EQ(
      Run("decode \"" + input.string() + "\" --engine gdal -o \"" + output.string() + "\"", error),
      1);
  EXPECT_NE(error.find("the image is 2048 x 1024 pixels, and DecodeTile decodes 256 x 256 tiles "
                       "only"),
            std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(output));
  // The builtin decoder takes it whole.
  EXPECT_EQ(Run("decode \"" + input.string() + "\" -o \"" + output.string() + "\"", error), 0)
      << error;
  EXPECT_EQ(aerotile::test::DecodeWithGdal(Slurp(output)).width, 2048);
}

TEST_F(DecodeCommandTest, RefusedInputsNameTheResult) {
  const fs::path truncated = directory_ / "truncated.jpg";
  {
    const std::string tile = Slurp(DataFile("service/tile-streetside-256.jpg"));
    std::ofstream(truncated, std::ios::binary) << tile.substr(0, 700) << "\xFF\x12";
  }
  const fs::path text = directory_ / "text.jpg";
  std::ofstream(text, std::ios::binary) << "no picture here";
  struct RefusalCase {
    std::string input;
    std::string words;
  };
  const std::string baseline =
      " is not supported (the builtin decoder reads baseline JPEGs of 1 or 3 components)";
  for (const RefusalCase& c : {
           RefusalCase{DataFile("jpeg/progressive-64x64.jpg"), "a progressive JPEG" + baseline},
           RefusalCase{DataFile("jpeg/arithmetic-64x64.jpg"),
                       "an arithmetic-coded JPEG" + baseline},
           RefusalCase{DataFile("jpeg/four-component-16x16.jpg"),
                       "a JPEG of 4 colour components" + baseline},
           RefusalCase{truncated.string(), "the JPEG is damaged or cut short"},
           RefusalCase{text.string(),
                       "the file is not a JPEG (it does not begin with a JPEG's start marker)"},
       }) {
    SCOPED_TRACE(c.input);
    std::string error;
    const fs::path output = directory_ / "out.png";
    EXPECT_EQ(Run("decode \"" + c.input + "\" -o \"" + output.string() + "\"", error), 1);
    EXPECT_EQ(error, "aerotile: cannot decode " + c.input + ": " + c.words + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace

namespace {

// A baseline JPEG of 156 bytes that claims side x side pixels (4:2:0) and holds no scan data
// at all: past the end of the data the bit reader reads 1-bits, on which its tables decode
// every block, so without a limit it decodes in full (65535 x 65535: 22 GB of planes).
std::string Bomb(int side) {
  auto segment = [](int marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)} +
           payload;
  };
  const std::string size = {static_cast<char>(side >> 8), static_cast<char>(side & 0xFF)};
  std::string bytes = "\xFF\xD8";
  bytes += segment(0xFE, "bomb");
  bytes += segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
  bytes += segment(0xC0, std::string("\x08", 1) + size + size +
                             std::string("\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00", 10));
  // DC and AC table: the two codes of one bit, 0 and 1, both for symbol 0 (DC difference 0,
  // EOB), so that any bits, 1-bits included, decode as flat blocks.
  std::string dht = std::string("\x00\x02", 2) + std::string(15, '\0') + std::string(2, '\0');
  dht += std::string("\x10\x02", 2) + std::string(15, '\0') + std::string(2, '\0');
  bytes += segment(0xC4, dht);
  bytes += segment(0xDA, std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 10));
  return bytes + "\xFF\xD9";
}

TEST_F(DecodeCommandTest, PixelLimitRefusesBombsBeforeDecoding) {
  const fs::path bomb = directory_ / "bomb.jpg";
  std::ofstream(bomb, std::ios::binary) << Bomb(65535);
  ASSERT_EQ(fs::file_size(bomb), 156u);
  const fs::path output = directory_ / "bomb.png";
  std::string error;
  EXPECT_EQ(Run("decode \"" + bomb.string() + "\" -o \"" + output.string() + "\"", error), 1);
  EXPECT_EQ(error, "aerotile: cannot decode " + bomb.string() +
                       ": the image is 65535 x 65535 pixels, larger than --max-pixels 178956970\n");
  EXPECT_FALSE(fs::exists(output));

  // The limit is the option's: a 64 x 64 image (4096 pixels) passes at 4096 and not below.
  const std::string small = DataFile("jpeg/s444-64x64.jpg");
  EXPECT_EQ(Run("decode \"" + small + "\" --max-pixels 4095 -o \"" + output.string() + "\"", error),
            1);
  EXPECT_NE(error.find("64 x 64 pixels, larger than --max-pixels 4095"), std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(Run("decode \"" + small + "\" --max-pixels 4096 -o \"" + output.string() + "\"", error),
            0)
      << error;
  EXPECT_TRUE(fs::exists(output));
  // A smaller bomb under a raised limit is decoded (on its 1-bits) like any image.
  const fs::path smallBomb = directory_ / "small-bomb.jpg";
  std::ofstream(smallBomb, std::ios::binary) << Bomb(64);
  EXPECT_EQ(
      Run("decode \"" + smallBomb.string() + "\" -o \"" + (directory_ / "b.ppm").string() + "\"",
          error),
      0)
      << error;
}

// Only the named output and the tool's own capture files: no temporary file is left.
std::vector<std::string> OutputFiles(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tool-", 0) != 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DecodeCommandTest, OutputIsWholeOrAbsent) {
  const std::string tile = DataFile("service/tile-streetside-256.jpg");
  std::string error;
  // Complete: the output alone, under its own name.
  ASSERT_EQ(Run("decode \"" + tile + "\" -o out.ppm", error), 0) << error;
  EXPECT_EQ(OutputFiles(directory_), std::vector<std::string>{"out.ppm"});
  const std::string whole = Slurp(directory_ / "out.ppm");
  // A refused decode leaves an existing output as it was.
  ASSERT_EQ(Run("decode \"" + DataFile("jpeg/progressive-64x64.jpg") + "\" -o out.ppm", error), 1);
  EXPECT_EQ(Slurp(directory_ / "out.ppm"), whole);
  // A write that fails part way (a file size limit of 4 KiB, as a full disk would) leaves
  // neither the output nor a temporary file, and the old output as it was.
  const aerotile::test::ToolRun limited = aerotile::test::RunTool(
      "decode \"" + tile + "\" -o out.ppm", directory_, "ulimit -f 8; trap '' XFSZ;");
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.err.find("cannot write"), std::string::npos) << limited.err;
  EXPECT_EQ(OutputFiles(directory_), std::vector<std::string>{"out.ppm"});
  EXPECT_EQ(Slurp(directory_ / "out.ppm"), whole);
  const aerotile::test::ToolRun fresh = aerotile::test::RunTool(
      "decode \"" + tile + "\" -o new.png", directory_, "ulimit -f 8; trap '' XFSZ;");
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(OutputFiles(directory_), std::vector<std::string>{"out.ppm"});
}

}  // namespace
