// DecodeJPEG: from a stream into the three layers of a pixel stack.
#include <aerotile/JPEGDecoder.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "JpegBuilder.h"

namespace {

using kelvane::aerotile::DecodeJPEG;
using kelvane::aerotile::JpegDecoder;
using kelvane::aerotile::JpegResult;
using namespace jpegtest;

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened gives an empty string rather than an error of its own.
std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sample that still has this value counts as not written; a write of 0x5A itself cannot be told
// apart.
constexpr unsigned char kUntouched = 0x5A;

// What the layers hold before a call: each one value (kUntouched, as a new stack's layers hold
// zeros), which a tile is written into while it decodes, or an image, which a tile is written
// into only once its scan decoded.
enum class Before { OneValue, AnImage };

unsigned char SampleBefore(Before before, std::size_t layer, std::size_t i) {
  return before == Before::OneValue ? kUntouched
                                    : static_cast<unsigned char>((i * 7 + i / 251 + layer * 85));
}

// Three layers over buffers of `capacity` samples each (more than the layers' width x height
// when `spare` is given), filled as `before` says.
struct Layers {
  Layers(int width, int height, std::size_t spare = 0, Before before_ = Before::OneValue)
      : before(before_),
        buffers(3, std::vector<unsigned char>(static_cast<std::size_t>(width) * height + spare)) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < buffers[c].size(); ++i) {
        buffers[c][i] = SampleBefore(before, c, i);
      }
      stack.AddLayer(buffers[c].data(), width, height);
    }
  }
  bool untouched() const {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < buffers[c].size(); ++i) {
        if (buffers[c][i] != SampleBefore(before, c, i)) {
          return false;
        }
      }
    }
    return true;
  }
  Before before;
  std::vector<std::vector<unsigned char>> buffers;
  KpxmPixelRectStack stack;
};

// The decoder's own RGB image of the same bytes.
std::vector<unsigned char> DecoderRgb(const std::string& bytes) {
  // The expected pixels come from the decoder itself, so a comparison with them tests the way into
  // the layers, not the colours. YCbCrOf128_128_255 checks colours against fixed numbers.
  const JpegDecoder decoder(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()),
      [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(decoder.result, JpegResult::Ok);
  return std::vector<unsigned char>(
      decoder.rgbImage, decoder.rgbImage + 3 * decoder.imageWidth * decoder.imageHeight);
}

// A fatal failure in here ends this helper only; the calling test goes on with its next statement.
void ExpectLayersHold(const Layers& layers, const std::vector<unsigned char>& rgb,
                      std::size_t pixels) {
  // Checked first, so that the index into rgb below stays in range.
  ASSERT_EQ(rgb.size(), 3 * pixels);
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < pixels; ++i) {
      // Layers are planar and rgb is interleaved: sample 2 of layer 1 is compared with rgb[3 * 2 +
      // 1], which is rgb[7]. ASSERT stops at the first mismatch instead of reporting thousands.
      ASSERT_EQ(layers.buffers[c][i], rgb[3 * i + c]) << "layer " << c << " sample " << i;
    }
  }
}

TEST(DecodeJPEGTest, TileFillsTheThreeLayers) {
  const std::string tile = ReadFile("service/tile-streetside-256.jpg");
  for (const Before before : {Before::OneValue, Before::AnImage}) {
    SCOPED_TRACE(before == Before::OneValue ? "layers of one value" : "layers holding an image");
    Layers layers(256, 256, 0, before);
    std::istringstream stream(tile);
    ASSERT_TRUE(DecodeJPEG(stream, layers.stack));
    ExpectLayersHold(layers, DecoderRgb(tile), 256 * 256);
  }
}

// Width and height differ here, so swapped dimensions or a wrong row length would show, which a
// square tile could hide.
TEST(DecodeJPEGTest, ImageOf320By200) {
  const std::string bytes = ReadFile("jpeg/s420-320x200.jpg");
  // Layers larger than the image: 200 rows of 320 samples, and nothing from sample 64,000 on.
  Layers layers(320, 200, 1000);
  std::istringstream stream(bytes);
  ASSERT_TRUE(DecodeJPEG(stream, layers.stack));
  ExpectLayersHold(layers, DecoderRgb(bytes), 320 * 200);
  for (const auto& buffer : layers.buffers) {
    // 320 x 200 is 64,000, so these are the 1000 spare samples. Rows copied beyond the image's
    // height would land here.
    for (std::size_t i = 64000; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kUntouched) << i;
    }
  }
}

