// A tile client of Azure Maps over loopback HTTP: no request at creation, Get Map Tile URLs
// with the key as "subscription-key", capture dates, AerialWithLabels as the imagery with the
// overlay composited over it, attribution as plain text, the typed errors, and a cache that
// never holds the key.
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileCache.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mosaic/TileCompositing.h"
#include "support/CaseFolder.h"
#include "support/GdalImages.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::test::ScriptedServer;
using Reply = ScriptedServer::Reply;

// The key holds '+', '/' and '=', which a query must percent-encode, so its raw and encoded forms
// differ and a search for the key needs both. kKeyEncoded is the same key with %2B, %2F and %3D in
// their place.
const std::string kKey = "Azure+Tile/Key=0123456789abcdef";
const std::string kKeyEncoded = "Azure%2BTile%2FKey%3D0123456789abcdef";

// Fills one 256 x 256 plane row by row, the layout EncodeImage writes: pixel (3, 2) lands at 2 *
// 256 + 3 = 515. `value` is a plain function pointer, so only lambdas without captures can be
// passed.
std::vector<unsigned char> Band(unsigned char (*value)(int x, int y)) {
  std::vector<unsigned char> band(256 * 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) band[static_cast<std::size_t>(y) * 256 + x] = value(x, y);
  }
  return band;
}

// Photo-like imagery as PNG (decoding follows the bytes, not the tileset), and an overlay that
// is transparent but for a half-transparent stripe and an opaque line.
std::string Imagery() {
  // PNG is lossless, so what GDAL decodes from these bytes is an exact reference. The first plane
  // wraps at 256: at (40, 100) it is 580 & 255 = 68.
  return aerotile::test::EncodeImage(
      "PNG", 256, 256,
      {Band([](int x, int y) { return static_cast<unsigned char>((x * 7 + y * 3) & 255); }),
       Band([](int x, int) { return static_cast<unsigned char>(x); }),
       Band([](int, int y) { return static_cast<unsigned char>(255 - y); })});
}
std::string Overlay() {
  return aerotile::test::EncodeImage(
      "PNG", 256, 256,
      {Band([](int, int) -> unsigned char { return 250; }),
       Band([](int, int) -> unsigned char { return 200; }),
       Band([](int, int) -> unsigned char { return 10; }), Band([](int x, int y) -> unsigned char {
         // The stripe is tested first, so it wins where it crosses the line: (30, 110) has alpha
         // 128, (30, 50) has 255 and (31, 50) has 0.
         return y >= 100 && y < 120 ? 128 : (x == 30 ? 255 : 0);
       })});
}

// Each case gets a fresh fixture, hence a server with no recorded requests, options that point at
// it, a sink that collects messages and a folder for a cache. Clients are locals of the case body,
// so they are gone before TearDown runs.
class AzureTileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.service = MapService::Azure;
    options_.root = server_.Base();  // no final "/": added
    options_.key = kKey;
    options_.culture = "fr-FR";
    // The sink captures `this`, so it must not outlive the fixture; TearDown puts the previous one
    // back. The text is narrowed because the key is searched for as a narrow string.
    previousSink_ = kerr_SetMessageSink(
        [this](int, const std::wstring& text) { messages_.push_back(ktxt::narrow(text)); });
    folder_ = aerotile::test::CaseFolderPath("aerotile-azure-tiles");
    // Files left by an interrupted run could turn the first download of the cache case into a hit.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    kerr_SetMessageSink(previousSink_);
    // A case that opened no cache may have no folder; remove_all does not treat a missing path as
    // an error.
    std::filesystem::remove_all(folder_);
  }
  // Matches on the tilesetId parameter. A second call for the same tileset replaces its answer,
  // which lets a case change what a live client gets next; a tileset without an answer gets the
  // server's 404.
  void ServeTileset(const std::string& tileset, Reply reply) {
    server_.AnswerWhere("/map/tile", "tilesetId", tileset, reply);
  }
  // The content type is image/png whatever the bytes are, so an empty or non-image body must be
  // recognised by its content.
  static Reply Png(std::string bytes,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Reply{200, std::move(bytes), "image/png", std::move(headers)};
  }
  // A URL carries the encoded form, while a message or a decoded query carries the raw one. The
  // checks are non-fatal, so both are reported.
  void ExpectNoKeyIn(const std::string& text) {
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(kKeyEncoded), std::string::npos);
  }

  ScriptedServer server_;
  TileClientOptions options_;
  kerr_MessageSink previousSink_;
  std::vector<std::string> messages_;
  std::filesystem::path folder_;
};

