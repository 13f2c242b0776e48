// The tile client: quadkeys, templates, downloads, and the whole road from a tile address to
// pixels over the local emulator of the service.
#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileDecoder.h>
#include <gtest/gtest.h>
#include <kelvane/jsonlib/Json.h>
#include <kerr/MessageLog.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "RESTRequest/ResponseMapping.h"
#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/GdalImages.h"
#include "support/ScriptedServer.h"
#include "tile_access/ScriptedClient.h"
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace kelvane::aerotile;
using aerotile::emulator::Emulator;
using aerotile::emulator::Faults;

// Each digit is the column's bit plus twice the row's bit, taken from the highest bit the level
// uses down to bit 0. At level 3, column 3 is 011 and row 5 is 101, so the digits are 2, 1 and 3.
// Bits above the level are dropped: column 6 (110) at level 2 gives "10". Level 0 gives the empty
// string, whatever the column and row.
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
  // The padding holds for the zero tile too, so the key's length equals the level even beyond the
  // 32 bits of a coordinate.
  EXPECT_EQ(TileQuadKey(40, 0, 0), std::string(40, '0'));
}

using aerotile::test::MetadataAnswer;
using aerotile::test::ScriptedClient;

// What the server receives for a tile is the style's template with its subdomain, culture and
// quadkey filled in. (Level 0 and styles outside the table never get that far: see
// AddressesOutsideWhatTheStyleServesAreRefusedWithoutARequest.)
TEST_F(ScriptedClient, TemplatesAreResolvedOnceAtCreation) {
  // The tile host is a name rather than the server's base address, so the template needs the port
  // spelled out.
  const std::string port = std::to_string(server_.Port());
  // "*.localhost" names reach the loopback server, so the subdomain shows in the Host header.
  AnswerStyle("Aerial", MetadataAnswer("http://{subdomain}.localhost:" + port +
                                           "/{quadkey}/{culture}/{quadkey}",
                                       R"(["s1","s2"])"));
  // Both {culture} placeholders must be filled, not just the first. With an empty subdomain list
  // this host stays 127.0.0.1.
  AnswerStyle("AerialWithLabels",
              MetadataAnswer(server_.Base() + "/fixed/{quadkey}?a={culture}&b={culture}", "[]"));
  // Road offers a subdomain, but its template has no placeholder at all, so level, column and row
  // leave the URL unchanged.
  AnswerStyle("Road", MetadataAnswer(server_.Base() + "/plain/tile.png", R"(["r0"])"));
  const auto client = TileClient::Create();
  // Creation costs one metadata request for each of the three styles, and no tile is fetched yet.
  EXPECT_EQ(server_.Paths().size(), 3u);
  const struct {
    Bing_Imagery_Type style;
    unsigned level, x, y;
    const char* host;
    const char* target;
  } cases[] = {
      {Aerial, 3, 3, 5, "s1.localhost", "/213/en-US/213"},
      {Aerial, 1, 0, 0, "s1.localhost", "/0/en-US/0"},
      {AerialWithLabels, 2, 1, 1, "127.0.0.1", "/fixed/03?a=en-US&b=en-US"},
      {Road, 1, 0, 0, "127.0.0.1", "/plain/tile.png"},
      {Road, 9, 7, 7, "127.0.0.1", "/plain/tile.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string target = c.target;
    // DownloadAt is given the path without its query. Where the target has no '?', find returns
    // npos and substr keeps the whole string.
    const auto received =
        DownloadAt(*client, c.style, c.level, c.x, c.y, target.substr(0, target.find('?')));
    // The subdomain is the first of the list, "s1" and not "s2", and the port stays part of the
    // Host header.
    EXPECT_EQ(received.host, std::string(c.host) + ":" + port);
    EXPECT_EQ(received.target, c.target);
  }
  // The stored template keeps its "{quadkey}".
  EXPECT_EQ(client->Metadata(Aerial).imageUrl,
            ktxt::twiden("http://s1.localhost:" + port + "/{quadkey}/en-US/{quadkey}"));
  EXPECT_EQ(client->Metadata(Road).imageUrl, ktxt::twiden(server_.Base() + "/plain/tile.png"));
}

// An empty list and a null list of subdomains must behave alike: creation succeeds, the template
// is stored as it came, and the trouble shows up at the download.
TEST_F(ScriptedClient, StyleWithoutSubdomainsKeepsItsPlaceholderAndFailsToDownload) {
  const std::string tileUrl = server_.Base() + "/t/{subdomain}/{quadkey}";
  AnswerStyle("Aerial", MetadataAnswer(tileUrl, "[]"));
  AnswerStyle("AerialWithLabels", MetadataAnswer(tileUrl, "null"));
  AnswerStyle("Road", MetadataAnswer("", "[]"));
  const auto client = TileClient::Create();
  EXPECT_EQ(client->Metadata(Aerial).imageUrl, ktxt::twiden(tileUrl));
  EXPECT_EQ(client->Metadata(AerialWithLabels).imageUrl, ktxt::twiden(tileUrl));
  EXPECT_EQ(client->Metadata(Road).imageUrl, L"");
  // The metadata requests are already in the server's list, so the later comparison starts from
  // this count.
  const std::size_t before = server_.Targets().size();
  std::stringstream out;
  for (const auto style : {Aerial, AerialWithLabels, Road}) {
    try {
      client->DownloadTile(style, 1, 1, 0, out);
      ADD_FAILURE() << "no exception for style " << style;
    } catch (const std::runtime_error& e) {
      // The exception's text names the throwing function. It is the same for the two 404 answers
      // and for the empty template.
      EXPECT_STREQ(e.what(), "kelvane::aerotile::TileClient::DownloadTile");
    }
  }
  EXPECT_EQ(out.str(), "");
  // The server was asked for the placeholder itself (no subdomain made up) and answered 404;
  // the empty template sent nothing.
  const auto targets = server_.Targets();
  // Column 1, row 0 at level 1 has the quadkey "1", which is filled in although {subdomain} is
  // not. Two entries for three downloads show that Road sent nothing.
  EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(before),
                                     targets.end()),
            (std::vector<std::string>{"/t/{subdomain}/1", "/t/{subdomain}/1"}));
}

