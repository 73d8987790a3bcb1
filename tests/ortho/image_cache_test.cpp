#include "ortho/image_cache.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <barrier>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "geo/jpeg_codec.h"
#include "support/test_support.h"

namespace skylay {
namespace {

// Writes a flat-coloured w x h photo and returns a model image naming it.
Image photo(const test::TempDir& dir, int32_t id, int w, int h, uint8_t value) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, value);
  const std::string name = "p" + std::to_string(id) + ".jpg";
  writeJpeg(dir.file(name), w, h, rgb.data(), 90);
  Image img;
  img.id = id;
  img.name = name;
  return img;
}

// A model image whose file does not exist.
Image absentPhoto(int32_t id) {
  Image img;
  img.id = id;
  img.name = "absent.jpg";
  return img;
}

TEST(ImageCache, ConcurrentGetsOfOnePhotoDecodeOnceAndShareIt) {
  test::TempDir dir;
  const Image img = photo(dir, 7, 320, 240, 90);
  ImageCache cache(dir.path().string(), 1 << 30);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const RgbImage>> got(kThreads);
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      got[t] = cache.get(img, 2);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.decodeCount(), 1u);
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  EXPECT_EQ(got[0]->width, 160);
  EXPECT_EQ(got[0]->height, 120);
  EXPECT_EQ(cache.used(), 160u * 120 * 3);
}

// A photo with a window is decoded to that window; asking for the whole photo replaces the
// cached window (its holders keep it), and the budget counts what is decoded.
TEST(ImageCache, AWindowIsDecodedUntilTheWholePhotoIsAskedFor) {
  test::TempDir dir;
  std::vector<uint8_t> rgb(320 * 240 * 3);
  for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<uint8_t>(k * 7 % 251);
  writeJpeg(dir.file("w.jpg"), 320, 240, rgb.data(), 90);
  Image img;
  img.id = 4;
  img.name = "w.jpg";
  const Image other = photo(dir, 5, 64, 48, 30);
  ImageCache cache(dir.path().string(), 1 << 30);
  cache.setWindows({{4, PixelWindow{40, 30, 120, 90}}});
  const ImageCache::Photo part = cache.get(img, 2);
  EXPECT_FALSE(part->whole());
  EXPECT_EQ(part->width, 80);
  EXPECT_EQ(part->height, 60);
  EXPECT_EQ(part->fullWidth, 160);
  EXPECT_EQ(cache.used(), 80u * 60 * 3);
  EXPECT_EQ(cache.get(img, 2), part) << "the window serves where whole is not asked for";
  EXPECT_TRUE(cache.get(other, 2)->whole()) << "a photo without a window";

  const ImageCache::Photo whole = cache.get(img, 2, true);
  ASSERT_TRUE(whole->whole());
  EXPECT_EQ(cache.decodeCount(), 3u);
  EXPECT_EQ(cache.used(), 160u * 120 * 3 + 32 * 24 * 3);
  EXPECT_EQ(cache.get(img, 2), whole);
  EXPECT_EQ(cache.get(img, 2, true), whole);
  EXPECT_EQ(cache.decodeCount(), 3u);
  // The window's holder still reads its own pixels, the whole photo's bytes.
  for (int32_t r = 0; r < part->height; ++r)
    EXPECT_EQ(std::memcmp(part->pixels.data() + size_t(r) * 80 * 3, whole->pixels.data() + (size_t(r + 30) * 160 + 40) * 3,
                          80 * 3),
              0);
}

TEST(ImageCache, EvictsLeastRecentlyUsedBeyondTheBudget) {
  test::TempDir dir;
  const Image a = photo(dir, 1, 64, 64, 10), b = photo(dir, 2, 64, 64, 20),
              c = photo(dir, 3, 64, 64, 30);
  const uint64_t one = 64 * 64 * 3;
  ImageCache cache(dir.path().string(), 2 * one);  // room for exactly two: equal is no excess
  cache.get(a, 1);
  cache.get(b, 1);
  cache.get(a, 1);  // a is now the most recent, b the least
  EXPECT_EQ(cache.entryCount(), 2u);
  cache.get(c, 1);  // pushes b out
  EXPECT_EQ(cache.entryCount(), 2u);
  EXPECT_EQ(cache.used(), 2 * one);
  cache.get(a, 1);
  EXPECT_EQ(cache.decodeCount(), 3u);
  cache.get(b, 1);  // decoded again as a new miss
  EXPECT_EQ(cache.decodeCount(), 4u);
}

