#include "ortho/image_cache.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace skylay {

struct ImageCache::Recycler {
  Recycler(uint64_t budget, size_t most) : budget(budget), most(most) {}

  // A buffer from an earlier photo (its size kept, so that nothing is cleared), or none:
  // the smallest that holds `want` bytes, else the largest (windows vary in size; the
  // decoder frees one that is too small rather than grow it).
  std::vector<uint8_t> take(uint64_t want) {
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.empty()) return {};
    size_t pick = 0;
    for (size_t k = 1; k < spare.size(); ++k) {
      const uint64_t have = spare[k].capacity(), best = spare[pick].capacity();
      if (best >= want ? have >= want && have < best : have > best) pick = k;
    }
    std::vector<uint8_t> buffer = std::move(spare[pick]);
    spare[pick] = std::move(spare.back());
    spare.pop_back();
    bytes -= buffer.capacity();
    return buffer;
  }

  // Keeps a released photo's buffer while the cached photos and the kept buffers together
  // stay within the budget; frees it otherwise.
  void give(std::vector<uint8_t> buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      const uint64_t size = buffer.capacity();
      if (open && size > 0 && spare.size() < most &&
          bytes + size + cached.load(std::memory_order_relaxed) <= budget) {
        spare.push_back(std::move(buffer));
        bytes += size;
        return;
      }
    }
    // Not kept: freed here, outside the lock.
  }

  // The cache is gone (or done): nothing is kept any more.
  void close() {
    std::vector<std::vector<uint8_t>> drop;
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
    drop.swap(spare);
    bytes = 0;
  }

  const uint64_t budget;
  const size_t most;  // buffers kept at most
  std::atomic<uint64_t> cached{0};  // the cache's bytes of decoded photos
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> spare;
  uint64_t bytes = 0;  // capacity of the spare buffers
  bool open = true;
};

ImageCache::ImageCache(std::string dir, uint64_t budget)
    : dir_(std::move(dir)),
      budget_(budget),
      // A finished tile lets go of several photos at once, and the next tiles decode as many:
      // kept, their buffers spare the new photos the kernel's page faults and zeroing (a good
      // part of a decode), where freed buffers would be asked for again at once. The budget
      // still bounds what is kept, and more than this would only hold memory.
      recycler_(std::make_shared<Recycler>(budget, static_cast<size_t>(std::max(omp_get_max_threads(), 16)))) {}

ImageCache::~ImageCache() { recycler_->close(); }

void ImageCache::clear() {
  std::unordered_map<int32_t, Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries.swap(entries_);
    lru_.clear();
    used_ = 0;
    recycler_->cached.store(0, std::memory_order_relaxed);
  }
  recycler_->close();
}

void ImageCache::setWindows(std::unordered_map<int32_t, PixelWindow> windows) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_ = std::move(windows);
}

ImageCache::Lookup ImageCache::lookup(const Image& image, int factor, bool whole) {
  std::promise<Photo> promise;
  Future future;
  bool miss = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(image.id);
    if (it != entries_.end() && whole && it->second.bytes > 0 && !it->second.image.get()->whole()) {
      // A window that misses what the caller needs: the whole photo takes its place (its
      // holders keep the window).
      used_ -= it->second.bytes;
      recycler_->cached.store(used_, std::memory_order_relaxed);
      if (it->second.lruPos != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second.lruPos);
      future = promise.get_future().share();
      it->second.image = future;
      it->second.bytes = 0;
      miss = true;
      ++decodes_;
    } else if (it != entries_.end()) {
      if (it->second.lruPos != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second.lruPos);
      future = it->second.image;
    } else {
      miss = true;
      future = promise.get_future().share();
      lru_.push_front(image.id);
      entries_.emplace(image.id, Entry{future, lru_.begin(), 0});
      ++decodes_;
    }
  }
  if (miss) return {load(image, factor, whole, promise), {}};
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {nullptr, future};
  return {future.get(), {}};
}