// The styles' requests run at the same time; of several failures the first style's passes out.
TEST_F(ScriptedClient, AFailedStyleEndsCreationWithTheFirstStylesError) {
  // The three styles fail with different statuses, 500 here and 404 for the others, so the status
  // caught below tells whose error came out.
  server_.Answer("/REST/v1/Imagery/Metadata/Aerial", "{}", 500);
  // AerialWithLabels and Road are not answered: 404.
  try {
    (void)TileClient::Create();
    ADD_FAILURE() << "no exception";
  } catch (const RestError& e) {
    EXPECT_STREQ(e.what(), "SendRestRequest");
    EXPECT_EQ(e.Kind(), ServiceErrorKind::ServiceFailure);
    EXPECT_EQ(e.Status(), 500);
  }
  ASSERT_LE(server_.Paths().size(), 3u);
  // A failure of the first style does not keep the other two requests from being sent.
  EXPECT_EQ(server_.Paths().size(), 3u);

  // Nothing is expected to listen on port 1, so this covers a connection that fails, as opposed to
  // an error status. SetUp sets the root again for the next test of this fixture.
  SetRestRootUrl(L"http://127.0.0.1:1/REST/");
  EXPECT_THROW((void)TileClient::Create(), std::runtime_error);
}

// TileClientOptions::metadataOnFirstUse: creation sends nothing, a style's first use asks for
// that style alone, and later uses ask nothing more.
TEST_F(ScriptedClient, MetadataOnFirstUseAsksOnlyForTheStyleUsed) {
  (void)LocalTiles();
  // LocalTiles creates a client of its own, which has already asked for the three styles. Counting
  // starts after it so that those requests are left out.
  const std::size_t before = server_.Paths().size();
  TileClientOptions options;
  options.metadataOnFirstUse = true;
  const auto client = TileClient::Create(options);
  EXPECT_EQ(server_.Paths().size(), before);

  // Asking for the levels is a first use as well: it fetches Road's metadata, where LocalTiles put
  // a zoomMax of 19.
  EXPECT_EQ(client->Levels(Road).max, 19u);
  // The path holds Road's style number, 2, and the quadkey. Column 1 (01) and row 2 (10) at level
  // 2 give the digits 2 and 1.
  EXPECT_EQ(DownloadAt(*client, Road, 2, 1, 2, "/t/2/21").target, "/t/2/21");
  EXPECT_EQ(DownloadAt(*client, Road, 2, 1, 1, "/t/2/03").target, "/t/2/03");
  const auto paths = server_.Paths();
  // The metadata request comes once, ahead of both tiles. A second one, or one for another style,
  // would break this exact list.
  EXPECT_EQ(
      std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
      (std::vector<std::string>{"/REST/v1/Imagery/Metadata/Road", "/t/2/21", "/t/2/03"}));
  // A style outside the table is refused as before, without a request.
  EXPECT_THROW((void)client->Levels(static_cast<Bing_Imagery_Type>(9)), std::invalid_argument);
  EXPECT_EQ(server_.Paths().size(), paths.size());
}

