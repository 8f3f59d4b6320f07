// Image descriptors, their three lists and the page-aligned buffers. Lock rule: a move between lists holds
// the manager lock (m_Lock) and takes each list's lock inside it, one list at a time, for one list
// operation; nothing here calls out of the manager while a lock is held, except the logger.
#include "ImageManager.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "kov/platform.h"

namespace kov::plugin_sdk {

namespace {

constexpr const char kSource[] = "ImageManager";
constexpr int kError = 0;
constexpr int kTrace = 2;

// Turns a pointer into the type that the %llx in the log formats expects.
unsigned long long as_number(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// A macro so that __LINE__ is the line of the logging call; it names m_Logger, so it works only
// inside ImageManager's members.
#define IM_LOG(level, function, ...) m_Logger.log((level), kSource, __LINE__, (function), __VA_ARGS__)

// ---- Page-aligned buffers ------------------------------------------------------------------------------

namespace detail {

void* AlignedPagesAlloc(size_t bytes, size_t alignment) {
  // A power of two has a single bit set, so and-ing it with itself minus one gives 0; the rounding
  // mask below depends on that.
  if (alignment < 8 || alignment > kPixelAlignment || (alignment & (alignment - 1)) != 0) return nullptr;
  // Keeps the padded size from wrapping round to a small allocation.
  if (bytes > SIZE_MAX - alignment - 4) return nullptr;
  auto* raw = static_cast<unsigned char*>(kp_pages_alloc(bytes + alignment + 4));
  if (!raw) return nullptr;
  // Rounding down takes off at most alignment - 1, so at least 5 bytes stay in front for the
  // distance, and the block still ends inside the allocation. With alignment 4096 and raw 0x10000,
  // the sum 0x11004 rounds down to 0x11000 and the stored distance is 4096.
  const uintptr_t usable = (reinterpret_cast<uintptr_t>(raw) + alignment + 4) & ~static_cast<uintptr_t>(alignment - 1);
  auto* out = reinterpret_cast<unsigned char*>(usable);
  const uint32_t back = static_cast<uint32_t>(out - raw);  // from 5 to alignment + 4
  memcpy(out - 4, &back, 4);
  return out;
}

bool AlignedPagesFree(void* usable) {
  if (!usable) return true;
  auto* out = static_cast<unsigned char*>(usable);
  uint32_t back = 0;
  memcpy(&back, out - 4, 4);
  // A distance outside the accepted range means the four bytes were not written by
  // AlignedPagesAlloc, so nothing is passed to the page allocator.
  if (back < 4 || back > kPixelAlignment + 4) return false;
  return kp_pages_free(out - back) == 1;
}

}  // namespace detail

// The old planes are released before new ones are taken, so their samples are not carried over,
// and even a failed call loses them. An unchanged n returns early and keeps the contents.
bool ResizeColorPlanes(KovImageInternal* image, int32_t n) {
  if (!image) return false;
  ColorPlaneSet& set = image->m_ColorPlanes;
  if (n == set.m_NumPixels) return true;
  // Can run on a partly filled set, because freeing a null plane does nothing. Setting the count
  // to 0 makes a later call with the same n try again instead of taking the early return.
  auto release = [&set] {
    for (uint16_t*& plane : set.m_Planes) {
      detail::AlignedPagesFree(plane);
      plane = nullptr;
    }
    set.m_NumPixels = 0;
  };
  release();
  if (n < 0) return false;
  if (n == 0) return true;
  for (uint16_t*& plane : set.m_Planes) {
    plane = static_cast<uint16_t*>(detail::AlignedPagesAlloc(2 * static_cast<size_t>(n), detail::kPixelAlignment));
    if (!plane) {
      release();
      return false;
    }
  }
  set.m_NumPixels = n;
  return true;
}

// ---- Lists ---------------------------------------------------------------------------------------------

ImageList::ImageList(const char* name) {
  snprintf(m_Name, sizeof m_Name, "%s", name);
  // An empty ring is the sentinel linked to itself; the list operations test for emptiness by
  // comparing the head's link with the head.
  m_Sentinel.m_Next = &m_Sentinel;
}

int32_t ImageList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return m_Count;
}

// Appends at the tail, so Dequeue returns images in the order they were added. The duplicate check
// walks the whole ring, so the cost grows with the list's length.
bool ImageManager::Enqueue(ImageList* list, KovImageInternal* image) {
  if (!list || !image) return false;
  std::lock_guard<std::recursive_mutex> guard(list->m_Lock);
  for (ImageNode* n = list->m_Head->m_Next; n != list->m_Head; n = n->m_Next) {
    if (n == image) {
      // Linking it again would close the ring through it and lose every image behind it.
      IM_LOG(kTrace, "ImageManager::Enqueue", "***********************DUPLICATE IMAGE IN %s", list->m_Name);
      return false;
    }
  }
  // The downcast holds only because NewImage creates each descriptor as an ImageNode; a bare
  // KovImageInternal has no link to write.
  ImageNode* node = static_cast<ImageNode*>(image);
  node->m_Next = list->m_Head;
  // In an empty list the tail is the sentinel, so this also sets the head's link and no special
  // case is needed.
  list->m_Tail->m_Next = node;
  list->m_Tail = node;
  ++list->m_Count;
  IM_LOG(kTrace, "ImageManager::Enqueue", "list:%s image: 0x%0llx list->num:%d", list->m_Name, as_number(image),
         list->m_Count);
  return true;
}

KovImageInternal* ImageManager::Dequeue(ImageList* list) {
  if (!list) {
    IM_LOG(kTrace, "ImageManager::Dequeue", "list == 0, returning 0");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> guard(list->m_Lock);
  ImageNode* first = list->m_Head->m_Next;
  if (first == list->m_Head) {
    IM_LOG(kTrace, "ImageManager::Dequeue", "list:%s  list->head->next == list->head, returning 0", list->m_Name);
    return nullptr;
  }
  list->m_Head->m_Next = first->m_Next;
  // When the only node leaves, the tail must return to the sentinel, or the next Enqueue would
  // link its image behind a node that is no longer in the ring.
  if (list->m_Tail == first) list->m_Tail = list->m_Head;
  first->m_Next = nullptr;
  --list->m_Count;
  IM_LOG(kTrace, "ImageManager::Dequeue", "list:%s image: 0x%0llx list->num:%d", list->m_Name, as_number(first),
         list->m_Count);
  return first;
}

KovImageInternal* ImageManager::DequeueTail(ImageList* list) {
  if (!list) {
    IM_LOG(kTrace, "ImageManager::DequeueTail", "list == 0, returning 0");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> guard(list->m_Lock);
  if (list->m_Head->m_Next == list->m_Head) {
    IM_LOG(kTrace, "ImageManager::DequeueTail", "list:%s  list->head->next == list->head, returning 0",
           list->m_Name);
    return nullptr;
  }
  // The links run forward only, so the node before the tail is found by walking from the sentinel.
  // With A, B, C it stops at B; with A alone it stays at the sentinel, and the lines below restore
  // the empty ring.
  ImageNode* before = list->m_Head;
  while (before->m_Next != list->m_Tail) before = before->m_Next;
  ImageNode* last = list->m_Tail;
  before->m_Next = list->m_Head;
  list->m_Tail = before;
  last->m_Next = nullptr;
  --list->m_Count;
  IM_LOG(kTrace, "ImageManager::DequeueTail", "list:%s image: 0x%0llx list->num:%d", list->m_Name, as_number(last),
         list->m_Count);
  return last;
}

// Searches by address and reads the image only once it is found in the ring. The callers use a
// false result to tell that the image was not in the expected list.
bool ImageManager::Remove(ImageList* list, KovImageInternal* image) {
  if (!list || !image) return false;
  std::lock_guard<std::recursive_mutex> guard(list->m_Lock);
  // The walk keeps the predecessor, since unlinking a node means changing the link that points to
  // it.
  for (ImageNode* before = list->m_Head; before->m_Next != list->m_Head; before = before->m_Next) {
    ImageNode* node = before->m_Next;
    if (node != image) continue;
    --list->m_Count;
    before->m_Next = node->m_Next;
    if (list->m_Tail == node) list->m_Tail = before;
    node->m_Next = nullptr;
    IM_LOG(kTrace, "ImageManager::Remove", "successfully removed image:0x%08llx from %s list", as_number(image),
           list->m_Name);
    return true;
  }
  IM_LOG(kError, "ImageManager::Remove", "***FAILED*** to removed image:0x%08llx from %s list", as_number(image),
         list->m_Name);
  return false;
}

// ---- The manager ---------------------------------------------------------------------------------------

ImageManager::ImageManager(const char* group_id) : m_Logger("ImageManager", group_id ? group_id : "") {}

// The in-use list is emptied as well, so a borrower must not touch a descriptor after the manager
// is gone.
ImageManager::~ImageManager() {
  if (m_ImageListFree.Count() + m_ImageListPending.Count() + m_ImageListInUse.Count() > 0) FreeImages();
}

// Existing images keep their old geometry. When the next AllocateImages asks for the same number
// of images, SetReallocate(true) is needed too, or it returns early and the new format has no
// effect.
void ImageManager::SetImageFormat(int32_t width, int32_t height, int32_t bits_per_pixel, int32_t bytes_per_pixel,
                                  int32_t size_in_bytes) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_Width = width;
  m_Height = height;
  m_BitsPerPixel = bits_per_pixel;
  m_BytesPerPixel = bytes_per_pixel;
  m_ImageSizeInBytes = size_in_bytes;
}

void ImageManager::SetReallocate(bool reallocate) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_Reallocate = reallocate;
}

// One descriptor of the manager's geometry with its pixel buffer; null when a page cannot be had.
ImageNode* ImageManager::NewImage() {
  void* block = detail::AlignedPagesAlloc(sizeof(ImageNode), detail::kNodeAlignment);
  if (!block) return nullptr;
  // The node is constructed inside a page block, so it must never be passed to delete;
  // DestroyImage runs the destructor and frees the pages.
  ImageNode* node = new (block) ImageNode;
  node->m_Width = m_Width;
  node->m_Height = m_Height;
  // These 32-bit products rely on the range check AllocateImages makes first. A 1920 x 1080 image
  // with 2 bytes per pixel has 2,073,600 pixels and 4,147,200 bytes.
  node->m_NumPixels = m_Width * m_Height;
  node->m_SizeInBytes = node->m_NumPixels * m_BytesPerPixel;
  node->m_PixelData = static_cast<uint16_t*>(
      detail::AlignedPagesAlloc(static_cast<size_t>(node->m_SizeInBytes), detail::kPixelAlignment));
  node->m_PixelBufferSize = node->m_SizeInBytes;
  if (!node->m_PixelData) {
    // DestroyImage accepts this half-made node, because freeing a null pixel buffer does nothing.
    DestroyImage(node);
    return nullptr;
  }
  return node;
}

int32_t ImageManager::AllocateImages(int32_t n) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // Phase 1: the same number of images of an unchanged size stays as it is.
  if (!m_Reallocate && m_ImageListFree.Count() + m_ImageListPending.Count() + m_ImageListInUse.Count() == n)
    return kAllocated;
  // The old set goes before n and the geometry are checked, so even a refused call destroys the
  // images, including those still lent out. Borrowers must have returned or dropped theirs by now.
  FreeImages();
  if (n < 0) return kNegativeCount;