TEST(ImageCache, ZeroBudgetKeepsOnlyTheLatestAndHeldPhotosStayValid) {
  test::TempDir dir;
  const Image a = photo(dir, 1, 48, 32, 200), b = photo(dir, 2, 48, 32, 50);
  ImageCache cache(dir.path().string(), 0);
  auto held = cache.get(a, 1);  // larger than the budget, still returned and kept
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_EQ(cache.get(a, 1).get(), held.get());
  cache.get(b, 1);
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_EQ(cache.used(), 48u * 32 * 3);
  ASSERT_EQ(held->pixels.size(), 48u * 32 * 3);
  EXPECT_NEAR(held->pixels[0], 200, 2);  // evicted from the cache, still owned here
}

TEST(ImageCache, MissingPhotoFailsEveryCallerWithTheDecoderMessageAndIsNotRetried) {
  test::TempDir dir;
  const Image missing = absentPhoto(5);
  ImageCache cache(dir.path().string(), 1 << 20);
  const std::string expected = "cannot open " + dir.file("absent.jpg");
  constexpr int kThreads = 6;
  std::vector<std::string> messages(kThreads);
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      try {
        cache.get(missing, 1);
      } catch (const std::exception& e) {
        messages[t] = e.what();
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& m : messages) EXPECT_EQ(m, expected);
  // Later calls fail the same way without trying again; the failed entry holds no bytes.
  const Image ok = photo(dir, 6, 16, 16, 1);
  ImageCache small(dir.path().string(), 0);
  EXPECT_THROW(small.get(missing, 1), std::runtime_error);
  small.get(ok, 1);
  EXPECT_THROW(small.get(missing, 1), std::runtime_error);
  EXPECT_EQ(small.decodeCount(), 2u);
  EXPECT_EQ(small.used(), 16u * 16 * 3);
  EXPECT_EQ(cache.decodeCount(), 1u);
}

TEST(ImageCache, PrefetchDecodesOnlyAbsentPhotosAndLeavesFailuresToTheirGet) {
  test::TempDir dir;
  const Image a = photo(dir, 1, 32, 32, 10), b = photo(dir, 2, 32, 32, 20);
  const Image missing = absentPhoto(3);
  ImageCache cache(dir.path().string(), 2 * 32 * 32 * 3);
  EXPECT_TRUE(cache.prefetch(a, 1));
  EXPECT_FALSE(cache.prefetch(a, 1));  // present: nothing to do
  EXPECT_TRUE(cache.prefetch(missing, 1));  // no throw here ...
  EXPECT_THROW(cache.get(missing, 1), std::runtime_error);  // ... but for whoever needs it
  EXPECT_EQ(cache.get(a, 1)->width, 32);
  EXPECT_EQ(cache.decodeCount(), 2u);
  cache.get(b, 1);
  EXPECT_FALSE(cache.prefetch(photo(dir, 9, 8, 8, 1), 1));  // the budget is used up
  EXPECT_EQ(cache.decodeCount(), 3u);
}