// The first use throws what Create would have thrown for the style; the next use asks again.
TEST_F(ScriptedClient, MetadataOnFirstUseThrowsTheStylesErrorAndAsksAgain) {
  const aerotile::test::ScriptedServer::Reply refused{
      401, "{}", "application/json; charset=utf-8", {}};
  const aerotile::test::ScriptedServer::Reply answered{
      200,
      MetadataAnswer(server_.Base() + "/a/{quadkey}", "[]"),
      "application/json; charset=utf-8",
      {}};
  TileClientOptions options;
  options.metadataOnFirstUse = true;
  // No metadata answer has been scripted at this point. Creation still succeeds because it sends
  // nothing.
  const auto client = TileClient::Create(options);
  // The same checks run on creation and on a first use, which is how the two errors are shown to
  // be equal.
  const auto refusal = [](const auto& use) {
    try {
      use();
      ADD_FAILURE() << "no exception";
    } catch (const RestError& e) {
      EXPECT_STREQ(e.what(), "SendRestRequest");
      EXPECT_EQ(e.Kind(), ServiceErrorKind::KeyRefused);
      EXPECT_EQ(e.Status(), 401);
    }
  };
  server_.Answer("/REST/v1/Imagery/Metadata/Aerial", refused);
  // The other two styles are unanswered and fail with 404, yet the 401 of Aerial, the first style,
  // is the one expected.
  refusal([] { (void)TileClient::Create(); });
  // The replies are given out in order: the first use gets the refusal and the next one the usable
  // answer.
  server_.Script("/REST/v1/Imagery/Metadata/Aerial", {refused, answered});
  refusal([&client] {
    std::stringstream out;
    client->DownloadTile(Aerial, 1, 0, 0, out);
  });
  // Taken after the refused use, so what follows in the list belongs to the second use alone.
  const std::size_t asked = server_.Paths().size();
  // Column 0, row 1 at level 1 has the quadkey "2", because the row's bit counts double.
  server_.Answer("/a/2", aerotile::test::ScriptedServer::Reply{200, "tile", "image/jpeg", {}});
  std::stringstream out;
  EXPECT_NO_THROW(client->DownloadTile(Aerial, 1, 0, 1, out));
  EXPECT_EQ(out.str(), "tile");
  const auto paths = server_.Paths();
  // The metadata request before the tile shows that the refusal was not remembered. A client that
  // kept the failure would have thrown again without asking.
  EXPECT_EQ(
      std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(asked), paths.end()),
      (std::vector<std::string>{"/REST/v1/Imagery/Metadata/Aerial", "/a/2"}));
}

// Threads that use one style at once for the first time share one request.
TEST_F(ScriptedClient, MetadataOnFirstUseAsksOnceForThreadsAtOnce) {
  (void)LocalTiles();
  const std::size_t before = server_.Paths().size();
  TileClientOptions options;
  options.metadataOnFirstUse = true;
  const auto client = TileClient::Create(options);
  // The mutex, condition variable and flag form a starting gate. It holds the threads back until
  // they all exist, so that their first uses overlap as much as possible.
  std::mutex lock;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized meanwhile, so the results
  // need no lock.
  std::vector<unsigned> maxima(8);
  for (std::size_t i = 0; i < maxima.size(); ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> wait(lock);
        // The predicate also covers a thread that arrives after notify_all: it sees the flag set
        // and does not wait.
        go.wait(wait, [&] { return started; });
      }
      // The lock was released at the end of the inner block, so the threads do not queue up here
      // one behind another.
      maxima[i] = client->Levels(AerialWithLabels).max;
    });
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    // Set under the mutex, so that a thread cannot test the flag, miss the notification and then
    // sleep for good.
    started = true;
  }
  go.notify_all();
  // Joining comes before maxima is read, since it is what makes the threads' writes visible here.
  for (std::thread& thread : threads) thread.join();
  // The threads that did not send the request must also get the finished answer and not a default
  // range.
  EXPECT_EQ(maxima, std::vector<unsigned>(maxima.size(), 19u));
  const auto paths = server_.Paths();
  EXPECT_EQ(
      std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
      std::vector<std::string>{"/REST/v1/Imagery/Metadata/AerialWithLabels"});
}

// An empty string means the position is fine. The column is checked before the row, so column 9
// with row 9 at level 2 reports the column. At level 31 the limit is 2147483648, half the range of
// a 32-bit number. From level 32 on, any 32-bit column or row fits.
TEST(TilePositionProblem, ColumnAndRowBelowTwoToTheLevel) {
  const struct {
    unsigned level, x, y;
    const char* problem;
  } cases[] = {
      {0, 0, 0, ""},
      {0, 1, 0, "column 1 is outside level 0 (columns 0 to 0)"},
      {2, 3, 3, ""},
      {2, 3, 4, "row 4 is outside level 2 (rows 0 to 3)"},
      {2, 9, 9, "column 9 is outside level 2 (columns 0 to 3)"},
      {31, 0x7FFFFFFFu, 0, ""},
      {31, 0x80000000u, 0, "column 2147483648 is outside level 31 (columns 0 to 2147483647)"},
      {32, 0xFFFFFFFFu, 0xFFFFFFFFu, ""},
      {40, 0xFFFFFFFFu, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.x) + " " + std::to_string(c.y));
    EXPECT_EQ(TilePositionProblem(c.level, c.x, c.y), c.problem);
  }
}

