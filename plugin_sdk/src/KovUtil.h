// KovUtilImpl: the image file writers behind KovUtil, an uncompressed 16-bit greyscale TIFF (one strip) and
// a 16-bit greyscale PNG (one IDAT chunk from the in-house deflate).
//
// Threads: no state between calls; any number of threads may save different files at once.
// Owns: nothing. The image is only read, during the call. One instance exists for the process (KovUtilImpl::
// Instance, made at load and kept to unload); the SDK object hands it out and nobody deletes it.
// Files: an existing file is truncated and written in place (a symbolic link is followed, never replaced);
// a file that a failed call created itself is removed again; one it did not create is never removed.
#pragma once

#include "kov/plugin_sdk/kov_sdk.h"

namespace kov::plugin_sdk {

class KovUtilImpl final : public KovUtil {
 public:
  // Both answer false, writing nothing, for a null name or image, a size of zero, bytes per pixel other than
  // 2, no pixel buffer or a size the format cannot hold; false also when the file cannot be created or a
  // write fails (exhausted memory too, for PNG).
  bool SaveTiff16(const char* file_name, KovImage* image) override;
  bool SavePng16(const char* file_name, KovImage* image) override;

  static KovUtilImpl& Instance();
};

}  // namespace kov::plugin_sdk
