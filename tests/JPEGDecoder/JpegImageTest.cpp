// JpegDecoder on real files made with cjpeg from a photograph, compared with libjpeg-turbo's
// decode of the same bytes.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "JpegBuilder.h"

namespace {

using kelvane::aerotile::JpegDecoder;
using kelvane::aerotile::JpegResult;
using kelvane::aerotile::ToString;
using namespace jpegtest;

// Largest difference allowed between a sample of ours and libjpeg-turbo's. The two decoders
// differ in their inverse transform and, for subsampled chroma, in their upsampling filter
// (4-tap cubic here, triangle there), which moves single samples at sharp chroma edges.
constexpr int kMaxSampleDifference = 24;
// And the least peak signal-to-noise ratio over the whole image, in dB.
constexpr double kMinPsnr = 40.0;

// A file that cannot be opened gives an empty vector and no error, so the tests have to notice
// missing data themselves.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string DataFile(const std::string& name) {
  return std::string(AEROTILE_TEST_DATA) + "/" + name;
}

// A reference image as packed rows with one or three samples per pixel. Empty samples mean that
// the reference decode failed.
struct Reference {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> samples;
};

// Reads the header first, because the buffer can be sized only once the dimensions are known. The
// pitch of 0 asks the library for rows without padding, which lets the caller compare by a single
// running index.
Reference TurboDecode(const Bytes& bytes, int channels) {
  Reference ref;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                          &ref.width, &ref.height, &subsampling, &colourspace) == 0) {
    ref.samples.resize(static_cast<std::size_t>(ref.width) * ref.height * channels);
    if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                      ref.samples.data(), ref.width, 0, ref.height,
                      channels == 1 ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0) {
      // Discards a partly decoded image, so that a failure reaches the caller as a wrong sample
      // count and not as a misleading comparison.
      ref.samples.clear();
    }
  }
  tjDestroy(handle);
  return ref;
}

struct ImageCase {
  const char* file;
  int width;
  int height;
  int components;
};

class JpegImageTest : public testing::TestWithParam<ImageCase> {};

