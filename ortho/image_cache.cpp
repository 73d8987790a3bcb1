#include "ortho/image_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace skylay {

ImageCache::ImageCache(std::string dir, uint64_t budget) : dir_(std::move(dir)), budget_(budget) {}

ImageCache::Lookup ImageCache::lookup(const Image& image, int factor) {
  std::promise<std::shared_ptr<const RgbImage>> promise;
  Future future;
  bool miss = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(image.id);
    if (it != entries_.end()) {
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
  if (miss) return {load(image, factor, promise), {}};
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {nullptr, future};
  return {future.get(), {}};
}

std::shared_ptr<const RgbImage> ImageCache::load(const Image& image, int factor,
                                                 std::promise<std::shared_ptr<const RgbImage>>& promise) {
  std::shared_ptr<const RgbImage> photo;
  try {
    photo = std::make_shared<const RgbImage>(decodeJpeg(dir_ + "/" + image.name, factor));
  } catch (...) {
    // Waiters and later callers get the decoder's own message, not a bare broken promise.
    promise.set_exception(std::current_exception());
    throw;
  }
  promise.set_value(photo);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(image.id);
  if (it != entries_.end() && it->second.released) {
    lru_.erase(it->second.lruPos);
    entries_.erase(it);
  } else if (it != entries_.end()) {
    it->second.bytes = photo->pixels.size();
    used_ += it->second.bytes;
    largest_ = std::max<uint64_t>(largest_, it->second.bytes);
  }
  evictLocked();
  return photo;
}

bool ImageCache::prefetch(const Image& image, int factor) {
  std::promise<std::shared_ptr<const RgbImage>> promise;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only into free room: a prefetch must never push out a photo that is still wanted.
    if (entries_.count(image.id) || used_ + largest_ > budget_ || used_ >= budget_) return false;
    lru_.push_front(image.id);
    entries_.emplace(image.id, Entry{promise.get_future().share(), lru_.begin(), 0});
    ++decodes_;
  }
  try {
    load(image, factor, promise);
  } catch (...) {
    // Kept in the entry: only a caller that needs the photo fails with it.
  }
  return true;
}

std::shared_ptr<const RgbImage> ImageCache::get(const Image& image, int factor) {
  Lookup found = lookup(image, factor);
  if (found.photo) return found.photo;
  const auto start = std::chrono::steady_clock::now();
  found.pending.wait();
  waitNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return found.pending.get();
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

}  // namespace skylay
