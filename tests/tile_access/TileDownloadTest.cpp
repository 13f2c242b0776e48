// What a tile download makes of the service's answers: tiles without imagery, the capture
// dates, every failure as its kind, and a stream or file that is whole or untouched.
#include <aerotile/ServiceError.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "tile_access/ScriptedClient.h"
#include "tile_access/TileClientImpl.h"
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace kelvane::aerotile;
using aerotile::test::ScriptedClient;
using aerotile::test::ScriptedServer;

// The space after each hex escape ends it; a letter such as "a" straight after would be read as
// part of the number. The two pictures differ, so a comparison shows which of them was stored.
const std::string kPlaceholder = "\xFF\xD8 the camera picture of no imagery \xFF\xD9";
const std::string kTile = "\xFF\xD8 a tile \xFF\xD9";

// Binary mode keeps every byte, with no line-end translation. A file that cannot be opened also
// reads as an empty string, so an empty result alone does not show that the file exists.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of its own for each case, removed afterwards.
class TileDownload : public ScriptedClient {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, so the folder exists only within the life of
    // what the base sets up.
    ScriptedClient::SetUp();
    // The process id keeps test programs running at the same time apart, and the test name does
    // the same for the cases within one program.
    folder_ = std::filesystem::temp_directory_path() /
              ("aerotile-tile-download-" + std::to_string(getpid()) + "-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was cut short may have left a folder under the same name, and the counts below
    // need an empty one.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    ScriptedClient::TearDown();
  }
  // Counts the direct entries only, with a subfolder as one: "taken" holding "inside" gives 1. A
  // leftover temporary file beside a tile would raise the count.
  std::size_t FilesInFolder() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder_), {}));
  }
  // Tile (1, x, y) of style 0 answers `reply`.
  void Serve(unsigned x, unsigned y, ScriptedServer::Reply reply) {
    // The reply is tied to the tile's path, so serving the same tile again, as the failure cases
    // do in each round, relies on the newer reply taking over.
    server_.Answer("/t/0/" + TileQuadKey(1, x, y), std::move(reply));
  }

  std::filesystem::path folder_;
};

ScriptedServer::Reply Reply(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The values fill the reply by position (status, body, content type, headers), so the order must
  // follow the fields of ScriptedServer::Reply.
  return {status, std::move(body), "image/jpeg", std::move(headers)};
}

TEST_F(TileDownload, NoImageryStoresNothingUnlessTheHostAsksForThePlaceholder) {
  const auto client = LocalTiles();
  // Here the header marks the missing imagery, although status and body look like a normal tile.
  // The third reply spells both name and value in other letter case and must count the same.
  Serve(0, 0, Reply(200, kPlaceholder, {{"X-VE-Tile-Info", "no-tile"}}));
  Serve(1, 0, Reply(200, ""));  // the answer of an "n=z" template
  Serve(0, 1, Reply(200, kPlaceholder, {{"x-ve-tile-info", "No-Tile"}}));
  // These three arrays run in step with the replies above: index 1 is tile (1, 0) with the empty
  // body.
  const std::string body[] = {kPlaceholder, "", kPlaceholder};
  const unsigned xs[] = {0, 1, 0};
  const unsigned ys[] = {0, 0, 1};
  norv::web::HTTPManager manager;
  const auto path = folder_ / "tile.jpg";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Only a TileError is caught, so any other exception fails the test. The status stays 200
    // because the service did answer; the kind alone tells this from a good tile.
    const auto expectNoImagery = [](const std::function<void()>& download) {
      try {
        download();
        ADD_FAILURE() << "no exception";
      } catch (const TileError& e) {
        EXPECT_EQ(e.Kind(), ServiceErrorKind::NoImagery);
        EXPECT_EQ(e.Status(), 200);
        EXPECT_STREQ(e.what(), "kelvane::aerotile::TileClient::DownloadTile");
        EXPECT_EQ(e.Describe(), "there is no imagery for this tile (200)");
      }
    };
    std::stringstream out;
    // Text written beforehand shows that a refused download neither adds to the stream nor clears
    // it.
    out << "prefix";
    expectNoImagery([&] { client->DownloadTile(Aerial, 1, xs[i], ys[i], out, manager); });
    expectNoImagery([&] { client->DownloadTile(Aerial, 1, xs[i], ys[i], out); });
    EXPECT_EQ(out.str(), "prefix");
    expectNoImagery([&] { client->DownloadTile(Aerial, 1, xs[i], ys[i], path.wstring()); });
    EXPECT_EQ(FilesInFolder(), 0u);
    // An existing file stays as it was.
    { std::ofstream(path, std::ios::binary) << "older tile"; }
    expectNoImagery([&] { client->DownloadTile(Aerial, 1, xs[i], ys[i], path.wstring()); });
    EXPECT_EQ(Slurp(path), "older tile");
    EXPECT_EQ(FilesInFolder(), 1u);
    // Without this the older file would still be there when the placeholder is stored, and would
    // blur what that download wrote.
    std::filesystem::remove(path);

    TileDownloadOptions raw;
    // With this option the same answers come back as results with noImagery set instead of as
    // exceptions. The stream used for the refused downloads must still be in a good state to take
    // the body.
    raw.keepNoImagery = true;
    const TileAnswer answer = client->DownloadTile(Aerial, 1, xs[i], ys[i], out, manager, raw);
    EXPECT_TRUE(answer.noImagery);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.bytes, body[i].size());
    EXPECT_EQ(out.str(), "prefix" + body[i]);
    EXPECT_TRUE(client->DownloadTile(Aerial, 1, xs[i], ys[i], path.wstring(), raw).noImagery);
    EXPECT_EQ(Slurp(path), body[i]);
    // The next round expects an empty folder after its first refused file download.
    std::filesystem::remove(path);
  }
}