// The first subdomain is used, and a placeholder without one stays. One '}' straight after a
// placeholder is dropped and a second is kept: "{culture}}}" becomes "ja-JP}". An empty culture
// falls back to en-US, and other values are percent-encoded as UTF-8, so é becomes %C3%A9. A
// language already written in the URL is not replaced, and {quadkey} is left for the download to
// fill.
TEST(ResolveTileTemplate, FillsSubdomainAndCultureAndDropsTheStrayBrace) {
  const struct {
    const wchar_t* url;
    std::vector<std::wstring> subdomains;
    const wchar_t* culture;
    const wchar_t* resolved;
  } cases[] = {
      {L"http://ecn.{subdomain}.x/h{quadkey}.jpeg?mkt={culture}",
       {L"t0", L"t1"},
       L"fr-FR",
       L"http://ecn.t0.x/h{quadkey}.jpeg?mkt=fr-FR"},
      // The point answer's documented template.
      {L"http://ecn.t3.tiles.virtualearth.net/tiles/a032010110123333.jpeg?g=471&mkt={culture}}",
       {},
       L"en-US",
       L"http://ecn.t3.tiles.virtualearth.net/tiles/a032010110123333.jpeg?g=471&mkt=en-US"},
      {L"http://a/{culture}}}/{subdomain}}?{culture}",
       {L"s"},
       L"ja-JP",
       L"http://a/ja-JP}/s?ja-JP"},
      {L"http://{subdomain}.a/{culture}", {}, L"", L"http://{subdomain}.a/en-US"},
      {L"http://a/?mkt={culture}", {}, L"x y&z=\u00e9", L"http://a/?mkt=x%20y%26z%3D%C3%A9"},
      {L"http://a/comp/ch/{quadkey}?mkt=en-US&it=G,L&n=z",
       {L"t0"},
       L"de-DE",
       L"http://a/comp/ch/{quadkey}?mkt=en-US&it=G,L&n=z"},
      {L"", {L"t0"}, L"de-DE", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ktxt::narrow(c.url));
    ImageryMetadataResponse record;
    record.imageUrl = c.url;
    record.imageUrlSubdomains = c.subdomains;
    EXPECT_EQ(ResolveTileTemplate(record, c.culture), c.resolved);
  }
}

TEST(ResolveTileTemplate, TheRealPointAnswerResolves) {
  // Opened in binary mode so that the parser gets the file's bytes without line-end translation.
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/service/imagery-point.json",
                   std::ios::binary);
  ASSERT_TRUE(in);
  kelvane::jsonlib::Value root;
  kelvane::jsonlib::Reader reader;
  ASSERT_TRUE(reader.parse(std::string(std::istreambuf_iterator<char>(in), {}), root));
  // The record comes from the JSON reader and not from hand-set fields, so this covers reading and
  // resolving together.
  const ImageryMetadataResponse record = ReadImageryMetadata(root);
  EXPECT_EQ(ResolveTileTemplate(record, L"en-GB"),
            L"http://ecn.t3.tiles.virtualearth.net/tiles/a032010110123333.jpeg?g=471&mkt=en-GB");
}

// A server that holds every metadata answer until the three requests are all in, or for 5 s:
// a client asking one style after another never has more than one in flight.
TEST(TileClientCreation, AsksForTheStylesAtTheSameTime) {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable arrived;
  int inFlight = 0;
  int mostInFlight = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Both counters change under the mutex, because the server runs its handlers on several
    // threads.
    mostInFlight = std::max(mostInFlight, ++inFlight);
    arrived.notify_all();
    // Waiting releases the mutex, which lets the other handlers in. The condition tests the peak,
    // which never falls. Testing inFlight instead would strand the rest: the first handler to
    // leave lowers it from 3 to 2, and the others would sit out the 5 seconds.
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return mostInFlight >= 3; });
    --inFlight;
    response.set_content(aerotile::test::MetadataAnswer("http://t/{quadkey}", "[]"),
                         "application/json");
  });
  // Binding is separate from listening so that the port is known before the thread starts and can
  // go into the client's root.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  aerotile::test::ScriptedServer::WaitUntilRunning(server);
  TileClientOptions options;
  // Service, root and key are given in the options, so this test does not touch the library's
  // global settings.
  options.service = MapService::Bing;
  options.root = "http://127.0.0.1:" + std::to_string(port) + "/REST/";
  options.key = "k";
  const auto client = TileClient::Create(options);
  // listen_after_bind returns once the server is stopped, so stopping has to come before the join.
  server.stop();
  listener.join();
  EXPECT_EQ(mostInFlight, 3);
  EXPECT_EQ(client->Metadata(Road).imageUrl, L"http://t/{quadkey}");
}

