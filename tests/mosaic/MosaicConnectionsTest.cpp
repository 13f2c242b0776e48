// Mosaics that share MosaicConnections keep their HTTP connections from one call to the next:
// seen from the outside, as the process's TCP connections to the emulator (Linux's
// /proc/net/tcp).
#include <aerotile/Mosaic.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "support/EmulatorSuite.h"

namespace {

using namespace kelvane::aerotile;

// The local ports of this process's established TCP connections to 127.0.0.1:`port`.
std::set<unsigned int> ClientPorts(int port) {
  std::set<unsigned int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (state == "01" && colon != std::string::npos &&
        std::stoul(remote.substr(colon + 1), nullptr, 16) == static_cast<unsigned long>(port)) {
      ports.insert(
          static_cast<unsigned int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

class MosaicConnectionsTest : public aerotile::test::TileClientSuite {
 protected:
  static MosaicCounts Fetch(const std::shared_ptr<MosaicConnections>& connections,
                            unsigned int minX) {
    MosaicOptions options;
    options.client = client_;
    options.jobs = 4;
    options.connections = connections;
    MosaicRequest request;
    request.tiles = {8, minX, 90, minX + 3, 93};
    const MosaicLayout layout = PlanMosaic(request, options);
    return FetchMosaic(layout, options, [](const MosaicPiece&) {});
  }
};

TEST_F(MosaicConnectionsTest, SharedConnectionsOutliveTheMosaicAndServeTheNext) {
#ifndef __linux__
  GTEST_SKIP() << "reads /proc/net/tcp";
#endif
  const int port = emulator_->Port();
  const auto connections = std::make_shared<MosaicConnections>();
  EXPECT_EQ(Fetch(connections, 120).fetchedTiles, 16u);
  EXPECT_EQ(connections->Kept(), 4u);
  const std::set<unsigned int> first = ClientPorts(port);
  EXPECT_EQ(first.size(), 4u);
  // Other tiles, the same four connections: none closed, none made.
  EXPECT_EQ(Fetch(connections, 124).fetchedTiles, 16u);
  EXPECT_EQ(ClientPorts(port), first);
  EXPECT_EQ(connections->Kept(), 4u);
  // Without them, a mosaic's connections end with it.
  EXPECT_EQ(Fetch(nullptr, 128).fetchedTiles, 16u);
  EXPECT_EQ(ClientPorts(port), first);
}

}  // namespace