TEST(ImageCache, ReleaseFreesAPhotosRoomAtOnceWhileItsHoldersKeepIt) {
  test::TempDir dir;
  const Image a = photo(dir, 1, 32, 32, 10), b = photo(dir, 2, 32, 32, 20);
  const Image missing = absentPhoto(3);
  ImageCache cache(dir.path().string(), 32 * 32 * 3);
  const auto held = cache.get(a, 1);
  EXPECT_FALSE(cache.prefetch(b, 1));  // no room
  cache.release(a);
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_EQ(cache.entryCount(), 0u);
  EXPECT_EQ(held->pixels[0], 10);
  EXPECT_TRUE(cache.prefetch(b, 1));  // the room is free for the next photo
  cache.release(a);                   // absent: nothing happens
  EXPECT_THROW(cache.get(missing, 1), std::runtime_error);
  cache.release(missing);  // a failed entry holds no bytes and stays failed
  EXPECT_THROW(cache.get(missing, 1), std::runtime_error);
  EXPECT_EQ(cache.used(), 32u * 32 * 3);
  EXPECT_EQ(cache.decodeCount(), 3u);

  // Released while another thread still decodes it: dropped as soon as it is loaded, and
  // the decoding thread gets its photo all the same.
  const Image big = photo(dir, 4, 2000, 1500, 30);
  ImageCache roomy(dir.path().string(), 1ull << 30);
  std::shared_ptr<const RgbImage> got;
  std::thread loader([&] { got = roomy.get(big, 1); });
  while (roomy.entryCount() == 0) std::this_thread::yield();
  roomy.release(big);
  loader.join();
  EXPECT_EQ(got->width, 2000);
  EXPECT_EQ(roomy.entryCount(), 0u);
  EXPECT_EQ(roomy.used(), 0u);
}

TEST(ImageCache, RecycledBuffersHoldOnlyTheNewPhotoAndPhotosOutliveTheCache) {
  test::TempDir dir;
  // Photos of one size, then a smaller and a larger one, each decoded after the one before
  // it has been let go, so that each may land in its predecessor's buffer.
  struct Case {
    int32_t id, w, h;
    uint8_t value;
  } cases[] = {{1, 96, 64, 200}, {2, 96, 64, 40}, {3, 48, 40, 120}, {4, 160, 96, 80}, {5, 160, 96, 250}};
  std::shared_ptr<const RgbImage> kept;
  {
    ImageCache cache(dir.path().string(), 1 << 20);
    for (const Case& c : cases) {
      const Image img = photo(dir, c.id, c.w, c.h, c.value);
      std::shared_ptr<const RgbImage> got = cache.get(img, 1);
      ASSERT_EQ(got->pixels.size(), static_cast<size_t>(c.w) * c.h * 3) << c.id;
      for (const uint8_t v : got->pixels) ASSERT_NEAR(v, c.value, 2) << c.id;
      cache.release(img);
      if (c.id == 5) kept = got;
    }
    cache.clear();
    EXPECT_EQ(cache.used(), 0u);
    EXPECT_EQ(cache.entryCount(), 0u);
  }
  // The cache is gone; the photo its holder kept is intact.
  ASSERT_EQ(kept->width, 160);
  for (const uint8_t v : kept->pixels) ASSERT_NEAR(v, 250, 2);
}

TEST(ImageCache, ATileLettingGoOfSeveralPhotosKeepsTheirBuffersForTheNextOnes) {
  test::TempDir dir;
  // One thread, as a one-thread run has: a tile's photos are let go together and the next
  // tile's decoded after, so all of them are kept, not one per thread; within the budget.
  struct OneThread {
    int before = omp_get_max_threads();
    OneThread() { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(before); }
  } oneThread;
  const size_t bytes = 160 * 96 * 3;
  for (const auto& [budget, kept] : {std::pair{size_t{1} << 20, size_t{5}}, {3 * bytes, size_t{3}}}) {
    ImageCache cache(dir.path().string(), budget);
    std::vector<Image> images;
    std::vector<std::shared_ptr<const RgbImage>> held;
    for (int32_t id = 1; id <= 5; ++id) images.push_back(photo(dir, id, 160, 96, static_cast<uint8_t>(40 * id)));
    for (const Image& img : images) held.push_back(cache.get(img, 1));
    for (const Image& img : images) cache.release(img);
    held.clear();
    EXPECT_EQ(cache.spareBuffers(), kept) << budget;
    // The next photos take them up, and the pixels are theirs alone.
    for (int32_t id = 6; id <= 8; ++id) {
      const Image img = photo(dir, id, 160, 96, static_cast<uint8_t>(20 * id));
      const std::shared_ptr<const RgbImage> got = cache.get(img, 1);
      for (const uint8_t v : got->pixels) ASSERT_NEAR(v, 20 * id, 2) << id;
    }
    EXPECT_EQ(cache.spareBuffers(), kept - 3) << budget;
  }
}

}  // namespace
}  // namespace skylay