  // Phase 2: the memory check, in 64 bits; an image whose size does not fit its 32-bit fields is refused too.
  const int64_t pixels = static_cast<int64_t>(m_Width) * m_Height;
  const int64_t image_bytes = pixels * m_BytesPerPixel;
  // The factors are tested for sign one by one because two negative ones give a positive product:
  // -640 x -480 would pass as 307,200 pixels.
  if (m_Width < 0 || m_Height < 0 || m_BytesPerPixel < 0 || pixels > INT32_MAX || image_bytes > INT32_MAX) {
    IM_LOG(kError, "ImageManager::AllocateImages", "***ERROR***: image size %d x %d x %d does not fit", m_Width,
           m_Height, m_BytesPerPixel);
    return kNotEnoughMemory;
  }
  const uint64_t available = kp_free_physical_memory();
  // Ten images of 4,147,200 bytes need 10 x (4,147,200 + 176) = 41,473,760 bytes. Free memory
  // exactly equal to that is refused as well.
  const uint64_t required = static_cast<uint64_t>(n) * (static_cast<uint64_t>(image_bytes) + kImageNodeBytes);
  if (required >= available) return kNotEnoughMemory;

  // Phase 3: the images, kept in a temporary array until all of them exist.
  auto** made = static_cast<ImageNode**>(
      detail::AlignedPagesAlloc(static_cast<size_t>(n) * sizeof(ImageNode*), detail::kArrayAlignment));
  if (!made) {
    IM_LOG(kError, "ImageManager::AllocateImages", "***ERROR***: no pages for the list of %d images", n);
    return kNotEnoughMemory;
  }
  for (int32_t i = 0; i < n; ++i) {
    // The page allocator can still refuse after the memory check. If image 2 of 4 fails, images 0
    // and 1 are destroyed and the array is freed, and since none was listed yet, the lists stay
    // empty.
    made[i] = NewImage();
    if (made[i]) continue;
    IM_LOG(kError, "ImageManager::AllocateImages", "***ERROR***: no pages for image %d of %d", i, n);
    for (int32_t j = 0; j < i; ++j) DestroyImage(made[j]);
    detail::AlignedPagesFree(made);
    return kNotEnoughMemory;
  }

