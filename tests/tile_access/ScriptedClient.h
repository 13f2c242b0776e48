// Tile clients made from metadata answers a test writes, whose tiles are asked of the same
// loopback server, so a test sees the very request a download sends.
#pragma once

#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <sstream>
#include <string>

#include "support/ScriptedServer.h"

namespace aerotile::test {

// A metadata answer with one resource; `extra` is added to the resource's members.
inline std::string MetadataAnswer(const std::string& url, const std::string& subdomains,
                                  const std::string& extra = "") {
  return R"({"resourceSets":[{"estimatedTotal":1,"resources":[{"imageUrl":")" + url +
         R"(","imageUrlSubdomains":)" + subdomains + (extra.empty() ? "" : "," + extra) + "}]}]}";
}

// A client made from metadata answers a test writes, with the library's settings restored
// afterwards.
class ScriptedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvane::aerotile::SetRestRootUrl(ktxt::twiden(server_.Root()));
    kelvane::aerotile::SetApplicationKey(L"k");
    previousSink_ = kerr_SetMessageSink([](int, const std::wstring&) {});
  }
  void TearDown() override {
    kerr_SetMessageSink(previousSink_);
    kelvane::aerotile::SetCulture(kelvane::aerotile::kDefaultCulture);
    kelvane::aerotile::SetTilesOverHttps(true);
  }
  void AnswerStyle(const char* set, const std::string& body) {
    server_.Answer(std::string("/REST/v1/Imagery/Metadata/") + set, body);
  }
  // All three styles with tiles at "/t/<style number>/<quadkey>" on the server, levels 1 to 19.
  boost::shared_ptr<kelvane::aerotile::TileClient> LocalTiles(const std::string& query = "") {
    for (const auto& style : kelvane::aerotile::kImageryStyles) {
      AnswerStyle(
          std::string(style.setName).c_str(),
          MetadataAnswer(server_.Base() + "/t/" + std::to_string(style.type) + "/{quadkey}" + query,
                         "[]", R"("zoomMin":1,"zoomMax":19)"));
    }
    return kelvane::aerotile::TileClient::Create();
  }

  // What the server received for one tile download.
  struct Received {
    std::string host;
    // The request target: path, "?" and query.
    std::string target;
  };
  // Downloads the tile, which the server answers at `path` with bytes of its own, and gives the
  // one request the download sent; a failed download or a tile other than the answer fails the
  // test.
  Received DownloadAt(kelvane::aerotile::TileClient& client,
                      kelvane::aerotile::Bing_Imagery_Type style, unsigned level, unsigned x,
                      unsigned y, const std::string& path) {
    const std::string tile = "tile at " + path;
    server_.Answer(path, ScriptedServer::Reply{200, tile, "image/jpeg", {}});
    const std::size_t before = server_.Targets().size();
    std::stringstream out;
    try {
      client.DownloadTile(style, level, x, y, out);
      EXPECT_EQ(out.str(), tile);
    } catch (const kelvane::aerotile::TileError& e) {
      ADD_FAILURE() << "the download failed: " << e.Answer().reason << " (status "
                    << e.Answer().status << ")";
    }
    const auto targets = server_.Targets();
    const auto hosts = server_.Hosts();
    if (targets.size() != before + 1) {
      ADD_FAILURE() << (targets.size() - before) << " requests for one tile";
      return {};
    }
    return {hosts.back(), targets.back()};
  }

  ScriptedServer server_;
  kerr_MessageSink previousSink_;
};

}  // namespace aerotile::test
