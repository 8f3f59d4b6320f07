// The image manager: AllocateImages' codes and its memory check, page failures inside the set, the moves
// between the three lists, the list rings themselves, buffers and colour planes, and plug-in and
// application threads moving images at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ImageManager.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"

namespace {

using kov::plugin_sdk::ImageList;
using kov::plugin_sdk::ImageManager;
using kov::plugin_sdk::kImageNodeBytes;
using kov::plugin_sdk::KovImageInternal;
using kov::plugin_sdk::ResizeColorPlanes;
namespace detail = kov::plugin_sdk::detail;

constexpr int32_t kW = 64, kH = 32, kB = 2;
constexpr uint64_t kPerImage = kW * kH * kB + kImageNodeBytes;

struct Counts {
  int32_t free, pending, in_use;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "free " << c.free << ", pending " << c.pending << ", in use " << c.in_use;
}

// The images of one list in its order, taken out and put back.
std::vector<KovImageInternal*> listed(ImageManager& m, ImageList* list) {
  std::vector<KovImageInternal*> out;
  while (KovImageInternal* image = m.Dequeue(list)) out.push_back(image);
  for (KovImageInternal* image : out) m.Enqueue(list, image);
  return out;
}

class ImageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    log_.start();
    pages_before_ = kp_pages_live();
    manager_ = std::make_unique<ImageManager>("cam0");
    manager_->SetImageFormat(kW, kH, 12, kB, kW * kH * kB);
  }
  void TearDown() override {
    kp_test_free_physical_memory(0, 0);
    kp_test_fail_page_alloc(0);
    manager_.reset();
    EXPECT_EQ(kp_pages_live(), pages_before_) << "pages outlived the manager";
    kp_lib_unload(logger_lib_);
  }
  Counts counts() {
    return {manager_->FreeList()->Count(), manager_->PendingList()->Count(), manager_->InUseList()->Count()};
  }
  bool logged(const std::string& text, int level) const { return log_.logged("ImageManager", text, nullptr, level); }

  void* logger_lib_ = kp_lib_load("zuzuzuri_kov_logger.dll");
  kov_test::LoggerReadBack log_{logger_lib_};
  size_t pages_before_ = 0;
  std::unique_ptr<ImageManager> manager_;
};

