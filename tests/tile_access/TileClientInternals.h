// Reaches into a tile client the way only the tests may, and makes clients from metadata
// answers a test writes.
#pragma once

#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <string>

#include "support/ScriptedServer.h"
#include "tile_access/TileClientImpl.h"

namespace kelvane::aerotile {

class TileClientInspector {
 public:
  static std::wstring Url(TileClient& client, Bing_Imagery_Type style, unsigned level, unsigned x,
                          unsigned y) {
    return client.BuildTileURL(style, level, x, y);
  }
  static TileClientImpl& State(TileClient& client) { return *client.impl; }
};

}  // namespace kelvane::aerotile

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

  ScriptedServer server_;
  kerr_MessageSink previousSink_;
};

}  // namespace aerotile::test