  // Phase 4: all of them free, in creation order.
  for (int32_t i = 0; i < n; ++i) Enqueue(&m_ImageListFree, made[i]);
  detail::AlignedPagesFree(made);
  // Cleared only on success, so a failed call that was told to rebuild does so again next time.
  m_Reallocate = false;
  return kAllocated;
}

// The image must already be out of its list, since no ring is repaired here. Its buffers go first
// because the pointers to them lie in the node's own block, which is released last.
void ImageManager::DestroyImage(KovImageInternal* image) {
  if (!image) return;
  detail::AlignedPagesFree(image->m_PixelData);
  detail::AlignedPagesFree(image->m_ColorData);
  image->m_PixelData = nullptr;
  image->m_ColorData = nullptr;
  ResizeColorPlanes(image, 0);
  ImageNode* node = static_cast<ImageNode*>(image);
  node->~ImageNode();
  detail::AlignedPagesFree(node);
}

// Dequeue unlinks each image before it is destroyed, so the ring never leads to released pages.
void ImageManager::DestroyAll(ImageList* list) {
  IM_LOG(kTrace, "ImageManager::FreeImages", "Dequeueing %s", list->m_Name);
  while (KovImageInternal* image = Dequeue(list)) DestroyImage(image);
}

bool ImageManager::FreeImages() {
  IM_LOG(kTrace, "ImageManager::FreeImages", "flags: 0x%08x ", 7u);
  // AllocateImages already holds this lock when it calls here, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  IM_LOG(kTrace, "ImageManager::FreeImages", ">>>> FREE_IMAGES <<<<");
  DestroyAll(&m_ImageListFree);
  DestroyAll(&m_ImageListPending);
  DestroyAll(&m_ImageListInUse);
  IM_LOG(kTrace, "ImageManager::FreeImages", " FINISHED \n");
  return true;
}

// Between Dequeue and Enqueue the image is in no list; the manager lock keeps other moves from
// seeing that gap. When nothing is free the result is null, and no pending image is taken instead.
KovImageInternal* ImageManager::GetFreeImage() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  KovImageInternal* image = Dequeue(&m_ImageListFree);
  if (image) {
    Enqueue(&m_ImageListInUse, image);
    IM_LOG(kTrace, "ImageManager::GetFreeImage", "image ???? --> in_use  free:%4d  pending:%4d  in_use:%4d",
           m_ImageListFree.Count(), m_ImageListPending.Count(), m_ImageListInUse.Count());
  } else {
    IM_LOG(kError, "ImageManager::GetFreeImage",
           "No free images available! image ???? --> in_use  free:%4d  pending:%4d  in_use:%4d",
           m_ImageListFree.Count(), m_ImageListPending.Count(), m_ImageListInUse.Count());
  }
  return image;
}