TEST_F(ImageManagerTest, AllocateImagesCodes) {
  struct Case {
    const char* what;
    int32_t width, height;
    bool reallocate;
    int64_t free_memory;  // -1: the system's figure
    int32_t n;
    int32_t code;
    int32_t free_after;
  } cases[] = {
      {"negative count", kW, kH, true, -1, -1, 16, 0},
      {"negative count, flag clear", kW, kH, false, -1, -1, 16, 0},
      {"required equals the free memory", kW, kH, true, 5 * kPerImage, 5, 18, 0},
      {"required one byte below it", kW, kH, true, 5 * kPerImage + 1, 5, 0, 5},
      {"no memory status", kW, kH, true, 0, 1, 18, 0},
      {"zero images", kW, kH, true, -1, 0, 0, 0},
      {"same count, flag clear", kW, kH, false, -1, 3, 0, 3},
      {"same count, flag set", kW, kH, true, -1, 3, 0, 3},
      {"other count, flag clear", kW, kH, false, -1, 4, 0, 4},
      {"size beyond 32 bits", 40000, 40000, true, -1, 1, 18, 0},
      {"negative width", -64, kH, true, -1, 1, 18, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_->SetImageFormat(kW, kH, 12, kB, kW * kH * kB);
    manager_->SetReallocate(true);
    ASSERT_EQ(manager_->AllocateImages(3), 0);
    ASSERT_FALSE(manager_->Reallocate());
    const std::vector<KovImageInternal*> before = listed(*manager_, manager_->FreeList());

    manager_->SetImageFormat(c.width, c.height, 12, kB, 0);
    manager_->SetReallocate(c.reallocate);
    if (c.free_memory >= 0) kp_test_free_physical_memory(1, static_cast<uint64_t>(c.free_memory));
    EXPECT_EQ(manager_->AllocateImages(c.n), c.code);
    kp_test_free_physical_memory(0, 0);
    EXPECT_EQ(counts(), (Counts{c.free_after, 0, 0}));
    EXPECT_EQ(manager_->Reallocate(), c.code == 0 ? false : c.reallocate);
    const std::vector<KovImageInternal*> after = listed(*manager_, manager_->FreeList());
    if (!c.reallocate && c.n == 3) {
      EXPECT_EQ(after, before) << "the same images in the same order";
    }
    for (KovImageInternal* image : after) {
      EXPECT_EQ(image->m_Width, c.width);
      EXPECT_EQ(image->m_NumPixels, c.width * c.height);
      EXPECT_EQ(image->m_SizeInBytes, c.width * c.height * kB);
      EXPECT_EQ(image->m_PixelBufferSize, image->m_SizeInBytes);
    }
  }
  // An empty set hands out nothing, with the level 0 line.
  manager_->SetImageFormat(kW, kH, 12, kB, 0);
  manager_->SetReallocate(true);
  ASSERT_EQ(manager_->AllocateImages(0), 0);
  log_.clear();
  EXPECT_EQ(manager_->GetFreeImage(), nullptr);
  EXPECT_TRUE(logged("No free images available! image ???? --> in_use  free:   0  pending:   0  in_use:   0", 0));
}

TEST_F(ImageManagerTest, NewDescriptorsAreClearAlignedAndWritable) {
  ASSERT_EQ(manager_->AllocateImages(4), 0);
  std::set<uintptr_t> buffers;
  for (KovImageInternal* image : listed(*manager_, manager_->FreeList())) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % 128, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image->m_PixelData) % 4096, 0u);
    EXPECT_TRUE(buffers.insert(reinterpret_cast<uintptr_t>(image->m_PixelData)).second);
    EXPECT_EQ(image->m_Height, kH);
    EXPECT_EQ(image->m_Reserved1 | image->m_Reserved2 | image->m_ColorSizeInBytes, 0);
    EXPECT_EQ(image->m_ColorData, nullptr);
    EXPECT_EQ(image->m_ColorPlanes.m_NumPixels, 0);
    for (uint16_t* plane : image->m_ColorPlanes.m_Planes) EXPECT_EQ(plane, nullptr);
    for (int32_t i = 0; i < image->m_NumPixels; ++i) ASSERT_EQ(image->m_PixelData[i], 0);
    image->m_PixelData[image->m_NumPixels - 1] = 0xFFFF;  // the whole buffer is there
  }
}