TEST_F(AzureTileClient, TilesAreGetMapTileAnswersWithTheKeyAsSubscriptionKey) {
  const auto client = TileClient::Create(options_);
  EXPECT_TRUE(server_.Paths().empty());  // nothing is asked at creation
  EXPECT_EQ(client->Service(), MapService::Azure);
  EXPECT_EQ(client->Levels(Aerial).min, 1u);
  EXPECT_EQ(client->Levels(Aerial).max, 19u);
  EXPECT_EQ(client->Levels(Road).max, 22u);
  EXPECT_EQ(client->LayerCount(Aerial), 1u);
  EXPECT_EQ(client->LayerCount(AerialWithLabels), 2u);
  EXPECT_EQ(client->Metadata(Road).imageWidth, 256);
  ExpectNoKeyIn(ktxt::narrow(client->Metadata(Road).imageUrl));
  // Level 20 is one past the end for Aerial but within Road's range: the limit belongs to the map
  // type.
  EXPECT_EQ(client->TileAddressProblem(Aerial, 20, 0, 0),
            "level 20 is outside the levels Aerial serves (1 to 19)");

  const std::string imagery = Imagery();
  ServeTileset("microsoft.imagery",
               Png(imagery, {{"Data-Capture-Date-Range", "7/31/2022-9/1/2023"}}));
  std::stringstream out;
  norv::web::HTTPManager manager;
  // Level, x and y are three different numbers, so a mix-up of their order would show in the
  // request target.
  const TileAnswer answer = client->DownloadTile(Aerial, 3, 5, 2, out, manager, {});
  EXPECT_EQ(out.str(), imagery);
  EXPECT_EQ(answer.captureDates, "7/31/2022-9/1/2023");
  ASSERT_EQ(server_.Targets().size(), 1u);
  // The target is compared as sent, which fixes the order of the parameters as well as their
  // encoding.
  EXPECT_EQ(server_.Targets()[0],
            "/map/tile?api-version=2024-04-01&tilesetId=microsoft.imagery&zoom=3&x=5&y=2"
            "&tileSize=256&language=fr-FR&subscription-key=" +
                kKeyEncoded);
  // The server's decoded value must be the raw key again, which a key encoded twice or not at all
  // would not give.
  EXPECT_EQ(server_.Queries()[0].find("subscription-key")->second, kKey);
  // An empty answer is no imagery.
  ServeTileset("microsoft.base.road", Png(""));
  // The kind has to be read from the exception, so the case catches it instead of using
  // EXPECT_THROW. This is status 200 with no body; a 404 is a different kind, NotFound.
  try {
    client->DownloadTile(Road, 3, 5, 2, out);
    ADD_FAILURE() << "no exception";
  } catch (const TileError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::NoImagery);
  }
}