TEST(DecodeJPEGTest, StreamReadFromItsPosition) {
  const std::string tile = ReadFile("service/tile-streetside-256.jpg");
  std::istringstream stream("leading bytes that are no JPEG" + tile);
  // The leading text is 30 characters long, so reading starts at the first byte of the tile. A
  // decoder that rewound the stream would meet the text instead.
  stream.seekg(30);
  Layers layers(256, 256);
  ASSERT_TRUE(DecodeJPEG(stream, layers.stack));
  ExpectLayersHold(layers, DecoderRgb(tile), 256 * 256);
  // The read may stop by hitting the end or exactly after the tile. eof() is tested first because
  // tellg() gives -1 once a read past the end has set failbit.
  EXPECT_TRUE(stream.eof() || stream.tellg() == std::streampos(30 + tile.size()));
}

// A buffer type of its own, derived from the one an istringstream reads: DecodeJPEG reads it
// through its interface, as any stream.
class OwnStringBuffer : public std::stringbuf {
 public:
  explicit OwnStringBuffer(const std::string& bytes) : std::stringbuf(bytes, std::ios::in) {}
};

// Delivers its bytes seven at a time, as a device or a socket may, and can be measured.
class TrickleBuffer : public std::streambuf {
 public:
  explicit TrickleBuffer(std::string bytes) : bytes_(std::move(bytes)) {}

