#pragma once
#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "geo/jpeg_codec.h"
#include "model/colmap_model.h"

namespace skylay {

// Decoded photos shared by the tile workers: each photo is decoded once while it stays
// within the byte budget, however many threads ask for it at once; least recently used
// photos are dropped when the budget is exceeded.
class ImageCache {
 public:
  ImageCache(std::string dir, uint64_t budget);
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  using Photo = std::shared_ptr<const RgbWindow>;
  using Future = std::shared_future<Photo>;

  // The part of each photo (by image id, in pixels at the decode factor) that its decodes
  // hold from now on, where a photo has one; the others are decoded whole.
  void setWindows(std::unordered_map<int32_t, PixelWindow> windows);

  // The photo dir + "/" + image.name decoded at 1/factor (its window of it, unless whole is
  // asked for, which replaces a cached window); blocks until it is available. A failed
  // decode is remembered: later calls for the same id fail the same way.
  Photo get(const Image& image, int factor, bool whole = false);

  // Like get, but while another thread is still decoding the photo it returns at once
  // with that decode's future instead of the photo, so the caller can do other work
  // before it waits. A miss is decoded by this call as in get.
  // A pending decode may end in a window where whole was asked for: ask again then.
  struct Lookup {
    Photo photo;     // set when the photo is available
    Future pending;  // valid when another thread is decoding it
  };
  Lookup lookup(const Image& image, int factor, bool whole = false);

  // Decodes a photo that is neither cached nor loading, so that a later get finds it; a
  // failure is kept for that get to report. False (at once) when the photo is present or
  // the cache has no room for it without evicting another (judged by the largest photo
  // decoded so far).
  bool prefetch(const Image& image, int factor);

  // Drops a photo that no later get will ask for, so that its room is free at once (the
  // threads holding it keep it); one still loading is dropped when its load ends. A
  // failed load stays, to fail a later get the same way.
  void release(const Image& image);

  // Drops every photo (the threads holding one keep it) and keeps no buffers from then on;
  // for the end of the work, when no photo is asked for any more.
  void clear();

  uint64_t budget() const { return budget_; }
  // Bookkeeping, for tests and benchmarks.
  uint64_t used() const;
  size_t entryCount() const;
  uint64_t decodeCount() const;
  // Bytes of pixels decoded so far, windows as decoded.
  uint64_t decodedBytes() const;
  // Buffers of let-go photos kept for the next decodes.
  size_t spareBuffers() const;
  // Seconds that get callers spent waiting for photos that other threads were decoding.
  double waitSeconds() const;

 private:
  struct Entry {
    Future image;
    std::list<int32_t>::iterator lruPos;
    uint64_t bytes = 0;  // 0 while loading (or after a failed load)
    bool released = false;  // while loading: drop it once loaded
  };

  // Pixel buffers of photos that every holder has let go, kept for the next decodes within
  // the budget's free room: a fresh buffer of a large photo costs a page fault per 4 KiB on
  // top of the decoding. Shared with the photos' deleters, which may outlive the cache.
  struct Recycler;

  // Decodes a missed photo, publishes it through promise and accounts for it.
  Photo load(const Image& image, int factor, bool whole, std::promise<Photo>& promise);
  void evictLocked();

  std::string dir_;
  uint64_t budget_;
  uint64_t used_ = 0;
  uint64_t decodes_ = 0;
  uint64_t decodedBytes_ = 0;
  uint64_t largest_ = 0;  // bytes of the largest photo decoded
  std::atomic<int64_t> waitNanos_{0};
  mutable std::mutex mutex_;
  std::list<int32_t> lru_;  // front = most recently used
  std::unordered_map<int32_t, Entry> entries_;
  std::unordered_map<int32_t, PixelWindow> windows_;
  std::shared_ptr<Recycler> recycler_;
};

}  // namespace skylay