TEST_F(ScriptedClient, MetadataIsAskedForOverHttpsWithProvidersInTheStylesOrder) {
  for (const bool https : {true, false}) {
    SCOPED_TRACE(https);
    SetTilesOverHttps(https);
    const std::size_t before = server_.Targets().size();
    // An http template stays http: the client never rewrites the scheme itself.
    AnswerStyle("Aerial", MetadataAnswer("http://{subdomain}.x/{quadkey}", R"(["t1"])"));
    AnswerStyle("AerialWithLabels", MetadataAnswer("https://{subdomain}.y/{quadkey}", R"(["t2"])"));
    AnswerStyle("Road", MetadataAnswer("http://z/{quadkey}", "[]"));
    const auto client = TileClient::Create();
    auto targets = server_.Targets();
    // The order after sorting is fixed by the character after "Aerial": '?' sorts before 'W', so
    // Aerial comes ahead of AerialWithLabels, and Road is last.
    ASSERT_EQ(targets.size(), before + 3);
    // The three requests are made at the same time, so they arrive in any order.
    std::sort(targets.begin() + static_cast<std::ptrdiff_t>(before), targets.end());
    // The scheme is asked for when https is wanted. Otherwise the parameter is left out and not
    // sent as http.
    const std::string query =
        std::string(https ? "uriScheme=https&" : "") + "include=ImageryProviders&key=k";
    EXPECT_EQ(targets[before + 0], "/REST/v1/Imagery/Metadata/Aerial?" + query);
    EXPECT_EQ(targets[before + 1], "/REST/v1/Imagery/Metadata/AerialWithLabels?" + query);
    EXPECT_EQ(targets[before + 2], "/REST/v1/Imagery/Metadata/Road?" + query);
    EXPECT_EQ(client->Metadata(Aerial).imageUrl, L"http://t1.x/{quadkey}");
    EXPECT_EQ(client->Metadata(AerialWithLabels).imageUrl, L"https://t2.y/{quadkey}");
  }
  // The URL a host builds from a request stays exactly as it was.
  EXPECT_EQ(ImageryMetadataRequest(Road).BuildURL(),
            ktxt::twiden(server_.Root()) + L"v1/Imagery/Metadata/Road?&key=k");
}

TEST_F(ScriptedClient, CultureSettingFillsTheTemplatesAtCreation) {
  // The service's stray "}" after a placeholder goes with it.
  AnswerStyle("Aerial", MetadataAnswer(server_.Base() + "/a/{quadkey}?mkt={culture}}", "[]"));
  AnswerStyle("AerialWithLabels",
              MetadataAnswer(server_.Base() + "/b/{quadkey}?mkt={culture}", "[]"));
  // Here the stray brace follows {quadkey}, which must lose it in the same way as {culture} does.
  AnswerStyle("Road",
              MetadataAnswer(server_.Base() + "/c/{quadkey}}?c={culture}&shading=hill", "[]"));
  SetCulture(L"fr-FR");
  const auto client = TileClient::Create();
  SetCulture(L"de-DE");  // read once, at creation
  EXPECT_EQ(DownloadAt(*client, Aerial, 2, 1, 2, "/a/21").target, "/a/21?mkt=fr-FR");
  EXPECT_EQ(DownloadAt(*client, AerialWithLabels, 1, 0, 0, "/b/0").target, "/b/0?mkt=fr-FR");
  EXPECT_EQ(DownloadAt(*client, Road, 1, 1, 1, "/c/3").target, "/c/3?c=fr-FR&shading=hill");
  // The values 3 and -1 lie just outside the style numbers 0 to 2. They must throw and not be used
  // as an index.
  EXPECT_THROW((void)client->Metadata(static_cast<Bing_Imagery_Type>(3)), std::invalid_argument);
  EXPECT_THROW((void)client->Metadata(static_cast<Bing_Imagery_Type>(-1)), std::invalid_argument);
}