TEST_F(AzureTileClient, AerialWithLabelsIsTheImageryWithTheOverlayComposited) {
  const std::string imagery = Imagery();
  const std::string overlay = Overlay();
  ServeTileset("microsoft.imagery",
               Png(imagery, {{"Data-Capture-Date-Range", "1/2/2020-3/4/2021"}}));
  ServeTileset("microsoft.base.hybrid.road", Png(overlay));
  const auto client = TileClient::Create(options_);
  std::stringstream out;
  norv::web::HTTPManager manager;
  const TileAnswer answer = client->DownloadTile(AerialWithLabels, 4, 1, 1, out, manager, {});
  // The dates can only come from the imagery layer, since the overlay's answer has no such header.
  EXPECT_EQ(answer.captureDates, "1/2/2020-3/4/2021");
  // The count is of the composite written to the stream, not of the two layers downloaded for it.
  EXPECT_EQ(answer.bytes, out.str().size());
  // One PNG of the composite, computed here by hand from what GDAL decodes of both layers.
  const auto composite = aerotile::test::DecodeWithGdal(out.str());
  const auto base = aerotile::test::DecodeWithGdal(imagery);
  const auto over = aerotile::test::DecodeWithGdal(overlay);
  // These sizes are asserted, not just expected, because the loop below indexes the planes by
  // them. The overlay has a fourth plane, its alpha; the composite is opaque and has three.
  ASSERT_EQ(composite.width, 256);
  ASSERT_EQ(composite.bands.size(), 3u);
  ASSERT_EQ(over.bands.size(), 4u);
  int changed = 0;
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    const unsigned a = over.bands[3][i];
    for (int c = 0; c < 3; ++c) {
      // Adding 127 before dividing by 255 rounds to the nearest value. At (40, 100) the first band
      // gives (250 * 128 + 68 * 127 + 127) / 255 = 159. Alpha 0 gives exactly the imagery and
      // alpha 255 exactly the overlay.
      const unsigned expected = (over.bands[c][i] * a + base.bands[c][i] * (255 - a) + 127) / 255;
      ASSERT_EQ(composite.bands[c][i], expected) << "pixel " << i << " band " << c;
    }
    changed += a != 0 ? 1 : 0;
  }
  // The stripe alone is 256 * 20 = 5120 pixels, so passing needs the line too; its 236 pixels
  // outside the stripe make 5356.
  EXPECT_GT(changed, 256 * 20);
  // The layers themselves, for a host that composes on its own.
  std::stringstream layer;
  // Layer 1 is the overlay, handed over byte for byte. With two layers, 2 is the first index out
  // of range.
  client->DownloadTileLayer(AerialWithLabels, 1, 4, 1, 1, layer, manager);
  EXPECT_EQ(layer.str(), overlay);
  EXPECT_THROW(client->DownloadTileLayer(AerialWithLabels, 2, 4, 1, 1, layer, manager),
               std::invalid_argument);
  // An overlay without anything on it leaves the imagery as it is.
  ServeTileset("microsoft.base.hybrid.road", Png(""));
  std::stringstream plain;
  // No cache was set on this client, so the same tile is asked of the server again and meets the
  // new overlay answer.
  client->DownloadTile(AerialWithLabels, 4, 1, 1, plain);
  EXPECT_EQ(aerotile::test::DecodeWithGdal(plain.str()).bands[0], base.bands[0]);
  // An overlay that is no image fails the tile, never a tile of half its layers.
  ServeTileset("microsoft.base.hybrid.road", Png("<html>"));
  try {
    client->DownloadTile(AerialWithLabels, 4, 1, 1, plain);
    ADD_FAILURE() << "no exception";
  } catch (const TileError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::UnreadableAnswer);
  }
}

TEST_F(AzureTileClient, FailuresAreTypedAndNeverHoldTheKey) {
  // A service that repeats the key in its own error text. The raw string stops before the key, so
  // the closing quote and braces are added after it.
  const std::string echo =
      R"({"error":{"code":"Unauthorized","message":"no such key )" + kKey + "\"}}";
  // A retryAfter of -1 stands for an answer without a Retry-After header. The header may give
  // seconds (4) or a date; a date already past gives 0, not a negative wait.
  const struct {
    Reply reply;
    ServiceErrorKind kind;
    double retryAfter;
  } cases[] = {
      {Reply{401, echo, "application/json", {}}, ServiceErrorKind::KeyRefused, -1},
      {Reply{403, R"({"error":{"code":"Forbidden","message":"no"}})", "application/json", {}},
       ServiceErrorKind::KeyRefused, -1},
      {Reply{429, "{}", "application/json", {{"Retry-After", "4"}}}, ServiceErrorKind::Throttled,
       4},
      {Reply{503, "", "text/plain", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
       ServiceErrorKind::Throttled, 0},
      {Reply{500, "", "text/plain", {}}, ServiceErrorKind::ServiceFailure, -1},
      {Reply{404, "", "text/plain", {}}, ServiceErrorKind::NotFound, -1},
  };
  const auto client = TileClient::Create(options_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    ServeTileset("microsoft.base.road", c.reply);
    std::stringstream out;
    try {
      client->DownloadTile(Road, 2, 1, 1, out);
      ADD_FAILURE() << "no exception";
    } catch (const TileError& e) {
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_EQ(e.Answer().retryAfterSeconds, c.retryAfter);
      ExpectNoKeyIn(e.Describe());
    }
    // The body of an error answer must not reach the caller's stream, where it would pass for tile
    // bytes.
    EXPECT_EQ(out.str(), "");
  }
  const auto first = cases[0];
  ServeTileset("microsoft.base.road", first.reply);
  try {
    std::stringstream out;
    client->DownloadTile(Road, 2, 1, 1, out);
  } catch (const TileError& e) {
    EXPECT_EQ(e.Answer().errorCode, L"Unauthorized");
    // The service's message is kept for the reader, with the key in it replaced by "(key)".
    EXPECT_NE(e.Describe().find("no such key (key)"), std::string::npos) << e.Describe();
  }
}