TEST_P(JpegImageTest, MatchesLibjpegTurbo) {
  const ImageCase& c = GetParam();
  const Bytes bytes = ReadFile(DataFile(c.file));
  ASSERT_FALSE(bytes.empty()) << c.file;
  const auto decoded = Decode(bytes);
  const JpegDecoder& d = *decoded->decoder;
  ASSERT_STREQ(ToString(d.result), "Ok");
  ASSERT_EQ(d.imageWidth, c.width);
  ASSERT_EQ(d.imageHeight, c.height);
  ASSERT_EQ(d.componentCount, c.components);
  const Reference ref = TurboDecode(bytes, c.components);
  // Besides catching a failed reference decode, this guarantees that the loop below covers exactly
  // width * height * components samples.
  ASSERT_EQ(ref.samples.size(), static_cast<std::size_t>(c.width) * c.height * c.components);
  const unsigned char* ours;
  if (c.components == 3) {
    ours = d.rgbImage;
  } else {
    // A grey image has no RGB copy to compare, so its plane is read directly. The running index is
    // right only when no padding follows a row, hence the stride must equal the width even for a
    // width such as 37.
    const auto& grey = d.components[0];
    ASSERT_EQ(grey.planeStride, c.width);
    ASSERT_EQ(grey.planeWidth, c.width);
    ASSERT_EQ(grey.planeHeight, c.height);
    ours = grey.plane;
  }
  // Starting at -1 lets the first sample set the position even when its difference is 0.
  int worst = -1;
  std::size_t worstAt = 0;
  double squares = 0;
  for (std::size_t i = 0; i < ref.samples.size(); ++i) {
    const int difference = std::abs(ours[i] - ref.samples[i]);
    squares += static_cast<double>(difference) * difference;
    if (difference > worst) {
      worst = difference;
      worstAt = i;
    }
  }
  const double mse = squares / static_cast<double>(ref.samples.size());
  // Identical images would divide by zero, so they get a fixed 99 dB. The limit of 40 dB
  // corresponds to a mean square error of 65025 / 10000 = 6.5, a typical difference of about 2.5
  // levels.
  const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  // Turns the sample index back into a position for the messages. In a 37-wide colour image, index
  // 1003 is pixel 334, channel 1, which lies at column 1 of row 9.
  const std::size_t pixel = worstAt / c.components;
  RecordProperty("psnr", std::to_string(psnr));
  std::printf("[ PSNR ] %-32s %6.2f dB, worst sample difference %d at (%zu, %zu)\n", c.file, psnr,
              worst, pixel % c.width, pixel / c.width);
  EXPECT_LE(worst, kMaxSampleDifference)
      << "worst at pixel (" << pixel % c.width << ", " << pixel / c.width << "), channel "
      << worstAt % c.components << ": ours " << int{ours[worstAt]} << ", libjpeg-turbo "
      << int{ref.samples[worstAt]};
  EXPECT_GE(psnr, kMinPsnr);

  // Must follow the last use of d and ours, since both refer to memory that goes away with the
  // decoder. The allocator outlives it and shows whether each block was returned once.
  decoded->decoder.reset();
  EXPECT_TRUE(decoded->allocator.live.empty());
  EXPECT_EQ(decoded->allocator.doubleReleases, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegImageTest,
                         testing::Values(ImageCase{"service/tile-streetside-256.jpg", 256, 256, 3},
                                         ImageCase{"jpeg/s444-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/s422-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/s420-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/s440-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/s411-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/grey-64x64.jpg", 64, 64, 1},
                                         ImageCase{"jpeg/grey-2x2-64x64.jpg", 64, 64, 1},
                                         ImageCase{"jpeg/grey-2x2-37x29.jpg", 37, 29, 1},
                                         ImageCase{"jpeg/restart5-s420-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/restart2-s420-37x29.jpg", 37, 29, 3},
                                         ImageCase{"jpeg/restart-row-s444-37x29.jpg", 37, 29, 3},
                                         ImageCase{"jpeg/optimised-s420-64x64.jpg", 64, 64, 3},
                                         ImageCase{"jpeg/s420-37x29.jpg", 37, 29, 3},
                                         ImageCase{"jpeg/s422-101x13.jpg", 101, 13, 3},
                                         ImageCase{"jpeg/s420-16x16.jpg", 16, 16, 3},
                                         ImageCase{"jpeg/s420-320x200.jpg", 320, 200, 3}),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                           // gtest accepts just letters, digits and underscores in a test name, so
                           // jpeg/s420-16x16.jpg becomes jpeg_s420_16x16_jpg. Names must also be
                           // unique: two paths that differ in punctuation alone would collide.
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

TEST(JpegImageRefusalTest, FormatsOutsideBaseline) {
  Bytes twelveBit = ReadFile(DataFile("jpeg/s444-64x64.jpg"));
  // The precision byte of the frame header, hand-set to 12 (cjpeg makes only 8-bit files).
  for (std::size_t i = 0; i + 4 < twelveBit.size(); ++i) {
    if (twelveBit[i] == 0xFF && twelveBit[i + 1] == 0xC0) {
      twelveBit[i + 4] = 12;
      break;
    }
  }
  struct RefusalCase {
    std::string name;
    Bytes bytes;
    JpegResult expected;
  };
  const std::vector<RefusalCase> cases = {
      {"progressive", ReadFile(DataFile("jpeg/progressive-64x64.jpg")), JpegResult::Unsupported},
      {"arithmetic-coded", ReadFile(DataFile("jpeg/arithmetic-64x64.jpg")),
       JpegResult::Unsupported},
      {"four components (GDAL's CMYK)", ReadFile(DataFile("jpeg/four-component-16x16.jpg")),
       JpegResult::Unsupported},
      {"12-bit", twelveBit, JpegResult::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.bytes.size(), 100u);
    const auto decoded = Decode(c.bytes);
    EXPECT_STREQ(ToString(decoded->decoder->result), ToString(c.expected));
    // The refusal must come before the decoder asks for any memory, so an unsupported file costs
    // no allocation whatever dimensions it declares.
    EXPECT_EQ(decoded->allocator.requests, 0);
  }
}

// A complete decode first counts the requests, then the file is decoded once for each of them with
// that one refused. The files differ in their chroma layout, and so in which upsampling passes are
// interrupted.
TEST(JpegImageAllocationTest, EachAllocationFailingInTurn) {
  for (const char* file : {"jpeg/s420-37x29.jpg", "jpeg/s411-64x64.jpg", "jpeg/s440-64x64.jpg",
                           "jpeg/grey-2x2-37x29.jpg"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = ReadFile(DataFile(file));
    const auto complete = Decode(bytes);
    ASSERT_EQ(complete->decoder->result, JpegResult::Ok);
    const int requests = complete->allocator.requests;
    for (int failAt = 0; failAt < requests; ++failAt) {
      SCOPED_TRACE(failAt);
      const auto decoded = Decode(bytes, failAt);
      EXPECT_STREQ(ToString(decoded->decoder->result), "OutOfMemory");
      EXPECT_EQ(decoded->allocator.requests, failAt + 1);  // nothing asked after the failure
      // The count of granted blocks is taken before the decoder is destroyed and compared with the
      // releases after it, so a leak at any point of failure shows up.
      const int granted = decoded->allocator.granted();
      decoded->decoder.reset();
      EXPECT_EQ(decoded->allocator.releases, granted);
      EXPECT_EQ(decoded->allocator.doubleReleases, 0);
      EXPECT_TRUE(decoded->allocator.live.empty());
    }
  }
}

}  // namespace