TEST_F(ScriptedClient, AddressesOutsideWhatTheStyleServesAreRefusedWithoutARequest) {
  AnswerStyle("Aerial",
              MetadataAnswer(server_.Base() + "/a/{quadkey}", "[]", R"("zoomMin":1,"zoomMax":19)"));
  // Lowest and highest level are equal, so this style serves a single level and 14 is already
  // refused.
  AnswerStyle("AerialWithLabels", MetadataAnswer(server_.Base() + "/h/{quadkey}", "[]",
                                                 R"("zoomMin":15,"zoomMax":15)"));
  // No zoom range in the answer: the tile system's levels.
  AnswerStyle("Road", MetadataAnswer(server_.Base() + "/r/{quadkey}", "[]"));
  const auto client = TileClient::Create();
  EXPECT_EQ(client->Levels(Aerial).min, 1u);
  EXPECT_EQ(client->Levels(Aerial).max, 19u);
  EXPECT_EQ(client->Levels(AerialWithLabels).min, 15u);
  EXPECT_EQ(client->Levels(Road).max, kMaxLevel);
  // Taken after creation, so that an unchanged count at the end proves the refusals were made
  // locally.
  const std::size_t requests = server_.Paths().size();
  const struct {
    Bing_Imagery_Type style;
    unsigned level, x, y;
    const char* problem;
  } cases[] = {
      {Aerial, 3, 8, 0, "column 8 is outside level 3 (columns 0 to 7)"},
      {Aerial, 3, 0, 8, "row 8 is outside level 3 (rows 0 to 7)"},
      {Aerial, 1, 2, 1, "column 2 is outside level 1 (columns 0 to 1)"},
      {Aerial, 19, 1u << 19, 0, "column 524288 is outside level 19 (columns 0 to 524287)"},
      {Aerial, 3, 0xFFFFFFFFu, 0xFFFFFFFFu,
       "column 4294967295 is outside level 3 (columns 0 to 7)"},
      {Aerial, 0, 0, 0, "level 0 is outside the levels Aerial serves (1 to 19)"},
      {Aerial, 20, 0, 0, "level 20 is outside the levels Aerial serves (1 to 19)"},
      {Aerial, 40, 0, 0, "level 40 is outside the levels Aerial serves (1 to 19)"},
      {AerialWithLabels, 14, 0, 0,
       "level 14 is outside the levels AerialWithLabels serves (15 to 15)"},
      {Road, 24, 0, 0, "level 24 is outside the levels Road serves (1 to 23)"},
      {static_cast<Bing_Imagery_Type>(3), 1, 0, 0,
       "imagery style 3 is none of Aerial (0), AerialWithLabels (1), Road (2)"},
  };
  std::stringstream out;
  // Text already in the stream shows that a refused download neither adds to it nor clears it.
  out << "kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    // The same sentence must come from the query that does not throw and, below, as the reason in
    // the exception.
    EXPECT_EQ(client->TileAddressProblem(c.style, c.level, c.x, c.y), c.problem);
    try {
      client->DownloadTile(c.style, c.level, c.x, c.y, out);
      ADD_FAILURE() << "no exception";
    } catch (const TileError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::OutOfRange);
      EXPECT_STREQ(e.what(), "kelvane::aerotile::TileClient::DownloadTile");
      EXPECT_TRUE(e.Answer().errorDetails.empty());
      EXPECT_EQ(e.Answer().reason, c.problem);
      EXPECT_NE(e.Describe().find(c.problem), std::string::npos) << e.Describe();
    }
    // The overload that writes a file must refuse before it creates one, which the check for
    // never.jpg confirms.
    EXPECT_THROW(client->DownloadTile(c.style, c.level, c.x, c.y, L"never.jpg"), TileError);
  }
  EXPECT_EQ(out.str(), "kept");
  EXPECT_FALSE(std::filesystem::exists("never.jpg"));
  EXPECT_EQ(server_.Paths().size(), requests);
  // The edges of the ranges are served.
  for (const auto& [style, level, x, y] :
       {std::tuple{Aerial, 1u, 1u, 1u}, std::tuple{Aerial, 19u, (1u << 19) - 1, (1u << 19) - 1},
        std::tuple{AerialWithLabels, 15u, 0u, 32767u}, std::tuple{Road, 23u, 0u, 0u}}) {
    // The last column and row are one below two to the level: 524287 at level 19 and 32767 at
    // level 15.
    EXPECT_EQ(client->TileAddressProblem(style, level, x, y), "");
    EXPECT_NO_THROW(client->CheckTileAddress(style, level, x, y));
  }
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
    // One manager serves the four downloads, so using it again for another style or tile must not
    // mix up the bytes.
    Client().DownloadTile(t.style, t.level, t.x, t.y, bytes, manager);
    const std::string served = emulator_->TileBytes(t.style, TileQuadKey(t.level, t.x, t.y));
    // Equal bytes are a precondition for the pixel check: a difference found later then lies in
    // decoding and not in the transfer.
    ASSERT_EQ(bytes.str(), served);

    KpxmPixelRectStack stack(3, 256, 256);
    ASSERT_TRUE(DecodeTile(bytes, stack));
    const auto reference = aerotile::test::DecodeWithGdal(served);
    ASSERT_EQ(reference.width, 256);
    for (std::size_t layer = 0; layer < 3; ++layer) {
      const auto& band = reference.bands.size() == 3 ? reference.bands[layer] : reference.bands[0];
      if (reference.bands.size() == 3) {
        // The match is exact, with no allowance for rounding between the two decoders. The length
        // comes from the reference band, so the layer must hold at least as many pixels.
        EXPECT_TRUE(std::equal(band.begin(), band.end(), stack.Layer(layer))) << layer;
      }
    }
  }
}