TEST_F(ImageManagerTest, FailingPageAllocationFreesThePartialSet) {
  // Pages of a set of 3: the temporary array, then a node block and a pixel buffer per image.
  for (uint32_t nth = 1; nth <= 7; ++nth) {
    SCOPED_TRACE("failing allocation " + std::to_string(nth));
    manager_->SetReallocate(true);
    const size_t live = kp_pages_live();
    kp_test_fail_page_alloc(nth);
    EXPECT_EQ(manager_->AllocateImages(3), 18);
    kp_test_fail_page_alloc(0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
    EXPECT_EQ(kp_pages_live(), live);
    EXPECT_TRUE(manager_->Reallocate());
  }
  EXPECT_EQ(manager_->AllocateImages(3), 0);
  EXPECT_EQ(counts(), (Counts{3, 0, 0}));
}

// The moves of the plug-in and the application, with three images A, B and C.
TEST_F(ImageManagerTest, MovesBetweenTheLists) {
  ASSERT_EQ(manager_->AllocateImages(3), 0);
  KovImageInternal* images[3] = {};
  enum Op { kGetFree, kSetPending, kGetPending, kGetLastPending, kRelease };
  struct Step {
    Op op;
    int image;     // 0 A, 1 B, 2 C; what the step takes or gives
    bool result;   // for kGetPending / kGetLastPending: an image came, and it is `image`
    Counts after;
  } steps[] = {
      {kGetFree, 0, true, {2, 0, 1}},      {kGetFree, 1, true, {1, 0, 2}},   {kGetFree, 2, true, {0, 0, 3}},
      {kSetPending, 0, true, {0, 1, 2}},   {kSetPending, 1, true, {0, 2, 1}}, {kSetPending, 2, true, {0, 3, 0}},
      {kSetPending, 2, false, {0, 3, 0}},  // not in use: refused, stays pending
      {kGetPending, 0, true, {0, 2, 1}},   // the oldest
      {kGetLastPending, 2, true, {1, 0, 2}},  // the newest; B goes back to free
      {kRelease, 1, false, {1, 0, 2}},     // B is free already: refused, no count changes
      {kRelease, 0, true, {2, 0, 1}},
      {kGetLastPending, -1, false, {2, 0, 1}},
      {kRelease, 2, true, {3, 0, 0}},
  };
  const char* names[] = {"get free", "set pending", "get pending", "get last pending", "release"};
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + ": " + names[s.op]);
    log_.clear();
    switch (s.op) {
      case kGetFree:
        images[s.image] = manager_->GetFreeImage();
        ASSERT_NE(images[s.image], nullptr);
        images[s.image]->m_FrameNumber = 100 + s.image;
        break;
      case kSetPending: EXPECT_EQ(manager_->SetPendingImage(images[s.image]), s.result); break;
      case kGetPending:
      case kGetLastPending: {
        KovImageInternal* got = s.op == kGetPending ? manager_->GetPendingImage() : manager_->GetLastPendingImage();
        EXPECT_EQ(got, s.result ? images[s.image] : nullptr);
        break;
      }
      case kRelease: EXPECT_EQ(manager_->ReleaseImage(images[s.image]), s.result); break;
    }
    EXPECT_EQ(counts(), s.after);
    if (s.op == kRelease && !s.result) {
      EXPECT_TRUE(logged("ImageManager::ReleaseImage() - Remove() failed\n", 0));
    }
    if (s.op == kSetPending && !s.result) {
      EXPECT_TRUE(logged("***ERROR***:ImageManager::SetPendingImage() - Remove() failed\n", 0));
    }
  }
  EXPECT_TRUE(log_.logged("ImageManager", "image  102 --> free         size:3", "ImageManager::ReleaseImage", 2));

  // The plug-in's "all back to free": pending first, then whatever is in use.
  for (int i = 0; i < 3; ++i) images[i] = manager_->GetFreeImage();
  manager_->SetPendingImage(images[1]);
  manager_->FreeAllInUseImages();
  EXPECT_EQ(counts(), (Counts{3, 0, 0}));
  EXPECT_FALSE(manager_->SetPendingImage(nullptr));
  EXPECT_FALSE(manager_->ReleaseImage(nullptr));
  KovImageInternal foreign;  // not one of the manager's: refused, nothing touched
  EXPECT_FALSE(manager_->ReleaseImage(&foreign));
  EXPECT_FALSE(manager_->SetPendingImage(&foreign));
  EXPECT_EQ(counts(), (Counts{3, 0, 0}));
}