 protected:
  int_type underflow() override {
    if (position_ >= bytes_.size()) {
      return traits_type::eof();
    }
    const std::size_t n = std::min<std::size_t>(7, bytes_.size() - position_);
    char* first = bytes_.data() + position_;
    setg(first, first, first + n);
    position_ += n;
    return traits_type::to_int_type(*first);
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type here = static_cast<off_type>(position_) - (egptr() - gptr());
    const off_type base = dir == std::ios_base::beg
                              ? 0
                              : (dir == std::ios_base::end ? off_type(bytes_.size()) : here);
    return seekpos(pos_type(base + offset), std::ios_base::in);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    if (off_type(position) < 0 || off_type(position) > off_type(bytes_.size())) {
      return pos_type(off_type(-1));
    }
    position_ = static_cast<std::size_t>(off_type(position));
    setg(nullptr, nullptr, nullptr);
    return position;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

TEST(DecodeJPEGTest, EveryKindOfStreamGivesTheSameLayers) {
  // String streams are read in place, any other stream into the workspace: the same layers,
  // and the read position at the end afterwards.
  const std::string tile = ReadFile("service/tile-streetside-256.jpg");
  const std::vector<unsigned char> rgb = DecoderRgb(tile);
  const std::string path = testing::TempDir() + "/decode-jpeg-stream-test.jpg";
  {
    std::ofstream file(path, std::ios::binary);
    file << tile;
  }
  OwnStringBuffer own(tile);
  TrickleBuffer trickle(tile);
  struct StreamCase {
    std::string name;
    std::function<std::unique_ptr<std::istream>()> make;
  };
  const std::vector<StreamCase> cases = {
      {"istringstream", [&] { return std::make_unique<std::istringstream>(tile); }},
      {"stringstream written to",
       [&] {
         auto stream = std::make_unique<std::stringstream>();
         *stream << tile;
         return stream;
       }},
      {"a buffer derived from stringbuf", [&] { return std::make_unique<std::istream>(&own); }},
      {"file", [&] { return std::make_unique<std::ifstream>(path, std::ios::binary); }},
      {"seven bytes at a time", [&] { return std::make_unique<std::istream>(&trickle); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = c.make();
    Layers layers(256, 256);
    ASSERT_TRUE(DecodeJPEG(*stream, layers.stack));
    ExpectLayersHold(layers, rgb, 256 * 256);
    EXPECT_EQ(stream->tellg(), std::streampos(static_cast<std::streamoff>(tile.size())));
  }
  std::remove(path.c_str());
}

TEST(DecodeJPEGTest, YCbCrOf128_128_255) {
  // An 8 x 8 4:4:4 image of Y 128, Cb 128 and Cr 255.
  BitWriter data;
  // One block for each of Y, Cb and Cr, in scan order. Each component's DC prediction starts at 0,
  // so the differences are the DC values themselves, and 0 gives a flat 128 after the level shift.
  data.flatBlock(0);
  data.flatBlock(0);
  // With a quantiser of 1, 2000 / 8 + 128 is 378, hence the clamp. 2000 takes 11 bits, the largest
  // size in the builder's DC table.
  data.flatBlock(2000);  // clamps to 255
  const Bytes bytes = JpegBuilder()
                          .soi()
                          .dqt(0, 1)
                          .dht(0)
                          .sof0(8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
                          .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                          .raw(data.finish())
                          .eoi()
                          .bytes();
  Layers layers(8, 8);
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(DecodeJPEG(stream, layers.stack));
  // The first and last sample of the flat block. Red is 128 + 1.402 x 127 = 306, clamped to 255;
  // green is 128 - 0.714 x 127 = 37.3, rounded to 37; blue stays 128 because Cb is neutral.
  for (int i : {0, 63}) {
    EXPECT_EQ(layers.buffers[0][i], 255);
    EXPECT_EQ(layers.buffers[1][i], 37);
    EXPECT_EQ(layers.buffers[2][i], 128);
  }
}

TEST(DecodeJPEGTest, RefusalsLeaveTheLayersUntouched) {
  const std::string tile = ReadFile("service/tile-streetside-256.jpg");
  const std::size_t sos = tile.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // A marker that entropy-coded data cannot hold, planted at `at`.
  const auto damagedAt = [&tile](std::size_t at) {
    std::string damaged = tile;
    damaged[at] = '\xFF';
    damaged[at + 1] = '\xC0';
    return damaged;
  };
  struct RefusalCase {
    std::string name;
    std::string bytes;
    int width, height;
  };
  const std::vector<RefusalCase> cases = {
      {"empty stream", "", 256, 256},
      {"not a JPEG", "GIF89a and some more bytes", 256, 256},
      {"grey", ReadFile("jpeg/grey-64x64.jpg"), 64, 64},
      {"progressive", ReadFile("jpeg/progressive-64x64.jpg"), 64, 64},
      {"ends before its scan", tile.substr(0, sos), 256, 256},
      {"ends inside its scan", tile.substr(0, sos + 400), 256, 256},
      // Past most of the rows: a tile written while it decodes has written them by then.
      {"ends late in its scan", tile.substr(0, tile.size() - 300), 256, 256},
      {"a marker late in its scan", damagedAt(tile.size() - 300), 256, 256},
      {"larger than the layers", tile, 255, 256},
  };
  for (const Before before : {Before::OneValue, Before::AnImage}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (before == Before::OneValue ? ", layers of one value"
                                                        : ", layers holding an image"));
      Layers layers(c.width, c.height, 0, before);
      std::istringstream stream(c.bytes);
      EXPECT_FALSE(DecodeJPEG(stream, layers.stack));
      EXPECT_TRUE(layers.untouched());
    }
  }
  // Fewer than three layers.
  std::vector<unsigned char> one(256 * 256, kUntouched), two(256 * 256, kUntouched);
  KpxmPixelRectStack stack;
  stack.AddLayer(one.data(), 256, 256);
  stack.AddLayer(two.data(), 256, 256);
  std::istringstream stream(tile);
  EXPECT_FALSE(DecodeJPEG(stream, stack));
  EXPECT_EQ(one, std::vector<unsigned char>(256 * 256, kUntouched));
}

TEST(DecodeJPEGTest, TooLargeImageIsRefusedBeforeItsPlanes) {
  // A frame that claims 65535 x 65535 pixels in a few bytes: the decoder with the layers'
  // capacity as its pixel limit allocates nothing, and DecodeJPEG says false.
  const Bytes huge = JpegBuilder()
                         .soi()
                         .sof0(65535, 65535, {{1, 8, 8, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
                         .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                         .bytes();
  // The claimed 4,294,836,225 pixels face a limit of 65,536. The -1 lets every allocation succeed,
  // so OutOfMemory can only come from the limit, and the request count of 0 confirms it.
  const auto decoded = Decode(huge, -1, 256 * 256);
  EXPECT_EQ(decoded->decoder->result, JpegResult::OutOfMemory);
  EXPECT_EQ(decoded->allocator.requests, 0);
  Layers layers(256, 256);
  std::istringstream stream(std::string(huge.begin(), huge.end()));
  EXPECT_FALSE(DecodeJPEG(stream, layers.stack));
  EXPECT_TRUE(layers.untouched());
}

// A stream buffer that can be measured but whose reads fail: the stream sets badbit, never
// eofbit, and delivers nothing.
class UnreadableBuffer : public std::streambuf {
 protected:
  // Pretends to be 1000 bytes long: a seek to the end reports 1000, so code that measures the
  // stream before reading gets a plausible size.
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    position_ = dir == std::ios_base::beg
                    ? offset
                    : (dir == std::ios_base::end ? 1000 + offset : position_ + offset);
    return position_;
  }
  // Needed besides seekoff: seekg with an absolute position comes here, and the base class version
  // would report failure.
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    position_ = position;
    return position_;
  }
  // The istream's read functions catch this exception and set badbit; they rethrow it only if the
  // stream's exception mask asks for that, which by default it does not.
  int_type underflow() override { throw std::ios_base::failure("device error"); }
  // Block reads such as istream::read arrive here, single characters at underflow, so both ways of
  // reading fail.
  std::streamsize xsgetn(char*, std::streamsize) override {
    throw std::ios_base::failure("device error");
  }

 private:
  off_type position_ = 0;
};

// Since eofbit is never set, a read loop that waited for eof() alone would not end on this stream.
TEST(DecodeJPEGTest, FailedStreamEndsTheRead) {
  UnreadableBuffer buffer;
  std::istream stream(&buffer);
  Layers layers(256, 256);
  EXPECT_FALSE(DecodeJPEG(stream, layers.stack));
  // Shows that a read was really tried and failed, so the refusal does not stem from the measuring
  // alone.
  EXPECT_TRUE(stream.bad());
  EXPECT_FALSE(stream.eof());
  EXPECT_TRUE(layers.untouched());
}

}  // namespace

namespace {

TEST(DecodeJPEGTest, WhatTheLayersCannotTakeIsRefusedAtTheFrameHeader) {
  // DecodeJPEG's form of the decode allocates nothing for a grey image or an empty frame;
  // the full decode of the same bytes goes through to the image.
  struct FrameCase {
    std::string name;
    Bytes bytes;
  };
  const std::string grey = ReadFile("jpeg/grey-64x64.jpg");
  // Width 0 and height 16: there are no blocks to code, so the end marker follows the scan header
  // directly.
  const Bytes emptyFrame = JpegBuilder()
                               .soi()
                               .dqt(0, 1)
                               .dht(0)
                               .sof0(0, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
                               .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                               .eoi()
                               .bytes();
  for (const FrameCase& c :
       {FrameCase{"grey", Bytes(grey.begin(), grey.end())}, FrameCase{"no columns", emptyFrame}}) {
    SCOPED_TRACE(c.name);
    // Declared before the decoder because the two functions it hands out capture its address; it
    // must be destroyed after the decoder.
    CountingAllocator allocator;
    // No pixel limit is set, so a refusal here can only come from the Layers form of output.
    const JpegDecoder layers(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()),
                             allocator.allocate(), allocator.release(), JpegDecoder::kNoPixelLimit,
                             JpegDecoder::Output::Layers);
    EXPECT_EQ(layers.result, JpegResult::Unsupported);
    EXPECT_EQ(allocator.requests, 0);
    // The same bytes in the default form succeed, which shows that the streams themselves are not
    // at fault.
    const auto full = Decode(c.bytes);
    EXPECT_EQ(full->decoder->result, JpegResult::Ok);
  }
}

}  // namespace