TEST_F(EmulatedClient, EveryTileUsesTheFirstSubdomain) {
  std::stringstream out;
  for (unsigned x = 0; x < 4; ++x) {
    // The row runs against the column, giving the tiles (0,3), (1,2), (2,1) and (3,0). Their
    // quadkeys differ, so a subdomain chosen by tile would show.
    Client().DownloadTile(Road, 2, x, 3 - x, out);
  }
  Client().DownloadTile(Aerial, 1, 1, 1, out);
  const auto log = emulator_->Requests();
  // Four Road tiles and one Aerial tile. Metadata requests would make the count higher.
  ASSERT_EQ(log.size(), 5u);
  for (const auto& request : log) {
    EXPECT_EQ(request.subdomain, "t0") << request.host;
    EXPECT_EQ(request.status, 200);
  }
  // Column 0, row 3 at level 2 is the first download of the loop, with the quadkey "22".
  EXPECT_EQ(log[0].path, "/tiles/r" + TileQuadKey(2, 0, 3) + ".jpeg");
}

TEST_F(EmulatedClient, StreamIsAppendedToAndNotRewound) {
  std::stringstream out;
  out << "prefix";
  Client().DownloadTile(Aerial, 2, 1, 2, out);
  const std::string all = out.str();
  EXPECT_EQ(all.substr(0, 6), "prefix");
  EXPECT_EQ(all.substr(6), emulator_->TileBytes(Aerial, TileQuadKey(2, 1, 2)));
}

TEST_F(EmulatedClient, OpenWaterHasNoImageryInEitherOfTheServicesWays) {
  // The middle of the Pacific, deep enough for the emulator to have no imagery there.
  const TileAddress ocean = LatLonToTile(0.0, -150.0, 13);
  const std::string quadKey = TileQuadKey(ocean.level, ocean.x, ocean.y);
  // These two checks guard the choice of place and level. Without them, a change in the emulator's
  // coverage would look like a fault in the client.
  ASSERT_FALSE(emulator_->HasImagery(Aerial, quadKey));
  ASSERT_FALSE(emulator_->HasImagery(AerialWithLabels, quadKey));
  norv::web::HTTPManager manager;
  // Aerial answers with the placeholder and its header, AerialWithLabels ("n=z") with nothing.
  for (const auto style : {Aerial, AerialWithLabels}) {
    SCOPED_TRACE(style);
    std::stringstream out;
    try {
      Client().DownloadTile(style, ocean.level, ocean.x, ocean.y, out, manager);
      ADD_FAILURE() << "no exception";
    } catch (const TileError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::NoImagery);
      EXPECT_EQ(e.Status(), 200);
    }
    // By default the placeholder's bytes are held back, so a caller does not take them for a real
    // tile.
    EXPECT_EQ(out.str(), "");
    TileDownloadOptions raw;
    // With this option the same answer no longer throws: it is flagged in the result and its body
    // is written.
    raw.keepNoImagery = true;
    const TileAnswer answer =
        Client().DownloadTile(style, ocean.level, ocean.x, ocean.y, out, manager, raw);
    EXPECT_TRUE(answer.noImagery);
    EXPECT_EQ(out.str(), style == Aerial ? emulator_->PlaceholderBytes() : "");
  }
  const auto log = emulator_->Requests();
  // Two styles with two downloads each, the one that throws and the one that keeps the answer.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](const auto& r) { return r.noImagery; }));
  // Entries 0 and 1 belong to Aerial, so entry 2 is the first request for AerialWithLabels.
  EXPECT_NE(log[2].query.find("n=z"), std::string::npos) << log[2].query;

  // Land at the same level has imagery, with the dates it was taken.
  const TileAddress land = LatLonToTile(48.85, 2.35, 13);
  std::stringstream out;
  const TileAnswer answer =
      Client().DownloadTile(Aerial, land.level, land.x, land.y, out, manager, {});
  EXPECT_FALSE(answer.noImagery);
  EXPECT_FALSE(answer.captureDates.empty());
  EXPECT_EQ(out.str(), emulator_->TileBytes(Aerial, TileQuadKey(13, land.x, land.y)));
}