TEST_F(ImageManagerTest, ListRingsKeepOrderAndRefuseDuplicates) {
  ASSERT_EQ(manager_->AllocateImages(5), 0);
  ImageList* free_list = manager_->FreeList();
  ImageList* in_use = manager_->InUseList();
  std::vector<KovImageInternal*> im;
  while (KovImageInternal* image = manager_->Dequeue(free_list)) im.push_back(image);
  ASSERT_EQ(im.size(), 5u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager_->Enqueue(in_use, im[i]));

  // Removing the tail and appending another keeps first-in first-out order.
  EXPECT_TRUE(manager_->Remove(in_use, im[2]));
  EXPECT_TRUE(manager_->Enqueue(in_use, im[3]));
  EXPECT_EQ(listed(*manager_, in_use), (std::vector<KovImageInternal*>{im[0], im[1], im[3]}));
  // The middle, then the head; the one left is head and tail at once.
  EXPECT_TRUE(manager_->Remove(in_use, im[1]));
  EXPECT_TRUE(manager_->Remove(in_use, im[0]));
  EXPECT_FALSE(manager_->Remove(in_use, im[0]));
  EXPECT_TRUE(log_.logged("ImageManager", "***FAILED*** to removed image:0x" + [&] {
    char text[32];
    snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(im[0])));
    return std::string(text);
  }() + " from m_ImageListInUse list", "ImageManager::Remove", 0));
  EXPECT_TRUE(manager_->Enqueue(in_use, im[4]));
  EXPECT_EQ(manager_->DequeueTail(in_use), im[4]);
  EXPECT_EQ(manager_->DequeueTail(in_use), im[3]);
  EXPECT_EQ(manager_->DequeueTail(in_use), nullptr);
  EXPECT_EQ(in_use->Count(), 0);

  // A duplicate would close the ring through the image and lose the ones behind it: refused.
  for (KovImageInternal* image : {im[0], im[1], im[2]}) ASSERT_TRUE(manager_->Enqueue(free_list, image));
  log_.clear();
  EXPECT_FALSE(manager_->Enqueue(free_list, im[1]));
  EXPECT_TRUE(logged("***********************DUPLICATE IMAGE IN m_ImageListFree", 2));
  EXPECT_EQ(listed(*manager_, free_list), (std::vector<KovImageInternal*>{im[0], im[1], im[2]}));
  EXPECT_EQ(free_list->Count(), 3);

  // Null lists and images.
  log_.clear();
  EXPECT_EQ(manager_->Dequeue(nullptr), nullptr);
  EXPECT_TRUE(logged("list == 0, returning 0", 2));
  EXPECT_EQ(manager_->DequeueTail(nullptr), nullptr);
  EXPECT_FALSE(manager_->Enqueue(nullptr, im[3]));
  EXPECT_FALSE(manager_->Enqueue(free_list, nullptr));
  EXPECT_FALSE(manager_->Remove(free_list, nullptr));
  EXPECT_EQ(manager_->Dequeue(in_use), nullptr);
  EXPECT_TRUE(logged("list:m_ImageListInUse  list->head->next == list->head, returning 0", 2));
  // im[3] and im[4] are in no list now: the manager's destruction must still not leak them, so list them.
  EXPECT_TRUE(manager_->Enqueue(in_use, im[3]));
  EXPECT_TRUE(manager_->Enqueue(manager_->PendingList(), im[4]));
  // TearDown checks that destroying a manager with images in all three lists releases every page.
}