TEST_F(AzureTileClient, TheCacheKeepsTilesButNeverTheKey) {
  const std::string imagery = Imagery();
  ServeTileset("microsoft.imagery",
               Png(imagery, {{"Cache-Control", "max-age=3600"},
                             {"Data-Capture-Date-Range", "7/31/2022-9/1/2023"}}));
  TileCacheOptions cacheOptions;
  cacheOptions.folder = folder_.wstring();
  const auto client = TileClient::Create(options_);
  client->SetCache(TileCache::Open(cacheOptions));
  std::stringstream first, second;
  norv::web::HTTPManager manager;
  // The first download has to come from the server and the second from the cache; the single
  // recorded path below confirms that no second request was sent.
  EXPECT_FALSE(client->DownloadTile(Aerial, 5, 3, 4, first, manager, {}).fromCache);
  const TileAnswer again = client->DownloadTile(Aerial, 5, 3, 4, second, manager, {});
  EXPECT_TRUE(again.fromCache);
  EXPECT_EQ(again.captureDates, "7/31/2022-9/1/2023");  // kept with the tile
  EXPECT_EQ(second.str(), imagery);
  EXPECT_EQ(server_.Paths().size(), 1u);
  // A client of another key shares the cached tile.
  TileClientOptions other = options_;
  other.key = "another-key-0123456789";
  const auto second_client = TileClient::Create(other);
  second_client->SetCache(client->Cache());
  std::stringstream third;
  // A hit under another key shows that the key takes no part in how a tile is found in the cache.
  EXPECT_TRUE(second_client->DownloadTile(Aerial, 5, 3, 4, third, manager, {}).fromCache);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    ExpectNoKeyIn(std::string(std::istreambuf_iterator<char>(in), {}));
    // File names are searched as well as contents, since a name made from a request URL would
    // carry the key.
    ExpectNoKeyIn(entry.path().string());
  }
  // Without at least one file the loop above would have checked nothing.
  EXPECT_GE(files, 1u);
}

