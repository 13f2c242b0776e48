/*
 * Downloads map tiles from Bing or Azure Maps into a stream or a file. A client first gathers a
 * metadata record and URL template for each style; a download then checks the address against that
 * record, fills in the template, fetches directly or through the tile cache, and turns HTTP
 * failures into TileError. A style with an overlay is fetched in two parts and composed into one
 * PNG before the caller gets any bytes. The style maps keep their entries after construction, so
 * threads can look them up without a lock; entries left for first use are filled under one lock
 * per style, and the cache pointer is swapped atomically.
 */
#include <aerotile/OutputFile.h>
#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <gdal.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "RESTRequest/AzureMaps.h"
#include "RESTRequest/HttpAnswer.h"
#include "RESTRequest/PercentEncoding.h"
#include "RESTRequest/ResponseMapping.h"
#include "RESTRequest/RestTransport.h"
#include "mosaic/TileCompositing.h"
#include "tile_access/TileClientImpl.h"
#include "tile_access/cache/CachedDownload.h"

namespace kelvane::aerotile {

namespace {

using norv::web::HTTPError;
using norv::web::HTTPManager;

void SetURL(HTTPManager& manager, const std::wstring& url) {
  const norv::web::URL target(url);
  manager.SetURL(target);
}

// Replaces every `placeholder` in `text` by `value`, left to right, without searching the
// inserted text again. A "}" right after a placeholder is the service's stray and goes too.
void ReplacePlaceholder(std::wstring& text, std::wstring_view placeholder,
                        const std::wstring& value) {
  std::wstring out;
  std::size_t pos = 0;
  // With value "7" for "{x}", the text "a{x}}b" gives "a7b": the match at 1 moves pos to 4, the
  // stray brace there moves it to 5, and the tail "b" is added after the loop.
  for (std::size_t found; (found = text.find(placeholder, pos)) != std::wstring::npos;) {
    out.append(text, pos, found - pos);
    out += value;
    pos = found + placeholder.size();
    if (pos < text.size() && text[pos] == L'}') {
      ++pos;
    }
  }
  // A match moves pos past the placeholder, so 0 here means nothing was found and the text can
  // stay as it is.
  if (pos == 0) {
    return;
  }
  out.append(text, pos);
  text = std::move(out);
}

std::wstring EncodeCulture(const std::wstring& culture) {
  return PercentEncode(culture.empty() ? std::wstring(kDefaultCulture) : culture);
}

// A Bing tile's URL: the style's resolved template with its "{quadkey}" filled in.
std::wstring BuildTileURL(const std::wstring& resolvedTemplate, unsigned int level, unsigned int x,
                          unsigned int y) {
  std::wstring url = resolvedTemplate;
  ReplacePlaceholder(url, L"{quadkey}", ktxt::twiden(TileQuadKey(level, x, y)));
  return url;
}

std::string StyleNames() {
  std::string names;
  for (const ImageryStyle& entry : kImageryStyles) {
    if (!names.empty()) {
      names += ", ";
    }
    names += std::string(entry.setName) + " (" + std::to_string(entry.type) + ")";
  }
  return names;
}

ServiceAnswer Saying(long status, const std::string& reason) {
  ServiceAnswer answer;
  answer.status = status;
  answer.reason = reason;
  return answer;
}

double UnixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string SizeText(std::uint64_t bytes) {
  // Units are used just where they divide exactly, so the text never rounds the limit: 2048 gives
  // "2 KiB" and 1536 gives "1536 bytes".
  if (bytes % (std::uint64_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes % (std::uint64_t{1} << 10) == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

// Holds the tile cap on a manager, perhaps the host's, for one download, and gives the
// manager back its own cap afterwards.
class BodyLimitScope {
 public:
  BodyLimitScope(HTTPManager& manager, std::uint64_t cap)
      : manager_(manager), previous_(manager.BodyLimit()) {
    // A cap of 0 sets no limit for this download and leaves the manager's own in force.
    if (cap != 0) {
      // The manager's 0 means no limit, so it can't go through std::min, which would pick it over
      // the cap. With a cap of 5, a previous limit of 0 gives 5 and one of 3 stays 3: the cap
      // tightens a host's limit but never loosens it.
      manager_.SetBodyLimit(previous_ == 0 ? cap : std::min(previous_, cap));
    }
  }
  // Runs on a throw as well, so a failed download also hands the manager back with its former
  // limit.
  ~BodyLimitScope() { manager_.SetBodyLimit(previous_); }
  BodyLimitScope(const BodyLimitScope&) = delete;
  BodyLimitScope& operator=(const BodyLimitScope&) = delete;

 private:
  HTTPManager& manager_;
  std::uint64_t previous_;
};

// Service texts could repeat the request, key and all; a key is never shown.
void Scrub(std::wstring& text, const std::wstring& key) { text = RedactKey(text, key); }

// Builds the error from what the manager remembers of its last request, so call it before that
// manager is used again. It must also run while the BodyLimitScope is alive, because the TooLarge
// text reads the limit in force at that moment.
TileError FailureOf(const HTTPManager& manager, const std::wstring& key = {}) {
  const HTTPError error = manager.LastError();
  const long status = manager.LastStatus();
  switch (error) {
    case HTTPError::Status: {
      ServiceAnswer answer = Saying(status, "");
      if (manager.HasLastHeader("Retry-After")) {
        // Retry-After may hold a date instead of a number of seconds; the current time is passed
        // so that a date can be turned into a wait.
        answer.retryAfterSeconds = ParseRetryAfter(manager.LastHeader("Retry-After"), UnixNow());
      }
      ReadErrorDocument(manager.LastErrorBody(), answer);
      // Scrubbing has to follow ReadErrorDocument, which fills these fields from the service's
      // body. A new text field read from that body needs the same treatment here.
      Scrub(answer.errorCode, key);
      Scrub(answer.authenticationResultCode, key);
      Scrub(answer.statusDescription, key);
      for (auto& detail : answer.errorDetails) Scrub(detail, key);
      return TileError(KindOfHttpStatus(status), std::move(answer));
    }
    case HTTPError::TooLarge:
      // The size is named when a limit is set; with none, the manager's own wording for the error
      // is used.
      return TileError(ServiceErrorKind::UnreadableAnswer,
                       Saying(status, manager.BodyLimit() != 0 ? "the tile is larger than " +
                                                                     SizeText(manager.BodyLimit())
                                                               : std::string(ToString(error))));
    case HTTPError::NotHttp:
    case HTTPError::HeadersTooLarge:
      return TileError(ServiceErrorKind::UnreadableAnswer, Saying(status, ToString(error)));
    case HTTPError::Write:
      return TileError(ServiceErrorKind::CannotStore, Saying(status, ToString(error)));
    // The remaining errors count as a failure to reach the service, with the details added by
    // DescribeHttpFailure.
    default: {
      ServiceAnswer answer = Saying(status, "");
      DescribeHttpFailure(manager, answer);
      return TileError(ServiceErrorKind::CannotConnect, std::move(answer));
    }
  }
}

bool SaysNoTile(std::string value) {
  // Lowers ASCII letters by hand, independent of the locale, so "No-Tile" matches too. The search
  // below accepts the words anywhere in the header's value.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return value.find("no-tile") != std::string::npos;
}

std::filesystem::path ToPath(const std::wstring& path) {
#ifdef _WIN32
  // Windows paths are wide already, so the text needs no conversion there.
  return std::filesystem::path(path);
#else
  return std::filesystem::path(ktxt::narrow(path));
#endif
}

// The folder a file named `path` would go into, when it is not an existing folder.
bool FolderMissing(const std::filesystem::path& target) {
  // With an error code the check does not throw; a folder that cannot be examined counts as
  // missing.
  std::error_code ec;
  const auto folder = target.parent_path();
  // A bare file name such as "a.png" has an empty parent path, which stands for the current
  // folder.
  return !std::filesystem::is_directory(folder.empty() ? std::filesystem::path(".") : folder, ec);
}

}  // namespace

// Writes one digit per level, from the highest bit down; the column's bit adds 1 and the row's bit
// adds 2. For level 2, x 2, y 1: mask 2 is set in x alone and gives '1', mask 1 is set in y alone
// and gives '2', so the key is "12". Level 0 gives an empty key.
std::string TileQuadKey(unsigned int level, unsigned int x, unsigned int y) {
  std::string quadKey;
  quadKey.reserve(level);
  for (unsigned int n = level; n >= 1; --n) {
    char digit = '0';
    // A 32-bit column or row has no bits at 32 and above: those digits are '0'.
    if (n <= 32) {
      // The shift is at most 31 here; shifting a 32-bit 1 by 32 or more would be undefined.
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

// Returns an empty string when the position exists at the level, otherwise a sentence for the
// error message.
std::string TilePositionProblem(unsigned int level, unsigned int x, unsigned int y) {
  // From level 32 on, any 32-bit column or row lies inside the grid, and the shift below stays in
  // range.
  if (level >= 32) {
    return {};
  }
  // Level 3 gives (1 << 3) - 1 = 7, so column 8 is reported as outside "columns 0 to 7". The
  // 64-bit type also holds the result for level 31.
  const std::uint64_t last = (std::uint64_t{1} << level) - 1;
  const auto outside = [&](const char* what, const char* plural, unsigned int value) {
    return std::string(what) + " " + std::to_string(value) + " is outside level " +
           std::to_string(level) + " (" + plural + " 0 to " + std::to_string(last) + ")";
  };
  if (x > last) {
    return outside("column", "columns", x);
  }
  if (y > last) {
    return outside("row", "rows", y);
  }
  return {};
}

std::wstring ResolveTileTemplate(const ImageryMetadataResponse& record,
                                 const std::wstring& culture) {
  std::wstring url = record.imageUrl;
  // Without a subdomain the placeholder stays, so the style's downloads fail instead of going
  // to a host the service never named.
  if (!record.imageUrlSubdomains.empty()) {
    // The first subdomain is used for the whole style, so its tiles all come from that one host.
    // The quadkey placeholder stays in the template, to be filled for each tile.
    ReplacePlaceholder(url, L"{subdomain}", record.imageUrlSubdomains.front());
  }
  ReplacePlaceholder(url, L"{culture}", EncodeCulture(culture));
  return url;
}

namespace {

// Asks Bing for the metadata of one style and resolves its URL template.
ImageryMetadataResponse AskStyleMetadata(Bing_Imagery_Type style, const std::wstring& key,
                                         const std::wstring& root, bool https,
                                         const std::wstring& culture) {
  ImageryMetadataRequest request(style);
  request.applicationKey = key;
  if (https) {
    request.queryParameters.push_back(L"uriScheme=https");
  }
  // Asks for the providers and their coverage areas, which Attributions later searches without
  // another request.
  request.queryParameters.push_back(L"include=ImageryProviders");
  kelvane::jsonlib::Value answer = SendRestRequest(request, root);
  ImageryMetadataResponse record = ReadImageryMetadata(answer);
  // Resolved once here, so that BuildTileURL has just the quadkey left to fill in.
  record.imageUrl = ResolveTileTemplate(record, culture);
  return record;
}

}  // namespace

// Returns the style's record, sending the metadata request first if the style still waits for its
// first use. Callers may therefore block on the network or see that request's exception, even for
// something as small as Levels.
const ImageryMetadataResponse& TileClientImpl::Style(Bing_Imagery_Type style) const {
  const auto found = metadata.find(style);
  if (found == metadata.end()) {
    throw std::invalid_argument("kelvane::aerotile::TileClient: imagery style " +
                                std::to_string(style) + " is none of " + StyleNames());
  }
  // Clients that were filled at construction have no pending entries and go straight to the
  // record.
  const auto waiting = pending.find(style);
  if (waiting != pending.end()) {
    PendingStyle& slot = *waiting->second;
    if (!slot.loaded.load(std::memory_order_acquire)) {
      // The lock is held during the request, so threads that need the same style at once wait for
      // a single answer. Other styles have their own lock and are not held up.
      const std::lock_guard<std::mutex> hold(slot.lock);
      // Another thread may have filled the entry while this one waited for the lock. Relaxed order
      // is enough, since taking the mutex already makes that thread's writes visible.
      if (!slot.loaded.load(std::memory_order_relaxed)) {
        // Nobody reads the entry before `loaded` is set, so it is written here alone.
        const_cast<ImageryMetadataResponse&>(found->second) =
            AskStyleMetadata(style, key, root, https, culture);
        // Must come after the assignment: a reader that sees the flag reads the record without the
        // lock. If the request throws, this line is skipped and the next thread to take the lock
        // asks again.
        slot.loaded.store(true, std::memory_order_release);
      }
    }
  }
  return found->second;
}

// Calls Style for its check on the style, so an unknown one throws here, and a pending one is
// loaded. An Azure style has two layers when it has an overlay; a Bing style always has one.
std::size_t TileClientImpl::LayerCount(Bing_Imagery_Type style) const {
  (void)Style(style);
  if (service != MapService::Azure) return 1;
  const auto found = layers.find(style);
  return found == layers.end() ? 1 : found->second.size();
}

TileAnswer TileClientImpl::FetchLayer(Bing_Imagery_Type style, std::size_t layer,
                                      unsigned int level, unsigned int x, unsigned int y,
                                      HTTPManager& manager, const TileDownloadOptions& options,
                                      std::string& body) const {
  // Emptied before the first check, so a throw never leaves the bytes of an earlier tile in the
  // caller's string.
  body.clear();
  if (std::string problem = AddressProblem(style, level, x, y); !problem.empty()) {
    throw TileError(ServiceErrorKind::OutOfRange, Saying(0, problem));
  }
  if (layer >= LayerCount(style)) {
    throw std::invalid_argument("kelvane::aerotile::TileClient: layer " + std::to_string(layer) +
                                " is past the layers of the style");
  }
  std::wstring url;
  if (service == MapService::Azure) {
    url = layers.at(style)[layer];
    ReplacePlaceholder(url, L"{zoom}", std::to_wstring(level));
    ReplacePlaceholder(url, L"{x}", std::to_wstring(x));
    ReplacePlaceholder(url, L"{y}", std::to_wstring(y));
    // Added after the placeholders are filled, so the key's own text is never searched for them,
    // and the stored templates stay free of the key.
    url = WithSubscriptionKey(url, key);
  } else {
    url = BuildTileURL(Style(style).imageUrl, level, x, y);
  }
  const std::wstring& scrubbed = key;
  // Checked while the body arrives, so no server makes a tile cost more than this.
  const BodyLimitScope limit(manager, options.maxBytes);
  // The local pointer keeps this cache alive until the download ends, even if SetCache replaces it
  // meanwhile. A caller who wants to keep the no-imagery answer goes past the cache to the
  // service.
  if (const boost::shared_ptr<TileCache> tiles = boost::atomic_load(&cache);
      tiles && !options.keepNoImagery) {
    return FetchThroughCache(
        *tiles, style, Style(style), url, manager,
        [&scrubbed](const HTTPManager& failed) { throw FailureOf(failed, scrubbed); }, body,
        options.refresh);
  }
  SetURL(manager, url);
  std::stringstream received;
  if (!manager.DownloadToStream(received)) {
    throw FailureOf(manager, scrubbed);
  }
  TileAnswer answer;
  answer.status = manager.LastStatus();
  // Each service reports the capture dates under its own header name.
  answer.captureDates = manager.LastHeader(
      service == MapService::Azure ? "Data-Capture-Date-Range" : "X-VE-TILEMETA-CaptureDatesRange");
  body = std::move(received).str();
  // The service's two ways of saying it has no imagery: a placeholder picture marked by the
  // header, or (for templates with "n=z") an empty body. An empty body is no tile in any case.
  if (SaysNoTile(manager.LastHeader("X-VE-Tile-Info")) || body.empty()) {
    // By default a tile without imagery is an error. With keepNoImagery the caller gets whatever
    // came, a placeholder picture or zero bytes, and has to look at the noImagery flag to tell it
    // from a real tile.
    if (!options.keepNoImagery) {
      body.clear();
      throw TileError(ServiceErrorKind::NoImagery, Saying(answer.status, ""));
    }
    answer.noImagery = true;
  }
  answer.bytes = body.size();
  return answer;
}

TileAnswer TileClientImpl::Fetch(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                 unsigned int y, HTTPManager& manager,
                                 const TileDownloadOptions& options, std::string& body) const {
  // A single layer is passed on as the service sent it; only composed tiles are decoded and
  // encoded again.
  if (LayerCount(style) == 1) {
    return FetchLayer(style, 0, level, x, y, manager, options, body);
  }
  // Imagery with the overlay drawn over it, given as one PNG.
  TileAnswer answer = FetchLayer(style, 0, level, x, y, manager, options, body);
  // Reached with the flag set only under keepNoImagery, as FetchLayer throws otherwise. With no
  // imagery beneath, the overlay is not requested.
  if (answer.noImagery) {
    return answer;
  }
  std::string overlay;
  try {
    const TileAnswer over = FetchLayer(style, 1, level, x, y, manager, options, overlay);
    // A composed tile counts as cached only when both of its layers were.
    answer.fromCache = answer.fromCache && over.fromCache;
  } catch (const TileError& e) {
    // An overlay with nothing on it leaves the imagery as it is.
    if (e.Kind() != ServiceErrorKind::NoImagery) {
      // The imagery is already in the string by now, so each failure from here on empties it to
      // keep the promise that a throw leaves nothing behind.
      body.clear();
      throw;
    }
    // DecodeComposite then gets an empty overlay, and the tile is still encoded as PNG, so the
    // style's format does not change from tile to tile.
    overlay.clear();
  } catch (...) {
    body.clear();
    throw;
  }
  // Four bytes for each of 256 x 256 pixels, 262144 in all.
  std::vector<unsigned char> rgba(std::size_t{256} * 256 * 4);
  if (!mosaic::DecodeComposite(body, overlay, rgba.data())) {
    body.clear();
    throw TileError(ServiceErrorKind::UnreadableAnswer,
                    Saying(answer.status, "the imagery or its overlay is no 256 x 256 image"));
  }
  try {
    body = mosaic::EncodeTilePng(rgba.data());
  } catch (const std::runtime_error& e) {
    body.clear();
    throw TileError(ServiceErrorKind::CannotStore, Saying(answer.status, e.what()));
  }
  // The count so far was that of the imagery layer alone; status and capture dates remain those of
  // the imagery.
  answer.bytes = body.size();
  return answer;
}

void StoreFileWhole(const std::wstring& path, std::string_view bytes) {
  if (path.empty()) {
    throw TileError(ServiceErrorKind::CannotStore, Saying(0, "no file name given"));
  }
  const std::string target = ktxt::narrow(path);
  try {
    OutputFile output(target);
    output.Write(bytes);
    // The file appears under its final name only with this call; a throw before it leaves an
    // existing file at the path as it was.
    output.Commit();
  } catch (const std::runtime_error& e) {
    throw TileError(ServiceErrorKind::CannotStore, Saying(0, e.what()));
  }
}

// The root depends on the service member, and members are initialized in the order the class
// declares them, so service has to be declared before root.
TileClientOptions::TileClientOptions()
    : service(kelvane::aerotile::Service()),
      root(service == MapService::Azure ? AzureMapsUrl() : ktxt::narrow(RestRootUrl())),
      key(ktxt::narrow(ApplicationKey())),
      culture(ktxt::narrow(Culture())),
      https(TilesOverHttps()) {}

TileClient::TileClient(const TileClientOptions& options)
    : impl(boost::make_shared<TileClientImpl>()) {
  const std::wstring culture = ktxt::twiden(options.culture);
  impl->service = options.service;
  impl->key = ktxt::twiden(options.key);
  if (options.service == MapService::Azure) {
    // The base is made to end in a slash, an empty root included, before any template is built on
    // it.
    impl->base =
        options.root.empty() || options.root.back() != '/' ? options.root + "/" : options.root;
    for (const ImageryStyle& entry : kImageryStyles) {
      impl->metadata[entry.type] = AzureStyleRecord(entry, impl->base, culture);
      std::vector<std::wstring>& templates = impl->layers[entry.type];
      // The order matters: Fetch takes layer 0 as the imagery and layer 1 as the overlay drawn
      // over it.
      templates.push_back(AzureTileTemplate(entry.azureTileset, impl->base, culture));
      if (!entry.azureOverlay.empty()) {
        templates.push_back(AzureTileTemplate(entry.azureOverlay, impl->base, culture));
      }
    }
  } else {
    const std::wstring root = ktxt::twiden(options.root);
    if (options.metadataOnFirstUse) {
      impl->root = root;
      impl->culture = culture;
      impl->https = options.https;
      for (const ImageryStyle& entry : kImageryStyles) {
        // The bare lookup creates an empty entry. Style looks styles up without a lock, so an
        // entry must exist now and cannot be inserted later by a first use.
        impl->metadata[entry.type];
        impl->pending[entry.type] = std::make_unique<TileClientImpl::PendingStyle>();
      }
    }
    // The styles' requests at the same time: creation waits for the slowest, not the sum.
    std::vector<std::future<ImageryMetadataResponse>> answers;
    // With metadataOnFirstUse the span is empty, so no request starts and the collecting loop
    // below has nothing to do.
    for (const ImageryStyle& entry :
         options.metadataOnFirstUse ? std::span<const ImageryStyle>{} : std::span{kImageryStyles}) {
      // std::launch::async forces separate threads; the default policy could defer each request
      // until get and run them one after another. The key and the other inputs are copied, so the
      // tasks share no state with the client.
      answers.push_back(std::async(std::launch::async, [style = entry.type, key = impl->key, root,
                                                        culture, https = options.https] {
        return AskStyleMetadata(style, key, root, https, culture);
      }));
    }
    std::size_t i = 0;
    std::exception_ptr first;
    for (std::future<ImageryMetadataResponse>& answer : answers) {
      try {
        // The futures were added in the order of kImageryStyles, so the counter finds each
        // answer's style. It has to advance after a failure too.
        impl->metadata[kImageryStyles[i].type] = answer.get();
      } catch (...) {
        // One failed style does not stop the loop: all answers are collected first, and then the
        // first failure in table order is thrown, which fails the construction as a whole.
        if (!first) first = std::current_exception();
      }
      ++i;
    }
    if (first) std::rethrow_exception(first);
  }
  // GDAL's drivers are registered by those who decode (DecodeTile registers exactly the ones
  // it opens), never all of them by a client.
  GDALSetCacheMax(0);
}

TileClient::~TileClient() = default;

void TileClient::SetCache(boost::shared_ptr<TileCache> tiles) {
  // May be called while downloads run: each has taken its own pointer and finishes with the cache
  // it started with. A null pointer makes later downloads go without a cache.
  boost::atomic_store(&impl->cache, std::move(tiles));
}

boost::shared_ptr<TileCache> TileClient::Cache() const { return boost::atomic_load(&impl->cache); }

boost::shared_ptr<TileClient> TileClient::Create() { return Create(TileClientOptions()); }

boost::shared_ptr<TileClient> TileClient::Create(const TileClientOptions& options) {
  return boost::shared_ptr<TileClient>(new TileClient(options));
}

MapService TileClient::Service() const { return impl->service; }

std::size_t TileClient::LayerCount(Bing_Imagery_Type style) const {
  return impl->LayerCount(style);
}

TileAnswer TileClient::DownloadTileLayer(Bing_Imagery_Type style, std::size_t layer,
                                         unsigned int level, unsigned int x, unsigned int y,
                                         std::stringstream& out, HTTPManager& manager,
                                         const TileDownloadOptions& options) {
  // The only layer of a style is the whole tile. For a style with an overlay, the code below gives
  // the chosen layer as it is, without composing.
  if (impl->LayerCount(style) == 1 && layer == 0) {
    return DownloadTile(style, level, x, y, out, manager, options);
  }
  CheckTileAddress(style, level, x, y);
  // A stream that has already failed is refused before the tile is requested.
  if (out.fail()) {
    throw TileError(ServiceErrorKind::CannotStore,
                    Saying(0, "the output stream is in a failed state"));
  }
  std::string body;
  const TileAnswer answer = impl->FetchLayer(style, layer, level, x, y, manager, options, body);
  // The tile is appended after whatever the stream already holds, wherever its write position was.
  out.seekp(0, std::ios::end);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (out.fail()) {
    throw TileError(ServiceErrorKind::CannotStore,
                    Saying(answer.status, "the output stream cannot take the tile"));
  }
  return answer;
}

LevelRange TileClientImpl::Levels(Bing_Imagery_Type style) const {
  const ImageryMetadataResponse& record = Style(style);
  // A highest level of 0 or less is taken as metadata that names no range, so the full range
  // applies.
  if (record.zoomMax <= 0) {
    return {kMinLevel, kMaxLevel};
  }
  const auto clamp = [](int level) {
    // Comparing as long long lets a negative level clamp to kMinLevel; converted to unsigned
    // first, it would become a huge number and clamp to kMaxLevel.
    return static_cast<unsigned int>(std::clamp<long long>(level, kMinLevel, kMaxLevel));
  };
  return {clamp(record.zoomMin), clamp(record.zoomMax)};
}

std::string TileClientImpl::AddressProblem(Bing_Imagery_Type style, unsigned int level,
                                           unsigned int x, unsigned int y) const {
  const ImageryStyle* entry = FindImageryStyle(style);
  // Comes before Levels, which would throw for an unknown style; here the caller gets a text
  // instead.
  if (entry == nullptr || metadata.count(style) == 0) {
    return "imagery style " + std::to_string(style) + " is none of " + StyleNames();
  }
  const LevelRange levels = Levels(style);
  const std::string setName(entry->setName);
  // The two ends are clamped separately, so metadata with its levels the wrong way round arrives
  // here that way and is reported, along with the raw values.
  if (levels.min > levels.max) {
    return setName + " serves no level (its metadata gives zoom levels " +
           std::to_string(Style(style).zoomMin) + " to " + std::to_string(Style(style).zoomMax) +
           ")";
  }
  if (level < levels.min || level > levels.max) {
    return "level " + std::to_string(level) + " is outside the levels " + setName + " serves (" +
           std::to_string(levels.min) + " to " + std::to_string(levels.max) + ")";
  }
  // The level is known to be served by now, so only the column and row remain to be checked.
  return TilePositionProblem(level, x, y);
}

LevelRange TileClient::Levels(Bing_Imagery_Type style) const { return impl->Levels(style); }

std::string TileClient::TileAddressProblem(Bing_Imagery_Type style, unsigned int level,
                                           unsigned int x, unsigned int y) const {
  return impl->AddressProblem(style, level, x, y);
}

void TileClient::CheckTileAddress(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                  unsigned int y) const {
  const std::string problem = TileAddressProblem(style, level, x, y);
  if (!problem.empty()) {
    throw TileError(ServiceErrorKind::OutOfRange, Saying(0, problem));
  }
}

TileAnswer TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                    unsigned int y, std::stringstream& out, HTTPManager& manager,
                                    const TileDownloadOptions& options) {
  CheckTileAddress(style, level, x, y);
  if (out.fail()) {
    throw TileError(ServiceErrorKind::CannotStore,
                    Saying(0, "the output stream is in a failed state"));
  }
  std::string body;
  const TileAnswer answer = impl->Fetch(style, level, x, y, manager, options, body);
  try {
    out.seekp(0, std::ios::end);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  } catch (...) {
    out.setstate(std::ios::badbit);
  }
  if (out.fail()) {
    throw TileError(ServiceErrorKind::CannotStore,
                    Saying(answer.status, "the output stream cannot take the tile"));
  }
  return answer;
}

TileAnswer TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                    unsigned int y, std::stringstream& out,
                                    const TileDownloadOptions& options) {
  HTTPManager manager;
  return DownloadTile(style, level, x, y, out, manager, options);
}

TileAnswer TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                    unsigned int y, const std::wstring& path,
                                    const TileDownloadOptions& options) {
  CheckTileAddress(style, level, x, y);
  // Checked before the download, so a path that cannot work costs no tile request.
  if (path.empty() || FolderMissing(ToPath(path))) {
    throw TileError(ServiceErrorKind::CannotStore,
                    Saying(0, path.empty() ? "no file name given"
                                           : "cannot write '" + ktxt::narrow(path) +
                                                 "': its folder does not exist"));
  }
  HTTPManager manager;
  std::string body;
  const TileAnswer answer = impl->Fetch(style, level, x, y, manager, options, body);
  // Reached only with a complete tile in memory, so a failed download never touches an existing
  // file.
  StoreFileWhole(path, body);
  return answer;
}

// This overload and the next two use the default options and drop the TileAnswer; failures still
// arrive as exceptions.
void TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                              unsigned int y, std::stringstream& out, HTTPManager& manager) {
  (void)DownloadTile(style, level, x, y, out, manager, TileDownloadOptions{});
}

void TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                              unsigned int y, std::stringstream& out) {
  (void)DownloadTile(style, level, x, y, out, TileDownloadOptions{});
}

void TileClient::DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                              unsigned int y, const std::wstring& path) {
  (void)DownloadTile(style, level, x, y, path, TileDownloadOptions{});
}

// The reference points into the client's own map and stays valid as long as that client's state
// exists.
const ImageryMetadataResponse& TileClient::Metadata(Bing_Imagery_Type style) const {
  return impl->Style(style);
}

// Lists each attribution text once, in the order first met. Bing is answered from the stored
// metadata, while Azure sends new requests on each call.
std::vector<std::wstring> TileClient::Attributions(Bing_Imagery_Type style, const GeoBox& box,
                                                   unsigned int level) const {
  const ImageryMetadataResponse& record = impl->Style(style);
  // Comparisons with NaN are false, so without this check such a box would pass the south and
  // north test below, and a NaN longitude would be taken for a box across the date line.
  if (std::isnan(box.west) || std::isnan(box.south) || std::isnan(box.east) ||
      std::isnan(box.north)) {
    throw std::invalid_argument(
        "kelvane::aerotile::TileClient::Attributions: a coordinate of the box is not a number");
  }
  if (box.south > box.north) {
    throw std::invalid_argument(
        "kelvane::aerotile::TileClient::Attributions: the box's south is north of its north");
  }
  struct Span {
    double west, east;
  };
  std::vector<Span> spans;
  // A west greater than east means the box crosses the date line: west 170 and east -170 become
  // 170 to kMaxLongitude and kMinLongitude to -170.
  if (box.west <= box.east) {
    spans.push_back({box.west, box.east});
  } else {
    spans.push_back({box.west, kMaxLongitude});
    spans.push_back({kMinLongitude, box.east});
  }
  if (impl->service == MapService::Azure) {
    // Not null here: Style accepted the style above, and the metadata holds only styles from the
    // table.
    const ImageryStyle* entry = FindImageryStyle(style);
    std::vector<std::wstring> texts;
    for (const std::string_view tileset : {entry->azureTileset, entry->azureOverlay}) {
      if (tileset.empty()) continue;
      // One request per tileset and span, so a style with an overlay and a box across the date
      // line needs four.
      for (const Span& span : spans) {
        const auto clampLon = [](double v) { return std::clamp(v, kMinLongitude, kMaxLongitude); };
        const auto clampLat = [](double v) { return std::clamp(v, -90.0, 90.0); };
        const std::wstring url = WithSubscriptionKey(
            AzureAttributionURL(impl->base, tileset, level, clampLon(span.west),
                                clampLat(box.south), clampLon(span.east), clampLat(box.north)),
            impl->key);
        kelvane::jsonlib::Value answer = SendAzureRequest(url, impl->key);
        for (std::wstring& text : ReadAzureAttributions(answer)) {
          if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(std::move(text));
          }
        }
      }
    }
    return texts;
  }
  const auto meets = [&](const CoverageArea& area) {
    // The level is widened to a signed type, so a negative zoom bound in the metadata compares as
    // negative.
    if (static_cast<long long>(level) < area.zoomMin ||
        static_cast<long long>(level) > area.zoomMax) {
      return false;
    }
    // Strict comparisons let a box that only touches an area's edge count as meeting it; the
    // longitude test below does the same.
    if (area.south > box.north || area.north < box.south) {
      return false;
    }
    return std::any_of(spans.begin(), spans.end(), [&](const Span& span) {
      return area.west <= span.east && area.east >= span.west;
    });
  };
  std::vector<std::wstring> texts;
  for (const ImageryProvider& provider : record.imageryProviders) {
    // A text already listed needs no coverage test, and skipping it keeps the list free of
    // duplicates.
    if (std::find(texts.begin(), texts.end(), provider.attribution) != texts.end()) {
      continue;
    }
    // A single area has to match both the level and the box; a level from one area and a position
    // from another do not add up.
    if (std::any_of(provider.coverageAreas.begin(), provider.coverageAreas.end(), meets)) {
      texts.push_back(provider.attribution);
    }
  }
  return texts;
}

}  // namespace kelvane::aerotile
