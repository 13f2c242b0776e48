// The tile client: quadkeys, templates, downloads, and the whole road from a tile address to
// pixels over the local emulator of the service.
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileDecoder.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/GdalImages.h"
#include "support/ScriptedServer.h"
#include "tile_access/TileClientImpl.h"

namespace kelvane::aerotile {

// Reaches into a client the way only these tests may.
class TileClientInspector {
 public:
  static std::wstring Url(TileClient& client, Bing_Imagery_Type style, unsigned level, unsigned x,
                          unsigned y) {
    return client.BuildTileURL(style, level, x, y);
  }
  static TileClientImpl& State(TileClient& client) { return *client.impl; }
};

}  // namespace kelvane::aerotile

namespace {

using namespace kelvane::aerotile;
using aerotile::emulator::Emulator;
using aerotile::emulator::Faults;
using aerotile::test::ScriptedServer;

TEST(TileQuadKey, DigitsComeFromTheBitsBelowTheLevel) {
  const struct {
    unsigned level, x, y;
    const char* quadKey;
  } cases[] = {
      {3, 3, 5, "213"},   {1, 0, 0, "0"},
      {1, 1, 0, "1"},     {1, 0, 1, "2"},
      {1, 1, 1, "3"},     {2, 6, 0, "10"},
      {0, 77, 99, ""},    {5, 31, 31, "33333"},
      {4, 0, 15, "2222"}, {32, 0xFFFFFFFFu, 0, "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quadKey);
    EXPECT_EQ(TileQuadKey(c.level, c.x, c.y), c.quadKey);
  }
  // Above 32 digits the leading ones are '0': a 32-bit column or row has no bits there.
  EXPECT_EQ(TileQuadKey(34, 1u << 31, 1), "001" + std::string(30, '0') + "2");
  EXPECT_EQ(TileQuadKey(40, 0, 0), std::string(40, '0'));
}

std::string Metadata(const std::string& url, const std::string& subdomains) {
  return R"({"resourceSets":[{"estimatedTotal":1,"resources":[{"imageUrl":")" + url +
         R"(","imageUrlSubdomains":)" + subdomains + "}]}]}";
}

// A client made from metadata answers a test writes.
class ScriptedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRestRootUrl(ktxt::twiden(server_.Root()));
    SetApplicationKey(L"k");
    previousSink_ = kerr_SetMessageSink([](int, const std::wstring&) {});
  }
  void TearDown() override { kerr_SetMessageSink(previousSink_); }
  void AnswerStyle(const char* set, const std::string& body) {
    server_.Answer(std::string("/REST/v1/Imagery/Metadata/") + set, body);
  }

  ScriptedServer server_;
  kerr_MessageSink previousSink_;
};

TEST_F(ScriptedClient, TemplatesAreResolvedOnceAtCreation) {
  AnswerStyle("Aerial",
              Metadata("http://{subdomain}.x/{quadkey}/{culture}/{quadkey}", R"(["s1","s2"])"));
  AnswerStyle("AerialWithLabels", Metadata("http://fixed/{quadkey}?a={culture}&b={culture}", "[]"));
  AnswerStyle("Road", Metadata("http://plain/tile.png", R"(["r0"])"));
  const auto client = TileClient::Create();
  EXPECT_EQ(server_.Paths().size(), 3u);
  const struct {
    Bing_Imagery_Type style;
    unsigned level, x, y;
    const wchar_t* url;
  } cases[] = {
      {Aerial, 3, 3, 5, L"http://s1.x/213/en-US/213"},
      {Aerial, 0, 3, 5, L"http://s1.x//en-US/"},
      {AerialWithLabels, 2, 1, 1, L"http://fixed/03?a=en-US&b=en-US"},
      {Road, 1, 0, 0, L"http://plain/tile.png"},
      {Road, 9, 7, 7, L"http://plain/tile.png"},
      {static_cast<Bing_Imagery_Type>(3), 2, 0, 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ktxt::narrow(c.url));
    EXPECT_EQ(TileClientInspector::Url(*client, c.style, c.level, c.x, c.y), c.url);
  }
  // The stored template keeps its "{quadkey}".
  EXPECT_EQ(TileClientInspector::State(*client).metadata.at(Aerial).imageUrl,
            L"http://s1.x/{quadkey}/en-US/{quadkey}");
  EXPECT_EQ(TileClientInspector::State(*client).metadata.size(), 3u);
}

TEST_F(ScriptedClient, StyleWithoutSubdomainsKeepsItsPlaceholderAndFailsToDownload) {
  const std::string tileUrl = server_.Base() + "/t/{subdomain}/{quadkey}";
  AnswerStyle("Aerial", Metadata(tileUrl, "[]"));
  AnswerStyle("AerialWithLabels", Metadata(tileUrl, "null"));
  AnswerStyle("Road", Metadata("", "[]"));
  const auto client = TileClient::Create();
  EXPECT_EQ(TileClientInspector::Url(*client, Aerial, 1, 1, 0),
            ktxt::twiden(server_.Base() + "/t/{subdomain}/1"));
  EXPECT_EQ(TileClientInspector::Url(*client, Road, 1, 1, 0), L"");
  std::stringstream out;
  for (const auto style : {Aerial, AerialWithLabels, Road}) {
    try {
      client->DownloadTile(style, 1, 1, 0, out);
      ADD_FAILURE() << "no exception for style " << style;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "kelvane::aerotile::TileClient::DownloadTile");
    }
  }
}

