#include <aerotile/RestRequest.h>
#include <aerotile/TileClient.h>
#include <gdal.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <stdexcept>

#include "tile_access/TileClientImpl.h"

namespace kelvane::aerotile {

namespace {

constexpr const char* kDownloadError = "kelvane::aerotile::TileClient::DownloadTile";

void SetURL(norv::web::HTTPManager& manager, const std::wstring& url) {
  const norv::web::URL target(url);
  manager.SetURL(target);
}

}  // namespace

std::string TileQuadKey(unsigned int level, unsigned int x, unsigned int y) {
  std::string quadKey;
  quadKey.reserve(level);
  for (unsigned int n = level; n >= 1; --n) {
    char digit = '0';
    // A 32-bit column or row has no bits at 32 and above: those digits are '0'.
    if (n <= 32) {
      const unsigned int mask = 1u << (n - 1);
      if ((x & mask) != 0) {
        digit += 1;
      }
      if ((y & mask) != 0) {
        digit += 2;
      }
    }
    quadKey += digit;
  }
  return quadKey;
}

TileClient::TileClient() : impl(boost::make_shared<TileClientImpl>()) {
  for (const Bing_Imagery_Type style : {Aerial, AerialWithLabels, Road}) {
    ImageryMetadataRequest request(style);
    ImageryMetadataResponse& record = impl->metadata[style] = request.SendRequestToServer();
    // Without a subdomain the placeholder stays, so the style's downloads fail instead of
    // going to a host the service never named.
    if (!record.imageUrlSubdomains.empty()) {
      boost::algorithm::replace_all(record.imageUrl, L"{subdomain}",
                                    record.imageUrlSubdomains.front());
    }
    boost::algorithm::replace_all(record.imageUrl, L"{culture}", L"en-US");
  }
  GDALAllRegister();
  GDALSetCacheMax(0);
}

TileClient::~TileClient() = default;

boost::shared_ptr<TileClient> TileClient::Create() {
  return boost::shared_ptr<TileClient>(new TileClient());
}

std::wstring TileClient::BuildTileURL(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                      unsigned int y) {
  const std::wstring quadKey = ktxt::twiden(TileQuadKey(level, x, y));
  std::wstring url;
  if (const auto found = impl->metadata.find(style); found != impl->metadata.end()) {
    url = found->second.imageUrl;
  }
  boost::algorithm::replace_all(url, L"{quadkey}", quadKey);
  return url;
}

void TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                              unsigned int y, std::stringstream& out,
                              norv::web::HTTPManager& manager) {
  SetURL(manager, BuildTileURL(style, level, x, y));
  if (!manager.DownloadToStream(out)) {
    throw std::runtime_error(kDownloadError);
  }
}

void TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                              unsigned int y, std::stringstream& out) {
  norv::web::HTTPManager manager;
  DownloadTile(style, level, x, y, out, manager);
}

void TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                              unsigned int y, const std::wstring& path) {
  const std::wstring url = BuildTileURL(style, level, x, y);
  norv::web::HTTPManager manager;
  SetURL(manager, url);
  if (!manager.DownloadToFile(ktxt::widen(path))) {
    throw std::runtime_error(kDownloadError);
  }
}

}  // namespace kelvane::aerotile
