// "aerotile decode": the tool run as a process on real files.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "support/RunTool.h"

namespace {

namespace fs = std::filesystem;
using kelvane::aerotile::JpegDecoder;
using kelvane::aerotile::JpegResult;

std::string DataFile(const std::string& name) {
  return std::string(AEROTILE_TEST_DATA) + "/" + name;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DecodeCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ =
        fs::temp_directory_path() /
        ("aerotile-decode-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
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
  const std::string bytes = ReadAll(file);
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
    const std::string written = ReadAll(output);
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
  const std::string written = ReadAll(output);
  EXPECT_EQ(written.substr(0, 15), "P6\n256 256\n255\n");
  EXPECT_EQ(written.size(), 15u + 256 * 256 * 3);
}

TEST_F(DecodeCommandTest, RefusedInputsNameTheResult) {
  const fs::path truncated = directory_ / "truncated.jpg";
  {
    const std::string tile = ReadAll(DataFile("service/tile-streetside-256.jpg"));
    std::ofstream(truncated, std::ios::binary) << tile.substr(0, 700) << "\xFF\x12";
  }
  const fs::path text = directory_ / "text.jpg";
  std::ofstream(text, std::ios::binary) << "no picture here";
  struct RefusalCase {
    std::string input;
    std::string code;
  };
  for (const RefusalCase& c :
       {RefusalCase{DataFile("jpeg/progressive-64x64.jpg"), "Unsupported"},
        RefusalCase{truncated.string(), "SyntaxError"}, RefusalCase{text.string(), "NotAJpeg"}}) {
    SCOPED_TRACE(c.input);
    std::string error;
    const fs::path output = directory_ / "out.png";
    EXPECT_EQ(Run("decode \"" + c.input + "\" -o \"" + output.string() + "\"", error), 1);
    EXPECT_EQ(error, "aerotile: cannot decode " + c.input + ": " + c.code + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