TEST_F(AzureTileClient, AttributionIsPlainTextOfGetMapAttribution) {
  // The text comes wrapped in a tag and with entities; the expected result has the tag removed and
  // &copy; and &amp; decoded.
  server_.AnswerWhere(
      "/map/attribution", "tilesetId", "microsoft.imagery",
      Reply{
          200,
          R"({"copyrights":["<a data-azure-maps-attribution-tileset=\"microsoft.imagery\">&copy; 2027 Vexcel &amp; Maxar</a>"]})",
          "application/json",
          {}});
  // The second text repeats the imagery's once both are decoded, so it must be dropped from the
  // composite's list.
  server_.AnswerWhere(
      "/map/attribution", "tilesetId", "microsoft.base.hybrid.road",
      Reply{200,
            R"({"copyrights":["&copy;2027 TomTom","&copy; 2027 Vexcel &amp; Maxar"]})",
            "application/json",
            {}});
  const auto client = TileClient::Create(options_);
  // The order is west, south, east, north, as the bounds parameter below shows.
  const GeoBox box{-122.414162, 47.57949, -122.247157, 47.668372};
  EXPECT_EQ(client->Attributions(Aerial, box, 6),
            std::vector<std::wstring>{L"\u00a9 2027 Vexcel & Maxar"});
  ASSERT_EQ(server_.Queries().size(), 1u);
  const auto query = server_.Queries()[0];
  EXPECT_EQ(query.find("bounds")->second, "-122.414162,47.57949,-122.247157,47.668372");
  EXPECT_EQ(query.find("zoom")->second, "6");
  EXPECT_EQ(query.find("subscription-key")->second, kKey);
  // Both tilesets of the composite, each text once.
  EXPECT_EQ(client->Attributions(AerialWithLabels, box, 6),
            (std::vector<std::wstring>{L"\u00a9 2027 Vexcel & Maxar", L"\u00a92027 TomTom"}));
  // A box across the antimeridian is asked as its two halves.
  const std::size_t before = server_.Queries().size();
  (void)client->Attributions(Aerial, GeoBox{170, -10, -170, 10}, 3);
  ASSERT_EQ(server_.Queries().size(), before + 2);
  const auto halves = server_.Queries();
  EXPECT_EQ(halves[before].find("bounds")->second, "170,-10,180,10");
  EXPECT_EQ(halves[before + 1].find("bounds")->second, "-180,-10,-170,10");
  // Only longitude may wrap: a south of 10 above a north of 5 is refused.
  EXPECT_THROW((void)client->Attributions(Aerial, GeoBox{0, 10, 1, 5}, 3), std::invalid_argument);
  // A refused key is the REST request's typed error.
  server_.AnswerWhere(
      "/map/attribution", "tilesetId", "microsoft.base.road",
      Reply{401, R"({"error":{"code":"Unauthorized","message":"x"}})", "application/json", {}});
  try {
    (void)client->Attributions(Road, box, 6);
    ADD_FAILURE() << "no exception";
  } catch (const RestError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::KeyRefused);
  }
  for (const auto& message : messages_) ExpectNoKeyIn(message);
}

