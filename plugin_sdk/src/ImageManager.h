// ImageManager: one camera's image descriptors and their page-aligned buffers, kept in three lists
// (free, pending, in use), and the page-aligned buffer convention every image buffer of kov_sdk follows.
//
// Threads: the transport plug-in's threads (GetFreeImage, SetPendingImage, ReleaseImage, GetPendingImage,
// FreeAllInUseImages) and the application's threads (GetPendingImage, GetLastPendingImage, ReleaseImage,
// FreeAllPendingImages) may overlap. Every move between lists holds the manager lock; each list's lock
// guards its ring and count for one list operation. Order: manager lock before a list lock, never two list
// locks at once; both are re-entrant. SetImageFormat and AllocateImages run while acquisition is stopped.
// Owns: the manager owns every descriptor and its pixel, colour and plane buffers from AllocateImages until
// FreeImages (or its own destruction); a descriptor it hands out is lent, never destroyed by the borrower.
// m_ColorData and the colour planes of a descriptor must come from AlignedPagesAlloc (PixelBufferAllocate,
// ResizeColorPlanes): DestroyImage releases them with AlignedPagesFree.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "kov/module_logger.h"
#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk {

namespace detail {

// Alignments of the buffer kinds: pixel, colour and plane buffers; node blocks; the temporary array.
inline constexpr size_t kPixelAlignment = 4096;
inline constexpr size_t kNodeAlignment = 128;
inline constexpr size_t kArrayAlignment = 32;

// A block of at least bytes zero-filled bytes from the page allocator, its address a multiple of alignment
// (a power of two, at least 8). The allocation is bytes + alignment + 4; the usable address is the raw
// address + alignment + 4 rounded down to the alignment, and the 4 bytes just before it hold the distance
// back to the raw address (an address does not fit in 4 bytes on x86-64; the distance is at most
// alignment + 4, at most 4,100). Null when the allocator refuses or the size does not fit.
void* AlignedPagesAlloc(size_t bytes, size_t alignment);
// Releases a block of AlignedPagesAlloc; null does nothing. False when the block was not recognised.
bool AlignedPagesFree(void* usable);

}  // namespace detail

// An image descriptor as the manager keeps it: the record followed by the link to the next node of its list.
struct ImageNode : KovImageInternal {
  ImageNode* m_Next = nullptr;
};
// What AllocateImages' memory check counts per image besides its pixels: the x86-64 node block.
inline constexpr uint64_t kImageNodeBytes = 176;
static_assert(sizeof(ImageNode) == kImageNodeBytes, "the node block is the record and one link");

// Sizes the image's colour-plane set to n samples per plane: nothing when n equals its m_NumPixels;
// otherwise the planes that are set are released and, for n > 0, three page-aligned planes of n 16-bit
// samples are taken. False (planes released, m_NumPixels 0) when n is negative or a plane cannot be had.
bool ResizeColorPlanes(KovImageInternal* image, int32_t n);

class ImageManager;

// A singly linked ring through the nodes' links, closed by its sentinel; empty: the sentinel alone.
class ImageList {
 public:
  explicit ImageList(const char* name);
  ImageList(const ImageList&) = delete;
  ImageList& operator=(const ImageList&) = delete;

  const char* Name() const { return m_Name; }
  int32_t Count() const;  // under the list lock

 private:
  friend class ImageManager;
  mutable std::recursive_mutex m_Lock;
  char m_Name[64] = {};
  int32_t m_Count = 0;
  ImageNode m_Sentinel;
  ImageNode* m_Head = &m_Sentinel;
  ImageNode* m_Tail = &m_Sentinel;
};

class ImageManager {
 public:
  // Codes of AllocateImages.
  static constexpr int32_t kAllocated = 0;
  static constexpr int32_t kNegativeCount = 16;
  static constexpr int32_t kNotEnoughMemory = 18;

  // group_id: the camera's logger group (its name); the logger's module id is "ImageManager".
  explicit ImageManager(const char* group_id);
  // Destroys whatever descriptors are still listed (FreeImages), so none of their pages outlive the manager.
  ~ImageManager();
  ImageManager(const ImageManager&) = delete;
  ImageManager& operator=(const ImageManager&) = delete;

  // Geometry of the images the next AllocateImages makes (only width, height and bytes per pixel are used),
  // and the reallocate flag: set, AllocateImages rebuilds even when the number of images is unchanged.
  void SetImageFormat(int32_t width, int32_t height, int32_t bits_per_pixel, int32_t bytes_per_pixel,
                      int32_t size_in_bytes);
  void SetReallocate(bool reallocate);
  int32_t Width() const { return m_Width; }
  int32_t Height() const { return m_Height; }
  int32_t BitsPerPixel() const { return m_BitsPerPixel; }
  int32_t BytesPerPixel() const { return m_BytesPerPixel; }
  int32_t ImageSizeInBytes() const { return m_ImageSizeInBytes; }
  bool Reallocate() const { return m_Reallocate; }

  // Rebuilds the image set with n free images: kAllocated, kNegativeCount (n < 0) or kNotEnoughMemory (the
  // memory check, an image size beyond 32 bits, or the page allocator refusing part of the set: the images
  // made so far are destroyed again). Every failure leaves no images and the reallocate flag unchanged.
  int32_t AllocateImages(int32_t n);
  bool FreeImages();  // destroys every descriptor of the three lists; true

  // Moves between the lists (null / false when there is nothing to move or the image is not where it must be).
  KovImageInternal* GetFreeImage();          // first free -> in use
  KovImageInternal* GetPendingImage();       // oldest pending -> in use
  KovImageInternal* GetLastPendingImage();   // newest pending -> in use, every other pending -> free
  bool SetPendingImage(KovImageInternal* image);  // in use -> pending (newest)
  bool ReleaseImage(KovImageInternal* image);     // in use -> free
  void FreeAllPendingImages();               // every pending -> free (through in use)
  void FreeAllInUseImages();                 // every pending, then every in-use -> free

  // One page-aligned buffer (release with PixelBufferFree); null, with a level 0 line, when refused.
  void* PixelBufferAllocate(size_t bytes);
  static void PixelBufferFree(void* buffer) { detail::AlignedPagesFree(buffer); }

  // List operations: each takes the list's own lock only. image must be a descriptor of this manager.
  bool Enqueue(ImageList* list, KovImageInternal* image);  // at the tail; refused when already listed there
  KovImageInternal* Dequeue(ImageList* list);
  KovImageInternal* DequeueTail(ImageList* list);
  bool Remove(ImageList* list, KovImageInternal* image);

  ImageList* FreeList() { return &m_ImageListFree; }
  ImageList* PendingList() { return &m_ImageListPending; }
  ImageList* InUseList() { return &m_ImageListInUse; }

 private:
  ImageNode* NewImage();
  void DestroyImage(KovImageInternal* image);
  void DestroyAll(ImageList* list);

  int32_t m_Width = 0;
  int32_t m_Height = 0;
  int32_t m_BitsPerPixel = 0;
  int32_t m_BytesPerPixel = 0;
  int32_t m_ImageSizeInBytes = 0;
  bool m_Reallocate = true;
  std::recursive_mutex m_Lock;
  ImageList m_ImageListFree{"m_ImageListFree"};
  ImageList m_ImageListPending{"m_ImageListPending"};
  ImageList m_ImageListInUse{"m_ImageListInUse"};
  ModuleLogger m_Logger;
};

}  // namespace kov::plugin_sdk