// An empty pending list is not logged as an error here: null is also how the loop in
// FreeAllPendingImages ends.
KovImageInternal* ImageManager::GetPendingImage() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  KovImageInternal* image = Dequeue(&m_ImageListPending);
  if (image) {
    Enqueue(&m_ImageListInUse, image);
    IM_LOG(kTrace, "ImageManager::GetPendingImage", "image %4d --> in_use  free:%4d  pending:%4d  in_use:%4d",
           image->m_FrameNumber, m_ImageListFree.Count(), m_ImageListPending.Count(), m_ImageListInUse.Count());
  }
  return image;
}

KovImageInternal* ImageManager::GetLastPendingImage() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  KovImageInternal* image = DequeueTail(&m_ImageListPending);
  if (image) {
    Enqueue(&m_ImageListInUse, image);
    IM_LOG(kTrace, "ImageManager::GetLastPendingImage", "image %4d --> in_use  free:%4d  pending:%4d  in_use:%4d",
           image->m_FrameNumber, m_ImageListFree.Count(), m_ImageListPending.Count(), m_ImageListInUse.Count());
  }
  // Must follow the move of the newest image, which is safe from it in the in-use list. With
  // frames 5, 6 and 7 pending, 7 is returned and 5 and 6 go to the free list.
  FreeAllPendingImages();
  return image;
}