TEST(TileCompositing, StraightAlphaOverOpaqueImagery) {
  // CompositeOver takes bare pointers and no size, so both buffers are whole RGBA tiles even
  // though only the first few pixels are checked.
  std::vector<unsigned char> base(256 * 256 * 4, 0), over(256 * 256 * 4, 0);
  // The row with alpha 1 shows the rounding: (250 * 1 + 10 * 254 + 127) / 255 = 11, where plain
  // truncation would give 10.
  const unsigned char cases[][6] = {
      // base, overlay colour, alpha -> result
      {100, 200, 0, 100}, {100, 200, 255, 200}, {0, 255, 128, 128},
      {255, 0, 128, 127}, {10, 250, 1, 11},     {200, 100, 254, 100},
  };
  // Case i uses the red byte of pixel i in the top row; the imagery's alpha is 255 there and must
  // still be so afterwards.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    base[4 * i] = cases[i][0];
    base[4 * i + 3] = 255;
    over[4 * i] = cases[i][1];
    over[4 * i + 3] = cases[i][2];
  }
  kelvane::aerotile::mosaic::CompositeOver(base.data(), over.data());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base[4 * i], cases[i][3]);
    EXPECT_EQ(base[4 * i + 3], 255);
  }
  // Overlays in the other forms PNG gives: a palette with alpha, grey with alpha.
  const std::vector<GDALColorEntry> palette = {{0, 0, 0, 0}, {255, 0, 0, 255}};
  // Index 1, opaque red, fills the first ten columns and index 0, fully transparent, the rest;
  // hence pixel 0 is checked for colour and pixel 20 for alpha 0.
  const std::string paletted = aerotile::test::EncodeImage(
      "PNG", 256, 256, {Band([](int x, int) -> unsigned char { return x < 10 ? 1 : 0; })}, palette);
  // Filled with 7, a value none of the checks below expects, so bytes the decoder failed to write
  // would show.
  std::vector<unsigned char> rgba(256 * 256 * 4, 7);
  ASSERT_TRUE(kelvane::aerotile::mosaic::DecodeOverlay(paletted, rgba.data()));
  EXPECT_EQ(rgba[0], 255);
  EXPECT_EQ(rgba[3], 255);
  EXPECT_EQ(rgba[4 * 20 + 3], 0);
  const std::string greyAlpha = aerotile::test::EncodeImage(
      "PNG", 256, 256,
      {Band([](int, int) -> unsigned char { return 90; }),
       Band([](int, int y) -> unsigned char { return y == 0 ? 255 : 0; })});
  ASSERT_TRUE(kelvane::aerotile::mosaic::DecodeOverlay(greyAlpha, rgba.data()));
  // Green is checked because a grey value has to be copied to all three colours. Offset 4 * 256 *
  // 5 + 3 is the alpha of the first pixel of row 5, outside the opaque top row.
  EXPECT_EQ(rgba[1], 90);
  EXPECT_EQ(rgba[3], 255);
  EXPECT_EQ(rgba[4 * 256 * 5 + 3], 0);
  // Every colour type PNG writers use gives what GDAL decodes, alpha included; a truncated or
  // corrupted image is refused whole.
  const auto noise = [](int x, int y) {
    return static_cast<unsigned char>((x * 31 + y * 17) ^ (x * y));
  };
  // Used as the alpha plane of the two- and four-band images, it runs through all 256 alpha values
  // in each row.
  const auto ramp = [](int x, int) { return static_cast<unsigned char>(x); };
  // By band count: grey, grey with alpha, RGB, and RGB with alpha.
  const std::vector<std::vector<std::vector<unsigned char>>> variants = {
      {Band(noise)},
      {Band(noise), Band(ramp)},
      {Band(noise), Band(ramp), Band(noise)},
      {Band(noise), Band(ramp), Band(noise), Band(ramp)},
  };
  for (const auto& bands : variants) {
    SCOPED_TRACE(bands.size());
    const std::string png = aerotile::test::EncodeImage("PNG", 256, 256, bands);
    ASSERT_TRUE(kelvane::aerotile::mosaic::DecodeOverlay(png, rgba.data()));
    const auto reference = aerotile::test::DecodeWithGdal(png);
    for (std::size_t i = 0; i < 256 * 256; ++i) {
      // With one or two bands, plane 0 is the reference for red, green and blue alike. One and
      // three bands have no alpha plane, so those images must come out opaque.
      const bool grey = bands.size() <= 2;
      const unsigned char alpha = bands.size() == 2   ? reference.bands[1][i]
                                  : bands.size() == 4 ? reference.bands[3][i]
                                                      : 255;
      ASSERT_EQ(rgba[4 * i], reference.bands[0][i]) << i;
      ASSERT_EQ(rgba[4 * i + 1], reference.bands[grey ? 0 : 1][i]) << i;
      ASSERT_EQ(rgba[4 * i + 2], reference.bands[grey ? 0 : 2][i]) << i;
      ASSERT_EQ(rgba[4 * i + 3], alpha) << i;
    }
    // A refused image must leave the output as it was. Both failing calls share this buffer, and
    // it is compared once after them.
    std::vector<unsigned char> untouched(256 * 256 * 4, 9);
    EXPECT_FALSE(
        kelvane::aerotile::mosaic::DecodeOverlay(png.substr(0, png.size() / 2), untouched.data()));
    std::string corrupted = png;
    // XOR with a non-zero value changes the byte whatever it held.
    corrupted[corrupted.size() / 2] = static_cast<char>(corrupted[corrupted.size() / 2] ^ 0x55);
    EXPECT_FALSE(kelvane::aerotile::mosaic::DecodeOverlay(corrupted, untouched.data()));
    EXPECT_EQ(untouched, std::vector<unsigned char>(256 * 256 * 4, 9));
  }
  // Other sizes and non-images are refused.
  EXPECT_FALSE(kelvane::aerotile::mosaic::DecodeOverlay(
      aerotile::test::EncodeImage("PNG", 128, 128, {std::vector<unsigned char>(128 * 128)}),
      rgba.data()));
  EXPECT_FALSE(kelvane::aerotile::mosaic::DecodeOverlay("not a png", rgba.data()));
}

}  // namespace