TEST_F(TileDownload, ATileComesWithItsCaptureDates) {
  const auto client = LocalTiles();
  Serve(1, 1, Reply(200, kTile, {{"X-VE-TILEMETA-CaptureDatesRange", "10/21/2022-10/21/2022"}}));
  Serve(0, 0, Reply(200, kTile));
  std::stringstream out;
  const TileAnswer dated = client->DownloadTile(Aerial, 1, 1, 1, out, TileDownloadOptions{});
  EXPECT_EQ(dated.status, 200);
  EXPECT_FALSE(dated.noImagery);
  EXPECT_EQ(dated.bytes, kTile.size());
  EXPECT_EQ(dated.captureDates, "10/21/2022-10/21/2022");
  EXPECT_EQ(out.str(), kTile);
  const auto path = folder_ / "t.jpg";
  const TileAnswer plain = client->DownloadTile(Aerial, 1, 0, 0, path.wstring(), {});
  // A tile without the header is still a full success; its dates are just empty.
  EXPECT_EQ(plain.captureDates, "");
  EXPECT_EQ(Slurp(path), kTile);
  EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left beside it
  // Options and the overloads without them fetch the same bytes.
  std::stringstream again;
  client->DownloadTile(Aerial, 1, 1, 1, again);
  EXPECT_EQ(again.str(), kTile);
}

