// The tiles of a mosaic: downloaded on worker threads (each with its own HTTP connection),
// retried where that can help, decoded, and handed to the caller's sink on the calling thread.
#include <aerotile/Mosaic.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RESTRequest/RestTransport.h"
#include "mosaic/MosaicInternal.h"
#include "mosaic/TileCompositing.h"

namespace kelvane::aerotile {

struct MosaicConnections::Impl {
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<norv::web::HTTPManager>> kept;
};

MosaicConnections::MosaicConnections() : impl_(std::make_unique<Impl>()) {}
MosaicConnections::~MosaicConnections() = default;

std::size_t MosaicConnections::Kept() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->kept.size();
}

class MosaicConnectionsAccess {
 public:
  // A kept connection made with `settings`, or a new one.
  static std::unique_ptr<norv::web::HTTPManager> Take(MosaicConnections* connections,
                                                      const norv::web::HTTPSettings& settings) {
    if (connections != nullptr) {
      const std::lock_guard<std::mutex> lock(connections->impl_->mutex);
      auto& kept = connections->impl_->kept;
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (Same((*it)->Settings(), settings)) {
          std::unique_ptr<norv::web::HTTPManager> manager = std::move(*it);
          kept.erase(it);
          return manager;
        }
      }
    }
    return std::make_unique<norv::web::HTTPManager>(settings);
  }
  static void Give(MosaicConnections* connections,
                   std::unique_ptr<norv::web::HTTPManager> manager) noexcept {
    if (connections == nullptr || !manager) {
      return;
    }
    const std::lock_guard<std::mutex> lock(connections->impl_->mutex);
    auto& kept = connections->impl_->kept;
    if (kept.size() < 64) {
      try {
        kept.push_back(std::move(manager));
      } catch (const std::bad_alloc&) {
        // Not kept: closed with the manager.
      }
    }
  }

 private:
  static bool Same(const norv::web::HTTPSettings& a, const norv::web::HTTPSettings& b) {
    return a.connectTimeoutMs == b.connectTimeoutMs && a.stallTimeoutMs == b.stallTimeoutMs &&
           a.maxBodyBytes == b.maxBodyBytes && a.maxRedirects == b.maxRedirects &&
           a.caBundle == b.caBundle && a.deadlineMs == b.deadlineMs &&
           a.maxErrorBodyBytes == b.maxErrorBodyBytes;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Tiles are taken in bands of this many columns, row by row within a band, so that the pieces
// a writer must hold until a block of its file is complete stay few for any width of box.
constexpr std::uint64_t kBandColumns = 16;
constexpr std::size_t kTileBytes = std::size_t{kTileSize} * kTileSize * 4;
// The longest the calling thread sleeps before it looks at the cancel flag again: raising that
// flag notifies no condition variable, so it has to be polled.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Missing covers a tile given up after failures, one that would not decode and one abandoned by a
// stop. NoImagery is kept apart only for the count and the message: Run adds it to the missing
// tiles too.
enum class Outcome { Fetched, Missing, NoImagery };

struct Finished {
  unsigned int x = 0;
  unsigned int y = 0;
  Outcome outcome = Outcome::Missing;
  std::unique_ptr<unsigned char[]> rgba;  // null unless fetched
  int channels = 4;                       // of `rgba`: 3 for RGB (MosaicOptions::rgbPieces)
  std::string encoded;                    // a tile MosaicOptions::takeEncoded took, undecoded
};

struct TileOrder {
  TileRange range;
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;

  explicit TileOrder(const TileRange& r)
      : range(r),
        columns(std::uint64_t{r.maxX} - r.minX + 1),
        rows(std::uint64_t{r.maxY} - r.minY + 1) {}

  // Example with 40 columns and 3 rows: a full band holds 48 tiles. Index 110 gives band 2 and
  // within 14; that band has only 40 - 32 = 8 columns, so the tile is column minX + 32 + 6, row
  // minY + 1. The index must be below columns x rows, or the width of the band would wrap.
  void At(std::uint64_t index, unsigned int& x, unsigned int& y) const {
    const std::uint64_t band = index / (kBandColumns * rows);
    const std::uint64_t within = index - band * kBandColumns * rows;
    const std::uint64_t width = std::min(kBandColumns, columns - band * kBandColumns);
    x = static_cast<unsigned int>(range.minX + band * kBandColumns + within % width);
    y = static_cast<unsigned int>(range.minY + within / width);
  }
};

bool Raised(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

class Fetcher {
 public:
  Fetcher(const MosaicLayout& layout, const MosaicOptions& options)
      : layout_(layout),
        options_(options),
        order_(layout.tiles),
        total_(layout.tiles.TileCount()),
        jobs_(static_cast<unsigned int>(
            std::min<std::uint64_t>(std::clamp(options.jobs, 1u, kMaxMosaicJobs), total_))),
        ahead_(std::uint64_t{jobs_} * 2 + 2) {}

  // Needed when the sink or the progress callback throws out of Run: destroying a std::thread that
  // is still joinable ends the process. After a normal Run the list of workers is already empty
  // and this does nothing.
  ~Fetcher() { StopAndJoin(); }

  MosaicCounts Run(const MosaicSink& sink) {
    Start();
    MosaicProgress progress;
    progress.total = total_;
    Clock::time_point lastReport = Clock::now();
    std::vector<Finished> batch;
    bool cancelled = false;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        finishedReady_.wait_for(lock, kPollInterval,
                                [&] { return !finished_.empty() || running_ == 0; });
        while (!finished_.empty()) {
          batch.push_back(std::move(finished_.front()));
          finished_.pop_front();
        }
        if (failure_) {
          break;
        }
      }
      if (Raised(options_.cancel)) {
        cancelled = true;
        break;
      }
      for (Finished& tile : batch) {
        Place(tile, sink);
        ++progress.done;
        progress.fetched += tile.outcome == Outcome::Fetched;
        progress.missing += tile.outcome != Outcome::Fetched;
        progress.noImagery += tile.outcome == Outcome::NoImagery;
        if (tile.rgba) {
          const std::lock_guard<std::mutex> lock(mutex_);
          pool_.push_back(std::move(tile.rgba));
        }
      }
      const bool moved = !batch.empty();
      if (moved) {
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          consumed_ += batch.size();
        }
        room_.notify_all();
        batch.clear();
      }
      const Clock::time_point now = Clock::now();
      if (options_.progress && (moved || now - lastReport >= kProgressInterval)) {
        lastReport = now;
        options_.progress(progress);
      }
      if (progress.done == total_) {
        break;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      if (running_ == 0 && finished_.empty()) {
        // Every worker ended early: only after a stop, which sets failure_ first.
        break;
      }
    }
    StopAndJoin();
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    MosaicCounts counts;
    counts.fetchedTiles = progress.fetched;
    counts.missingTiles = progress.missing;
    counts.noImageryTiles = progress.noImagery;
    if (cancelled || progress.done != total_) {
      throw MosaicError(MosaicErrorKind::Cancelled, "the mosaic was cancelled", counts);
    }
    if (counts.missingTiles > 0 && !options_.allowMissing) {
      std::string message = std::to_string(counts.missingTiles) + " of " + std::to_string(total_) +
                            (total_ == 1 ? " tile is" : " tiles are") + " missing after retries";
      if (counts.noImageryTiles > 0) {
        message += " (" + std::to_string(counts.noImageryTiles) + " without imagery there)";
      }
      if (!lastFailure_.empty()) {
        message += "; the last failure: " + lastFailure_;
      }
      throw MosaicError(MosaicErrorKind::MissingTiles, message, counts);
    }
    return counts;
  }

 private:
  void Start() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Set to the full number before any thread exists. Counting up as threads start would let
      // Run see zero while work is still to come.
      running_ = jobs_;
    }
    try {
      for (unsigned int j = 0; j < jobs_; ++j) {
        workers_.emplace_back([this] { Work(); });
      }
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Takes off the workers that never started, as those that did count themselves down. With
        // 8 jobs and a failure on the third thread, 2 are in the list and 6 are subtracted.
        running_ -= jobs_ - static_cast<unsigned int>(workers_.size());
      }
      StopAndJoin();
      throw;
    }
  }

  // Must be called without mutex_ held. The flag is set under the lock so that a worker between
  // testing its condition and going to sleep cannot miss the wake-up. The join lasts until
  // downloads in progress return, because stop_ is not passed to them.
  void StopAndJoin() noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) {
        worker.join();
      }
    }
    workers_.clear();
  }

  bool Stopping() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_ || Raised(options_.cancel);
  }

  // Waits up to `wait`, in short steps, unless the mosaic stops; false when it stops.
  bool Pause(std::chrono::milliseconds wait) {
    const Clock::time_point end = Clock::now() + wait;
    while (Clock::now() < end) {
      if (Stopping()) {
        return false;
      }
      // The remaining time may already be negative here if the clock passed the end after the loop
      // test; sleep_for then returns at once.
      std::this_thread::sleep_for(
          std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(20)));
    }
    return !Stopping();
  }

  void Work() {
    std::unique_ptr<norv::web::HTTPManager> connection;
    try {
      norv::web::HTTPSettings settings = norv::web::HTTPManager::DefaultSettings();
      if (options_.tileStallMs > 0) {
        settings.stallTimeoutMs = std::min(settings.stallTimeoutMs, options_.tileStallMs);
      }
      if (options_.tileDeadlineMs > 0) {
        settings.deadlineMs = std::min(settings.deadlineMs, options_.tileDeadlineMs);
      }
      connection = MosaicConnectionsAccess::Take(options_.connections.get(), settings);
      norv::web::HTTPManager& manager = *connection;
      mosaic::TileDecoding decoding;
      std::stringstream bytes;
      while (true) {
        Finished tile;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          room_.wait(lock, [&] { return stop_ || next_ >= total_ || next_ < consumed_ + ahead_; });
          if (stop_ || next_ >= total_) {
            break;
          }
          order_.At(next_++, tile.x, tile.y);
          if (!pool_.empty()) {
            tile.rgba = std::move(pool_.back());
            pool_.pop_back();
          }
        }
        if (!tile.rgba) {
          tile.rgba = std::make_unique<unsigned char[]>(kTileBytes);
        }
        tile.outcome = Fetch(tile, manager, decoding, bytes);
        if (tile.outcome != Outcome::Fetched || !tile.encoded.empty()) {
          const std::lock_guard<std::mutex> lock(mutex_);
          pool_.push_back(std::move(tile.rgba));
        }
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          finished_.push_back(std::move(tile));
        }
        finishedReady_.notify_one();
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) {
        failure_ = std::current_exception();
      }
      stop_ = true;
    }
    MosaicConnectionsAccess::Give(options_.connections.get(), std::move(connection));
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    room_.notify_all();
    finishedReady_.notify_one();
  }

  // Called for every failed attempt, including one that a later retry makes good; the newest text
  // replaces the one before.
  void NoteFailure(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lastFailure_ = text;
  }

  // Throttling is the service's word about the key, not about one tile (see RetryPolicy).
  static bool IsThrottling(const ServiceError& e) {
    return e.Kind() == ServiceErrorKind::Throttled && e.Status() != 503;
  }

  // Waits while the shared throttle wait lasts; false when the mosaic stops meanwhile.
  bool AfterThrottleWait() {
    Clock::time_point end;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      end = throttleEnd_;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      return true;
    }
    return Pause(std::chrono::ceil<std::chrono::milliseconds>(end - now));
  }

  // A tile whose request, sent at `sent`, was throttled: true to try it again after the shared
  // wait, which the first such tile starts; false when the mosaic fails as a whole.
  bool ThrottledAt(const ServiceError& e, Clock::time_point sent) {
    const RetryPolicy& policy = options_.retry;
    std::chrono::milliseconds wait(0);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (throttleWaited_ && sent < throttleEnd_) {
        return true;  // sent before the wait ended: the same throttling
      }
      if (throttleWaited_ || policy.retries == 0) {
        ServiceAnswer answer = e.Answer();
        answer.reason = throttleWaited_ ? "still throttled after waiting " +
                                              std::to_string((throttleWaitMs_ + 999) / 1000) + " s"
                                        : "retries are off";
        if (!failure_) {
          failure_ = std::make_exception_ptr(TileError(e.Kind(), std::move(answer)));
        }
        stop_ = true;
        return false;
      }
      const double retryAfter = e.Answer().retryAfterSeconds;
      const std::uint64_t longestBackoff = std::uint64_t{policy.backoffMs}
                                           << std::min(policy.retries, 20u);
      const double asked =
          retryAfter >= 0.0 ? retryAfter * 1000.0 : static_cast<double>(longestBackoff);
      wait = std::chrono::milliseconds(
          static_cast<std::uint64_t>(std::min(asked, static_cast<double>(policy.maxWaitMs))));
      throttleWaited_ = true;
      throttleWaitMs_ = static_cast<std::uint64_t>(wait.count());
      throttleEnd_ = Clock::now() + wait;
    }
    room_.notify_all();
    NoteThrottleWait(e.Status(), static_cast<double>(wait.count()) / 1000.0);
    return true;
  }

  Outcome Fetch(Finished& tile, norv::web::HTTPManager& manager, mosaic::TileDecoding& decoding,
                std::stringstream& bytes) {
    const RetryPolicy& policy = options_.retry;
    std::chrono::milliseconds wait(0);
    unsigned int timeouts = 0;
    // A try again after the shared throttle wait is no retry of the tile's own.
    bool afterThrottle = false;
    // Whether the last bytes came from the client's cache, and whether they were fetched anew.
    bool fromCache = false;
    bool refresh = false;
    for (unsigned int attempt = 0; attempt <= policy.retries;
         afterThrottle ? void() : void(++attempt)) {
      if (attempt > 0 && !afterThrottle && !Pause(wait)) {
        return Outcome::Missing;
      }
      afterThrottle = false;
      if (!AfterThrottleWait()) {
        return Outcome::Missing;
      }
      const unsigned int shift = std::min(attempt, 20u);
      wait = std::chrono::milliseconds(
          std::min<std::uint64_t>(std::uint64_t{policy.backoffMs} << shift, policy.maxWaitMs));
      bytes.str(std::string());
      bytes.clear();
      const Clock::time_point sent = Clock::now();
      std::string overlay;
      fromCache = false;
      try {
        if (layers_ == 1) {
          TileDownloadOptions download;
          download.refresh = refresh;
          fromCache = options_.client
                          ->DownloadTile(layout_.style, layout_.level, tile.x, tile.y, bytes,
                                         manager, download)
                          .fromCache;
        } else {
          options_.client->DownloadTileLayer(layout_.style, 0, layout_.level, tile.x, tile.y, bytes,
                                             manager);
          overlay = DownloadOverlay(tile, manager);
        }
      } catch (const ServiceError& e) {
        // A tile without imagery is no failure to name when others fail.
        if (e.Kind() == ServiceErrorKind::NoImagery) {
          return Outcome::NoImagery;
        }
        NoteFailure(e.Describe());
        if (IsThrottling(e)) {
          if (!ThrottledAt(e, sent)) {
            return Outcome::Missing;
          }
          afterThrottle = true;
          continue;
        }
        if (!IsWorthRetrying(e.Kind())) {
          return Outcome::Missing;
        }
        // A server that let one attempt time out is likely to let the next: one more, no more.
        if (manager.LastError() == norv::web::HTTPError::Timeout && ++timeouts > 1) {
          return Outcome::Missing;
        }
        const double retryAfter = e.Answer().retryAfterSeconds;
        if (retryAfter >= 0.0) {
          wait = std::chrono::milliseconds(static_cast<std::uint64_t>(
              std::min(retryAfter * 1000.0, static_cast<double>(policy.maxWaitMs))));
        }
        continue;
      } catch (const std::runtime_error&) {
        // A download that failed without saying why: as a failure of the connection.
        NoteFailure("the tile download failed");
        continue;
      }
      // A tile of one layer may be taken as it came; a composed one is decoded.
      if (layers_ == 1 && options_.takeEncoded && WhollyInside(tile)) {
        std::string taken = bytes.str();
        if (options_.takeEncoded(reinterpret_cast<const unsigned char*>(taken.data()),
                                 taken.size())) {
          tile.encoded = std::move(taken);
          return Outcome::Fetched;
        }
      }
      // A composed tile may have transparent pixels: it stays RGBA.
      tile.channels = layers_ == 1 && options_.rgbPieces ? 3 : 4;
      if (layers_ == 1 ? decoding.Decode(bytes.str(), tile.rgba.get(), tile.channels)
                       : mosaic::DecodeComposite(decoding, bytes.str(), overlay, tile.rgba.get())) {
        return Outcome::Fetched;
      }
      // Bytes from the cache that do not decode: fetched anew once, which replaces them there.
      if (fromCache && !refresh) {
        refresh = true;
        afterThrottle = true;  // (this try does not count as an attempt)
        continue;
      }
      // A damaged tile stays damaged: not retried.
      NoteFailure("a tile could not be decoded as a whole 256 x 256 image");
      return Outcome::Missing;
    }
    return Outcome::Missing;
  }

  bool WhollyInside(const Finished& tile) const {
    const PixelWindow& window = layout_.window;
    const std::uint64_t left = std::uint64_t{tile.x} * kTileSize;
    const std::uint64_t top = std::uint64_t{tile.y} * kTileSize;
    return left >= window.left && top >= window.top &&
           left + kTileSize <= std::uint64_t{window.left} + window.width &&
           top + kTileSize <= std::uint64_t{window.top} + window.height;
  }

  // The overlay drawn over the tile's imagery (Azure Maps' AerialWithLabels); empty where it
  // has nothing. Its failures are the tile's.
  std::string DownloadOverlay(const Finished& tile, norv::web::HTTPManager& manager) {
    std::stringstream overlay;
    try {
      options_.client->DownloadTileLayer(layout_.style, 1, layout_.level, tile.x, tile.y, overlay,
                                         manager);
    } catch (const ServiceError& e) {
      if (e.Kind() != ServiceErrorKind::NoImagery) {
        throw;
      }
      return {};
    }
    return std::move(overlay).str();
  }

  // Hands the part of a tile inside the window to the sink.
  void Place(const Finished& tile, const MosaicSink& sink) const {
    const PixelWindow& window = layout_.window;
    const std::uint64_t tileLeft = std::uint64_t{tile.x} * kTileSize;
    const std::uint64_t tileTop = std::uint64_t{tile.y} * kTileSize;
    const std::uint64_t x0 = std::max<std::uint64_t>(tileLeft, window.left);
    const std::uint64_t x1 =
        std::min<std::uint64_t>(tileLeft + kTileSize, std::uint64_t{window.left} + window.width);
    const std::uint64_t y0 = std::max<std::uint64_t>(tileTop, window.top);
    const std::uint64_t y1 =
        std::min<std::uint64_t>(tileTop + kTileSize, std::uint64_t{window.top} + window.height);
    if (x0 >= x1 || y0 >= y1) {
      return;
    }
    MosaicPiece piece;
    piece.left = static_cast<std::uint32_t>(x0 - window.left);
    piece.top = static_cast<std::uint32_t>(y0 - window.top);
    piece.width = static_cast<std::uint32_t>(x1 - x0);
    piece.height = static_cast<std::uint32_t>(y1 - y0);
    if (!tile.encoded.empty()) {
      piece.encoded = reinterpret_cast<const unsigned char*>(tile.encoded.data());
      piece.encodedSize = tile.encoded.size();
    } else if (tile.outcome == Outcome::Fetched) {
      const auto channels = static_cast<std::size_t>(tile.channels);
      piece.stride = std::size_t{kTileSize} * channels;
      const unsigned char* first =
          tile.rgba.get() +
          static_cast<std::size_t>((y0 - tileTop) * kTileSize + (x0 - tileLeft)) * channels;
      (channels == 3 ? piece.rgb : piece.rgba) = first;
    }
    sink(piece);
  }

  const MosaicLayout& layout_;
  const MosaicOptions& options_;
  // The tiles each map tile is made of (TileClient::LayerCount).
  const std::size_t layers_ = options_.client->LayerCount(layout_.style);
  const TileOrder order_;
  const std::uint64_t total_;
  const unsigned int jobs_;
  const std::uint64_t ahead_;

  std::mutex mutex_;
  std::condition_variable room_;           // workers wait for room ahead of the sink
  std::condition_variable finishedReady_;  // the calling thread waits for finished tiles
  std::deque<Finished> finished_;
  std::vector<std::unique_ptr<unsigned char[]>> pool_;
  std::uint64_t next_ = 0;
  std::uint64_t consumed_ = 0;
  unsigned int running_ = 0;
  bool stop_ = false;
  // The one shared wait of a throttled mosaic: whether it was taken, how long, and its end.
  bool throttleWaited_ = false;
  std::uint64_t throttleWaitMs_ = 0;
  Clock::time_point throttleEnd_{};
  std::exception_ptr failure_;
  std::string lastFailure_;
  std::vector<std::thread> workers_;
};

}  // namespace

namespace mosaic {

boost::shared_ptr<TileClient> CreateClient(const MosaicOptions& options) {
  struct Scope {
    const std::atomic<bool>* previous;
    ~Scope() { SetCancelFlag(previous); }
  } scope{SetCancelFlag(options.cancel != nullptr ? options.cancel : CancelFlag())};
  try {
    return TileClient::Create();
  } catch (const RestError&) {
    if (Raised(CancelFlag())) {
      throw MosaicError(MosaicErrorKind::Cancelled, "the mosaic was cancelled");
    }
    throw;
  }
}

}  // namespace mosaic

MosaicCounts FetchMosaic(const MosaicLayout& layout, const MosaicOptions& options,
                         const MosaicSink& sink) {
  if (!options.client) {
    throw std::invalid_argument("kelvane::aerotile::FetchMosaic: no tile client");
  }
  if (layout.tileCount == 0 || layout.window.width == 0 || layout.window.height == 0) {
    throw MosaicError(MosaicErrorKind::BadRequest, "the layout holds no tiles");
  }
  Fetcher fetcher(layout, options);
  return fetcher.Run(sink);
}

}  // namespace kelvane::aerotile