TEST_F(ScriptedClient, UnreachableServiceStopsCreationAtTheFirstStyle) {
  AnswerStyle("Aerial", Metadata("u", "[]"));  // answered, but with an error status below
  server_.Answer("/REST/v1/Imagery/Metadata/Aerial", "{}", 500);
  try {
    (void)TileClient::Create();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SendRestRequest");
  }
  ASSERT_EQ(server_.Paths().size(), 1u);
  EXPECT_EQ(server_.Paths()[0], "/REST/v1/Imagery/Metadata/Aerial");

  SetRestRootUrl(L"http://127.0.0.1:1/REST/");
  EXPECT_THROW((void)TileClient::Create(), std::runtime_error);
}

using EmulatedClient = aerotile::test::TileClientSuite;

TEST_F(EmulatedClient, TileBytesArePixelsOfWhatTheServiceServed) {
  norv::web::HTTPManager manager;
  const struct {
    Bing_Imagery_Type style;
    unsigned level, x, y;
  } tiles[] = {{Aerial, 3, 4, 2}, {AerialWithLabels, 3, 4, 2}, {Road, 2, 1, 1}, {Aerial, 1, 0, 1}};
  for (const auto& t : tiles) {
    SCOPED_TRACE(std::to_string(t.style) + " " + TileQuadKey(t.level, t.x, t.y));
    std::stringstream bytes;
    Client().DownloadTile(t.style, t.level, t.x, t.y, bytes, manager);
    const std::string served = emulator_->TileBytes(t.style, TileQuadKey(t.level, t.x, t.y));
    ASSERT_EQ(bytes.str(), served);

    KpxmPixelRectStack stack(3, 256, 256);
    ASSERT_TRUE(DecodeTile(bytes, stack));
    const auto reference = aerotile::test::DecodeWithGdal(served);
    ASSERT_EQ(reference.width, 256);
    for (std::size_t layer = 0; layer < 3; ++layer) {
      const auto& band = reference.bands.size() == 3 ? reference.bands[layer] : reference.bands[0];
      if (reference.bands.size() == 3) {
        EXPECT_TRUE(std::equal(band.begin(), band.end(), stack.Layer(layer))) << layer;
      }
    }
  }
}

TEST_F(EmulatedClient, EveryTileUsesTheFirstSubdomain) {
  std::stringstream out;
  for (unsigned x = 0; x < 4; ++x) {
    Client().DownloadTile(Road, 2, x, 3 - x, out);
  }
  Client().DownloadTile(Aerial, 1, 1, 1, out);
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 5u);
  for (const auto& request : log) {
    EXPECT_EQ(request.path.rfind("/tiles/t0/", 0), 0u) << request.path;
    EXPECT_EQ(request.status, 200);
  }
  EXPECT_EQ(log[0].path, "/tiles/t0/r" + TileQuadKey(2, 0, 3) + ".png");
}

TEST_F(EmulatedClient, StreamIsAppendedToAndNotRewound) {
  std::stringstream out;
  out << "prefix";
  Client().DownloadTile(Aerial, 2, 1, 2, out);
  const std::string all = out.str();
  EXPECT_EQ(all.substr(0, 6), "prefix");
  EXPECT_EQ(all.substr(6), emulator_->TileBytes(Aerial, TileQuadKey(2, 1, 2)));
}

TEST_F(EmulatedClient, FailedDownloadsRaiseTheirError) {
  Faults faults;
  faults.scope = Faults::Scope::Tiles;
  faults.status = 404;
  emulator_->SetFaults(faults);
  norv::web::HTTPManager manager;
  std::stringstream out;
  const auto expectFailure = [](const std::function<void()>& download) {
    try {
      download();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "kelvane::aerotile::TileClient::DownloadTile");
    }
  };
  expectFailure([&] { Client().DownloadTile(Aerial, 1, 0, 0, out, manager); });
  expectFailure([&] { Client().DownloadTile(Aerial, 1, 0, 0, out); });

  const auto folder = std::filesystem::temp_directory_path() / "aerotile-tile-client-test";
  std::filesystem::create_directories(folder);
  const auto path = folder / "tile.jpg";
  { std::ofstream(path) << "keep me"; }
  expectFailure([&] { Client().DownloadTile(Aerial, 1, 0, 0, path.wstring()); });
  {
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
  emulator_->SetFaults({});
  Client().DownloadTile(Aerial, 1, 0, 0, path.wstring());
  {
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              emulator_->TileBytes(Aerial, "0"));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