TEST_F(TileDownload, EveryFailureIsThrownAsItsKind) {
  const auto client = LocalTiles();
  // A null retryAfter sends no header, and -1 is then the expected wait, which keeps "not given"
  // apart from 0, "at once". The two-digit year 35 is read as lying ahead, so that wait is cut to
  // 24 * 60 * 60 = 86400 seconds. The row with 500 shows that a wait is also kept for a kind other
  // than Throttled.
  const struct {
    int status;
    const char* retryAfter;
    ServiceErrorKind kind;
    double retrySeconds;
  } cases[] = {
      {400, nullptr, ServiceErrorKind::BadRequest, -1},
      {401, nullptr, ServiceErrorKind::KeyRefused, -1},
      {403, nullptr, ServiceErrorKind::KeyRefused, -1},
      {404, nullptr, ServiceErrorKind::NotFound, -1},
      {429, "7", ServiceErrorKind::Throttled, 7},
      // An HTTP date is read as REST requests read it: a past one means at once, and any
      // wait is at most a day.
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", ServiceErrorKind::Throttled, 0},
      {503, "Sunday, 21-Oct-35 07:28:00 GMT", ServiceErrorKind::Throttled, 86400},
      {500, "12", ServiceErrorKind::ServiceFailure, 12},
      {502, nullptr, ServiceErrorKind::ServiceFailure, -1},
  };
  const auto path = folder_ / "tile.jpg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.retryAfter != nullptr) {
      headers.emplace_back("Retry-After", c.retryAfter);
    }
    // The error answer has a body on purpose: its text must reach neither the stream nor the file.
    Serve(1, 1, Reply(c.status, "<html>error page</html>", headers));
    std::stringstream out;
    for (int overload = 0; overload < 2; ++overload) {
      try {
        if (overload == 0) {
          client->DownloadTile(Aerial, 1, 1, 1, out);
        } else {
          client->DownloadTile(Aerial, 1, 1, 1, path.wstring());
        }
        ADD_FAILURE() << "no exception";
      } catch (const TileError& e) {
        EXPECT_EQ(e.Kind(), c.kind);
        EXPECT_EQ(e.Status(), c.status);
        EXPECT_EQ(e.Answer().retryAfterSeconds, c.retrySeconds);
        EXPECT_STREQ(e.what(), "kelvane::aerotile::TileClient::DownloadTile");
      }
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(FilesInFolder(), 0u);
  }

  // No answer at all: the reason is in the details, the status is 0.
  AnswerStyle("Aerial", aerotile::test::MetadataAnswer("http://127.0.0.1:1/{quadkey}", "[]"));
  // This client is created after the style answer changes, so that it takes the new template. Port
  // 1 of the local machine normally has no listener, so the connection fails without leaving the
  // machine.
  const auto unreachable = TileClient::Create();
  try {
    std::stringstream out;
    unreachable->DownloadTile(Aerial, 1, 0, 0, out);
    ADD_FAILURE() << "no exception";
  } catch (const TileError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::CannotConnect);
    EXPECT_EQ(e.Status(), 0);
    // With no status to show, the brackets hold the reason, where an answered request has its
    // number, as in "(200)" above.
    EXPECT_EQ(e.Describe(), "cannot reach the service (could not connect to the server)");
  }
}

TEST_F(TileDownload, AStreamOrFileThatCannotTakeTheTileFailsAsCannotStore) {
  const auto client = LocalTiles();
  Serve(0, 0, Reply(200, kTile));
  // Counted after the client is made, so requests made while setting it up do not matter; only a
  // tile request from the calls below would change the number.
  const std::size_t requests = server_.Paths().size();
  // The reason needs only to contain the given words, so the rest of its text may vary; the full
  // reason is printed on a mismatch.
  const auto expectCannotStore = [](const std::function<void()>& download, const char* why) {
    try {
      download();
      ADD_FAILURE() << "no exception";
    } catch (const TileError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::CannotStore);
      EXPECT_NE(e.Answer().reason.find(why), std::string::npos) << e.Answer().reason;
    }
  };
  std::stringstream failed;
  failed.setstate(std::ios::failbit);
  expectCannotStore([&] { client->DownloadTile(Aerial, 1, 0, 0, failed); }, "failed state");
  const auto missing = folder_ / "no-such-folder" / "t.jpg";
  expectCannotStore([&] { client->DownloadTile(Aerial, 1, 0, 0, missing.wstring()); },
                    "its folder does not exist");
  expectCannotStore([&] { client->DownloadTile(Aerial, 1, 0, 0, std::wstring()); },
                    "no file name given");
  // None of these reached the network.
  EXPECT_EQ(server_.Paths().size(), requests);

  // A path that is a folder: the tile arrives but cannot replace it; nothing is left behind.
  const auto taken = folder_ / "taken";
  // The inner folder makes "taken" non-empty, so a plain remove could not clear it away, and the
  // last check can tell that its content survived.
  std::filesystem::create_directories(taken / "inside");
  expectCannotStore([&] { client->DownloadTile(Aerial, 1, 0, 0, taken.wstring()); },
                    "cannot write");
  // The one entry is "taken" itself.
  EXPECT_EQ(FilesInFolder(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(taken / "inside"));
}