ImageCache::Photo ImageCache::load(const Image& image, int factor, bool whole, std::promise<Photo>& promise) {
  Photo photo;
  try {
    PixelWindow window{0, 0, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
    if (!whole) {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = windows_.find(image.id);
      if (it != windows_.end()) window = it->second;
    }
    // The window's bytes where it lies inside the photo; a whole photo asks for the most.
    const uint64_t want = whole || window.x1 == std::numeric_limits<int32_t>::max()
                              ? std::numeric_limits<uint64_t>::max()
                              : 3 * static_cast<uint64_t>(std::max(window.x1 - std::max(window.x0, 0), 0)) *
                                    static_cast<uint64_t>(std::max(window.y1 - std::max(window.y0, 0), 0));
    RgbWindow* decoded =
        new RgbWindow(decodeJpegWindow(dir_ + "/" + image.name, factor, window, recycler_->take(want)));
    // When the last holder lets the photo go, its buffer goes back for the next decode.
    // (Should the shared pointer's own allocation fail, it calls this deleter itself.)
    photo = Photo(decoded, [recycler = recycler_](const RgbWindow* p) {
      std::unique_ptr<RgbWindow> own(const_cast<RgbWindow*>(p));
      recycler->give(std::move(own->pixels));
    });
  } catch (...) {
    // Waiters and later callers get the decoder's own message, not a bare broken promise.
    promise.set_exception(std::current_exception());
    throw;
  }
  promise.set_value(photo);
  std::lock_guard<std::mutex> lock(mutex_);
  decodedBytes_ += photo->pixels.size();
  auto it = entries_.find(image.id);
  if (it != entries_.end() && it->second.released) {
    lru_.erase(it->second.lruPos);
    entries_.erase(it);
  } else if (it != entries_.end()) {
    it->second.bytes = photo->pixels.size();
    used_ += it->second.bytes;
    recycler_->cached.store(used_, std::memory_order_relaxed);
    largest_ = std::max<uint64_t>(largest_, it->second.bytes);
  }
  evictLocked();
  return photo;
}

bool ImageCache::prefetch(const Image& image, int factor) {
  std::promise<Photo> promise;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only into free room: a prefetch must never push out a photo that is still wanted.
    if (entries_.count(image.id) || used_ + largest_ > budget_ || used_ >= budget_) return false;
    lru_.push_front(image.id);
    entries_.emplace(image.id, Entry{promise.get_future().share(), lru_.begin(), 0});
    ++decodes_;
  }
  try {
    load(image, factor, false, promise);
  } catch (...) {
    // Kept in the entry: only a caller that needs the photo fails with it.
  }
  return true;
}

ImageCache::Photo ImageCache::get(const Image& image, int factor, bool whole) {
  for (;;) {
    Lookup found = lookup(image, factor, whole);
    if (!found.photo) {
      const auto start = std::chrono::steady_clock::now();
      found.pending.wait();
      waitNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      found.photo = found.pending.get();
    }
    // Another thread's decode of the window, where the whole photo is wanted: once more.
    if (!whole || found.photo->whole()) return found.photo;
  }
}

void ImageCache::release(const Image& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(image.id);
  if (it == entries_.end()) return;
  if (it->second.bytes == 0) {
    // Loading: its load drops it. (A failed entry stays as it is, for its get to report.)
    it->second.released = true;
    return;
  }
  used_ -= it->second.bytes;
  recycler_->cached.store(used_, std::memory_order_relaxed);
  lru_.erase(it->second.lruPos);
  entries_.erase(it);
}

void ImageCache::evictLocked() {
  // Passes over photos still loading (bytes 0) and never drops the most recent one.
  auto pos = lru_.end();
  while (used_ > budget_ && pos != lru_.begin()) {
    --pos;
    if (pos == lru_.begin()) break;
    auto it = entries_.find(*pos);
    if (it->second.bytes == 0) continue;
    used_ -= it->second.bytes;
    recycler_->cached.store(used_, std::memory_order_relaxed);
    entries_.erase(it);
    pos = lru_.erase(pos);
  }
}

uint64_t ImageCache::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

size_t ImageCache::entryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

double ImageCache::waitSeconds() const { return static_cast<double>(waitNanos_.load()) * 1e-9; }

uint64_t ImageCache::decodeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decodes_;
}

uint64_t ImageCache::decodedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decodedBytes_;
}

size_t ImageCache::spareBuffers() const {
  std::lock_guard<std::mutex> lock(recycler_->mutex);
  return recycler_->spare.size();
}

}  // namespace skylay