TEST(TilesOverHttps, TheServiceSaysHttpsAndTheClientTrustsTheGivenCertificate) {
  aerotile::emulator::Options options;
  options.tls = true;
  aerotile::emulator::Emulator emulator(options);
  emulator.Start();
  const kerr_MessageSink previousSink = kerr_SetMessageSink([](int, const std::wstring&) {});
  // Saved before the certificate is set, so that the last part of the test can go back to settings
  // that do not know it.
  const norv::web::HTTPSettings previous = norv::web::HTTPManager::DefaultSettings();
  SetCaBundle(ktxt::twiden(emulator.CertificatePath()));
  SetRestRootUrl(ktxt::twiden(emulator.TlsRoot()));
  SetApplicationKey(L"https-key");
  for (const bool https : {true, false}) {
    SCOPED_TRACE(https);
    SetTilesOverHttps(https);
    // Clearing the log in each round makes the positions 0 to 3 below valid for both.
    emulator.ClearRequests();
    const auto client = TileClient::Create();
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // URL begins with that scheme.
    EXPECT_EQ(client->Metadata(Road).imageUrl.rfind(https ? L"https://" : L"http://", 0), 0u)
        << ktxt::narrow(client->Metadata(Road).imageUrl);
    std::stringstream out;
    client->DownloadTile(Road, 3, 4, 2, out);
    // Column 4 (100) and row 2 (010) at level 3 give the quadkey "120".
    EXPECT_EQ(out.str(), emulator.TileBytes(Road, "120"));
    const auto log = emulator.Requests();
    // Three metadata requests come first and the tile is the fourth, at index 3.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[0].tls);  // the REST root is https either way
    EXPECT_EQ(log[3].path, "/tiles/r120.jpeg");
    EXPECT_EQ(log[3].tls, https);
  }
  // Without the certificate the https tiles are not trusted.
  norv::web::HTTPManager::SetDefaultSettings(previous);
  // The root goes back to plain http so that creation still works without the certificate. The
  // failure can then come from the tile's https connection alone.
  SetRestRootUrl(ktxt::twiden(emulator.Root()));
  SetTilesOverHttps(true);
  const auto client = TileClient::Create();
  std::stringstream out;
  try {
    client->DownloadTile(Road, 3, 4, 2, out);
    ADD_FAILURE() << "no exception";
  } catch (const TileError& e) {
    // A certificate that is not trusted counts as a failed connection, because no HTTP answer was
    // ever received.
    EXPECT_EQ(e.Kind(), ServiceErrorKind::CannotConnect);
  }
  EXPECT_EQ(out.str(), "");
  kerr_SetMessageSink(previousSink);
}

TEST_F(EmulatedClient, AnEmptyTileIsNoImagery) {
  Faults empty;
  // Limiting the fault to tiles leaves the metadata requests working, so the client itself can
  // still be made.
  empty.scope = Faults::Scope::Tiles;
  // A success status with nothing in the body: the emptiness alone has to be recognised as missing
  // imagery.
  empty.status = 200;
  emulator_->SetFaults(empty);
  std::stringstream out;
  try {
    Client().DownloadTile(Road, 2, 1, 1, out);
    ADD_FAILURE() << "no exception";
  } catch (const TileError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::NoImagery);
  }
  EXPECT_EQ(out.str(), "");
  TileDownloadOptions raw;
  raw.keepNoImagery = true;
  // Keeping the answer turns the exception into a flag. There is still nothing to write, so the
  // stream stays empty.
  EXPECT_TRUE(Client().DownloadTile(Road, 2, 1, 1, out, raw).noImagery);
  EXPECT_EQ(out.str(), "");
}

TEST_F(EmulatedClient, FailedDownloadsRaiseTheirError) {
  Faults faults;
  faults.scope = Faults::Scope::Tiles;
  faults.status = 404;
  emulator_->SetFaults(faults);
  norv::web::HTTPManager manager;
  std::stringstream out;
  // Each overload, with a manager, without one and to a file, must fail with the same text.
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

  // The process number keeps test runs at the same time out of each other's folder, which matters
  // for the count of its entries below.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("aerotile-tile-client-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "tile.jpg";
  { std::ofstream(path) << "keep me"; }
  // The file exists already, and a failed download must leave its old content alone and not
  // truncate it first.
  expectFailure([&] { Client().DownloadTile(Aerial, 1, 0, 0, path.wstring()); });
  {
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
  // Default faults switch the failure off, so the same call can now succeed.
  emulator_->SetFaults({});
  Client().DownloadTile(Aerial, 1, 0, 0, path.wstring());
  {
    std::ifstream in(path, std::ios::binary);
    // The new tile replaces the old text completely; the comparison would catch any rest of "keep
    // me".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              emulator_->TileBytes(Aerial, "0"));
  }
  // One entry means that neither the failed nor the successful download left a temporary file next
  // to the tile.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