// A tile has a cap of its own, far below the HTTP layer's: a larger answer fails as
// UnreadableAnswer and stores nothing, through every overload; the host's manager keeps its own
// cap afterwards; a host may choose another cap.
TEST_F(TileDownload, ATileLargerThanTheTileCapIsRefused) {
  const auto client = LocalTiles();
  // Tests both sides of the limit: exactly kMaxTileBytes passes, one byte more is refused.
  const std::string fits(kMaxTileBytes, 'x');
  Serve(0, 0, Reply(200, fits));
  Serve(1, 0, Reply(200, fits + "y"));
  norv::web::HTTPManager manager;
  // An unusual value, so that finding it again at the end means it was restored and is not some
  // default. The manager goes through one download that succeeds and one that throws in between.
  manager.SetBodyLimit(123456789);
  std::stringstream whole;
  client->DownloadTile(Aerial, 1, 0, 0, whole, manager);
  EXPECT_EQ(whole.str().size(), kMaxTileBytes);
  const auto path = folder_ / "big.jpg";
  for (int overload = 0; overload < 3; ++overload) {
    SCOPED_TRACE(overload);
    // A stream built from text writes from its start, so stray bytes would overwrite "before"
    // instead of following it; the check notices either.
    std::stringstream out("before");
    try {
      if (overload == 0) {
        client->DownloadTile(Aerial, 1, 1, 0, out, manager);
      } else if (overload == 1) {
        client->DownloadTile(Aerial, 1, 1, 0, out);
      } else {
        client->DownloadTile(Aerial, 1, 1, 0, path.wstring());
      }
      ADD_FAILURE() << "no TileError";
    } catch (const TileError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::UnreadableAnswer);
      EXPECT_EQ(e.Answer().reason, "the tile is larger than 4 MiB");
    }
    EXPECT_EQ(out.str(), "before");
  }
  EXPECT_EQ(FilesInFolder(), 0u);
  EXPECT_EQ(manager.BodyLimit(), 123456789u) << "the host's own cap is given back";
  TileDownloadOptions larger;
  // The cap can be raised as well as lowered: the tile refused above now arrives whole, at
  // kMaxTileBytes + 1 bytes.
  larger.maxBytes = kMaxTileBytes * 2;
  std::stringstream allowed;
  EXPECT_EQ(client->DownloadTile(Aerial, 1, 1, 0, allowed, larger).bytes, kMaxTileBytes + 1);
  TileDownloadOptions smaller;
  smaller.maxBytes = 1000;
  std::stringstream refused;
  // The same tile passed under the default cap, so only the smaller limit can refuse it.
  EXPECT_THROW(client->DownloadTile(Aerial, 1, 0, 0, refused, smaller), TileError);
}

TEST(StoreFileWhole, ReplacesTheFileOrLeavesItUntouched) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("aerotile-store-file-whole-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto path = folder / "f.bin";
  // The length is given because the text holds a zero byte, which would otherwise end it after
  // "a". The six bytes include a line end and 0xFF, which a text-mode write could alter.
  const std::string bytes("a\0b\r\n\xFF", 6);
  StoreFileWhole(path.wstring(), bytes);
  EXPECT_EQ(Slurp(path), bytes);
  // Storing nothing over six bytes must leave an empty file, with no tail of the old content.
  StoreFileWhole(path.wstring(), "");
  EXPECT_EQ(Slurp(path), "");
  StoreFileWhole(path.wstring(), "third");
  EXPECT_EQ(Slurp(path), "third");
  // A non-ASCII name.
  const auto wide = folder / std::filesystem::path(ktxt::narrow(L"t\u00e9l\u00e9.jpg"));
  StoreFileWhole(ktxt::twiden(wide.string()), "x");
  EXPECT_EQ(Slurp(wide), "x");
  // The two entries are f.bin and the accented name, so the four writes left no temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
  EXPECT_THROW(StoreFileWhole((folder / "none" / "f").wstring(), "x"), TileError);
  std::filesystem::remove_all(folder);
}

}  // namespace