TEST_F(ImageManagerTest, BuffersAndColourPlanes) {
  const size_t live = kp_pages_live();
  for (size_t alignment : {detail::kPixelAlignment, detail::kNodeAlignment, detail::kArrayAlignment}) {
    SCOPED_TRACE(alignment);
    for (size_t bytes : {size_t{0}, size_t{1}, size_t{4096}, size_t{100003}}) {
      auto* p = static_cast<uint8_t*>(detail::AlignedPagesAlloc(bytes, alignment));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      if (bytes) p[bytes - 1] = 1;
      EXPECT_TRUE(detail::AlignedPagesFree(p));
    }
  }
  EXPECT_EQ(detail::AlignedPagesAlloc(16, 48), nullptr);  // not a power of two
  EXPECT_TRUE(detail::AlignedPagesFree(nullptr));

  void* pixels = manager_->PixelBufferAllocate(2 * 1001);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pixels) % 4096, 0u);
  ImageManager::PixelBufferFree(pixels);
  kp_test_fail_page_alloc(1);
  log_.clear();
  EXPECT_EQ(manager_->PixelBufferAllocate(64), nullptr);
  EXPECT_TRUE(log_.logged("ImageManager", "***ERROR***: ptr is 0", "ImageManager::PixelBufferAllocate", 0));

  KovImageInternal image;
  ASSERT_TRUE(ResizeColorPlanes(&image, 500));
  EXPECT_EQ(image.m_ColorPlanes.m_NumPixels, 500);
  uint16_t* planes[3] = {image.m_ColorPlanes.m_Planes[0], image.m_ColorPlanes.m_Planes[1],
                         image.m_ColorPlanes.m_Planes[2]};
  for (uint16_t* plane : planes) {
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % 4096, 0u);
    plane[499] = 7;
  }
  ASSERT_TRUE(ResizeColorPlanes(&image, 500));  // the same count keeps the same planes
  for (int i = 0; i < 3; ++i) EXPECT_EQ(image.m_ColorPlanes.m_Planes[i], planes[i]);
  kp_test_fail_page_alloc(3);  // the third plane of a new size
  EXPECT_FALSE(ResizeColorPlanes(&image, 800));
  EXPECT_EQ(image.m_ColorPlanes.m_NumPixels, 0);
  for (uint16_t* plane : image.m_ColorPlanes.m_Planes) EXPECT_EQ(plane, nullptr);
  EXPECT_EQ(kp_pages_live(), live);
  EXPECT_FALSE(ResizeColorPlanes(&image, -1));
  EXPECT_TRUE(ResizeColorPlanes(&image, 0));

  // A descriptor's colour buffer and planes go with it.
  ASSERT_EQ(manager_->AllocateImages(1), 0);
  KovImageInternal* held = manager_->GetFreeImage();
  held->m_ColorData = static_cast<uint16_t*>(manager_->PixelBufferAllocate(6 * 100));
  ASSERT_TRUE(ResizeColorPlanes(held, 100));
  EXPECT_TRUE(manager_->FreeImages());
  EXPECT_EQ(counts(), (Counts{0, 0, 0}));
  EXPECT_EQ(kp_pages_live(), live);
}

// Two plug-in threads fill and post, two application threads take and return, all at once. Every image
// stays in exactly one list and the trace counts add up.
TEST_F(ImageManagerTest, PlugInAndApplicationThreadsAtOnce) {
  constexpr int32_t kImages = 6;
  ASSERT_EQ(manager_->AllocateImages(kImages), 0);
  log_.record(0);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0}, taken{0};
  // The plug-in threads go on until the application threads have taken images, so the two sides meet
  // even where the application threads start late.
  auto plug_in = [&](int id) {
    for (int frame = 0; frame < 4000 || taken.load() == 0; ++frame) {
      KovImageInternal* image = manager_->GetFreeImage();
      if (!image) continue;
      image->m_FrameNumber = id * 100000 + frame;
      image->m_PixelData[0] = static_cast<uint16_t>(frame);
      if (manager_->SetPendingImage(image)) posted.fetch_add(1);
    }
  };
  // Once stop is seen no image is posted any more: the application threads take what is still pending and
  // end at the first take that finds nothing.
  auto application = [&](bool newest) {
    for (;;) {
      const bool last = stop.load();
      KovImageInternal* image = newest ? manager_->GetLastPendingImage() : manager_->GetPendingImage();
      if (!image) {
        if (last) return;
        continue;
      }
      taken.fetch_add(1);
      EXPECT_TRUE(manager_->ReleaseImage(image));
    }
  };
  std::thread a(application, false), b(application, true);
  std::thread p1(plug_in, 1), p2(plug_in, 2);
  p1.join();
  p2.join();
  stop = true;
  a.join();
  b.join();
  manager_->FreeAllInUseImages();
  EXPECT_GT(posted.load(), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(counts(), (Counts{kImages, 0, 0}));
  const std::vector<KovImageInternal*> all = listed(*manager_, manager_->FreeList());
  EXPECT_EQ(std::set<KovImageInternal*>(all.begin(), all.end()).size(), static_cast<size_t>(kImages));
}

}  // namespace