bool ImageManager::SetPendingImage(KovImageInternal* image) {
  if (!image) return false;
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // Remove is also the ownership check: an image that is free or already pending is refused, for
  // example after FreeAllInUseImages took it back.
  if (!Remove(&m_ImageListInUse, image)) {
    IM_LOG(kError, "ImageManager::SetPendingImage", "***ERROR***:ImageManager::SetPendingImage() - Remove() failed\n");
    return false;
  }
  // Logged between the two steps, so the in-use count has already dropped while the pending count
  // has not yet risen.
  IM_LOG(kTrace, "ImageManager::SetPendingImage", "image %4d --> pendng  free:%4d  pending:%4d  in_use:%4d",
         image->m_FrameNumber, m_ImageListFree.Count(), m_ImageListPending.Count(), m_ImageListInUse.Count());
  Enqueue(&m_ImageListPending, image);  // an image lies in one list only, so it cannot be there already
  IM_LOG(kTrace, "ImageManager::SetPendingImage", "image %4d --> pendng  free:%4d  pending:%4d  in_use:%4d",
         image->m_FrameNumber, m_ImageListFree.Count(), m_ImageListPending.Count(), m_ImageListInUse.Count());
  return true;
}

bool ImageManager::ReleaseImage(KovImageInternal* image) {
  if (!image) return false;
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // A second release of the same image fails here while it lies in the free list, so it cannot be
  // handed out to two borrowers.
  if (!Remove(&m_ImageListInUse, image)) {
    IM_LOG(kError, "ImageManager::ReleaseImage", "ImageManager::ReleaseImage() - Remove() failed\n");
    return false;
  }
  if (!Enqueue(&m_ImageListFree, image)) {
    IM_LOG(kError, "ImageManager::ReleaseImage", "ImageManager::ReleaseImage() - Enqueue() failed\n");
    return false;
  }
  IM_LOG(kTrace, "ImageManager::ReleaseImage", "image %d enqueued to m_ImageListFree", image->m_FrameNumber);
  IM_LOG(kTrace, "ImageManager::ReleaseImage", "image %4d --> free         size:%d", image->m_FrameNumber,
         m_ImageListFree.Count());
  return true;
}

// Each image passes through the in-use list because ReleaseImage takes images only from there.
// Images that were in use before the call stay where they are.
void ImageManager::FreeAllPendingImages() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  IM_LOG(kTrace, "ImageManager::FreeAllPendingImages", "called FreeAllPendingImages");
  while (KovImageInternal* image = GetPendingImage()) ReleaseImage(image);
}

// Takes images back without asking their borrowers, who may still hold the pointers; the pixel
// buffers stay allocated, but GetFreeImage can lend them out again.
void ImageManager::FreeAllInUseImages() {
  FreeAllPendingImages();
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  IM_LOG(kTrace, "ImageManager::FreeAllInUseImages", "called FreeAllInUseImages");
  while (KovImageInternal* image = Dequeue(&m_ImageListInUse)) Enqueue(&m_ImageListFree, image);
}

// The manager keeps no record of this buffer. The caller releases it with PixelBufferFree or
// stores it as a descriptor's m_ColorData, which DestroyImage then frees; doing both would free it
// twice.
void* ImageManager::PixelBufferAllocate(size_t bytes) {
  void* buffer = detail::AlignedPagesAlloc(bytes, detail::kPixelAlignment);
  if (!buffer) IM_LOG(kError, "ImageManager::PixelBufferAllocate", "***ERROR***: ptr is 0");
  return buffer;
}

#undef IM_LOG

}  // namespace kov::plugin_sdk
