// KovCameraControlImpl's colour post-processing: the demosaic members, the colour transform steps and
// PostProcessColorImage.
//
// Phases of a colour frame: monochrome steps (tap balance, sub-image, averaging), the colour buffer, the
// binning check, the demosaic (planar on the vector road), and with mode 1 the scratch-pad callback and
// the main pipeline's hand-over, input table, transform and output table.
#include <stdint.h>
#include <string.h>

#include "ColorSteps.h"
#include "ColorTransform.h"
#include "ImageManager.h"
#include "KovCameraControlImpl.h"
#include "kov/imaging/scope_timer.h"

namespace kov::plugin_sdk {

namespace {
// Turns a monochrome frame into colour in place and loads both pipelines with the camera's
// matrices and output colour space. PostProcessColorImage sets the order of the steps, and
// DemosaicColorImage records in m_PlanarImage whether the result lies in the colour planes or in
// the interleaved buffer. The input table and the transform compare their image with that pointer
// to find the samples, so the demosaic must come first. The application's callback can run the
// scratch-pad pipeline on the same image, which raises a flag that makes the frame be demosaiced
// again before the main pipeline.
constexpr const char kImplSource[] = "KovCameraControlImpl";
constexpr const char kPostProcess[] = "KovCameraControlImpl::PostProcessColorImage";

// The colour buffer for 3 x m_SizeInBytes (48-bit colour of 16-bit samples), kept while its size is
// unchanged. False (no buffer, size 0) when it cannot be had.
bool EnsureColorBuffer(KovImageInternal& image) {
  // The product is formed in 64 bits so that the range check below can work: 1,000,000,000 pixel
  // bytes give 3,000,000,000, which is over INT32_MAX and is refused instead of wrapping.
  const int64_t want = 3 * int64_t{image.m_SizeInBytes};
  // The sizes must be equal, so a buffer that is larger than needed is replaced too.
  if (image.m_ColorData && image.m_ColorSizeInBytes == want) return true;
  if (image.m_ColorData) detail::AlignedPagesFree(image.m_ColorData);
  // Pointer and size are cleared before the checks that can fail, so an early return never leaves
  // the image pointing at freed pages.
  image.m_ColorData = nullptr;
  image.m_ColorSizeInBytes = 0;
  if (want <= 0 || want > INT32_MAX) return false;
  image.m_ColorData = static_cast<uint16_t*>(detail::AlignedPagesAlloc(static_cast<size_t>(want), detail::kPixelAlignment));
  if (!image.m_ColorData) return false;
  image.m_ColorSizeInBytes = static_cast<int32_t>(want);
  return true;
}
}  // namespace

// The argument order changes here: callers give row and column first, the detail function takes
// the origin first.
int32_t KovCameraControlImpl::PhaseAt(int32_t row, int32_t column, int32_t x0, int32_t y0) const {
  return detail::PhaseAt(m_CameraParameterBlock.m_ColorFilterPhase, x0, y0, row, column);
}

// The ROI origin goes along with the filter phase because the mosaic is fixed to the sensor: a
// region that starts one column further right begins on a different filter colour.
bool KovCameraControlImpl::DemosaicColorImageImpl(KovImageInternal* image, detail::DemosaicForm form) {
  const detail::DemosaicGeometry g{m_CameraParameterBlock.m_ColorFilterPhase, m_CameraParameterBlock.m_RoiXOrigin,
                                   m_CameraParameterBlock.m_RoiYOrigin};
  return detail::DemosaicColorImageImpl(*image, g, form, m_ImplLogger);
}

bool KovCameraControlImpl::DemosaicColorImage(KovImageInternal* image, int32_t mode) {
  // The planes are sized before the test below, which asks for room for every pixel. If they are
  // still too small, the frame takes the interleaved form.
  if (m_InstructionSet) ResizeColorPlanes(image, image->m_NumPixels);
  const bool planar = detail::FrameTakesVectorPath(*image, m_InstructionSet != 0, mode) &&
                      image->m_ColorPlanes.m_NumPixels >= image->m_NumPixels;
  DemosaicColorImageImpl(image, planar ? detail::DemosaicForm::planar : detail::DemosaicForm::interleaved);
  // Clearing the pointer after an interleaved demosaic keeps the later steps from reading planes
  // left by an earlier frame.
  m_PlanarImage = planar ? image : nullptr;
  return planar;
}

bool KovCameraControlImpl::ApplyColorTransform(KovImageInternal* image, ColorPipeline& pipeline) {
  imaging::ScopeTimer timer("ApplyColorTransform", m_ImplLogger, kImplSource, __LINE__,
                            "KovCameraControlImpl::ApplyColorTransform");
  m_ImplLogger.log(log_trace, kImplSource, __LINE__, "KovCameraControlImpl::ApplyColorTransform",
                   "ApplyColorTransform called for pipeline: %llx",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&pipeline)));
  const KovColorTransformMatrix& m = pipeline.m_Active;
  const bool vector = m_PlanarImage == image;
  // A null answer means the image is accepted. A refused one leaves here before its pixels or its
  // colour size are touched.
  const char* why = detail::TransformRefusal(*image, vector);
  if (why) {
    m_ImplLogger.log(log_error, kImplSource, __LINE__, "KovCameraControlImpl::ApplyColorTransform",
                     "***ERROR*** image of %d x %d pixels is %s: not colour transformed", image->m_Width,
                     image->m_Height, why);
    return true;
  }
  detail::ColorTransformFields fields = detail::TransformFieldsOf(m);
  // Only this local copy is changed. The AVX2 form needs both the matrix's own flag and an image
  // whose samples are in the planes; an interleaved image takes the other form even on a capable
  // processor.
  fields.m_UseAvx2 = m.m_UseAvx2 && vector ? 1 : 0;
  const uint32_t n = static_cast<uint32_t>(image->m_Width) * static_cast<uint32_t>(image->m_Height);
  // A table the depth has not built yet (no table, or fewer entries than the bound needs) clamps instead.
  const bool table = m.m_UseSrgbTable && m.m_SrgbTable && m.m_TableSize >= static_cast<float>(m.m_MaxValue) + 1.0f;
  // Indices run from 0 to the bound, so a bound of 4095 needs 4096 entries; a table of 1024 ends
  // up here.
  if (m.m_UseSrgbTable && !table)
    m_ImplLogger.log(log_error, kImplSource, __LINE__, "KovCameraControlImpl::ApplyColorTransform",
                     "***ERROR*** no sRGB table for the bound %d yet: values clamped instead", m.m_MaxValue);
  if (table)
    detail::TransformWithLut(fields, image->m_ColorData, image->m_ColorPlanes, n);
  else
    detail::TransformWithClamp(fields, image->m_ColorData, image->m_ColorPlanes, n);
  // Records the size of the output format just written. For 1000 pixels of 16 bits, format 1 gives
  // 3000 bytes, format 2 gives 4000 and the others 2000 x 3 = 6000.
  image->m_ColorSizeInBytes = m.m_OutputFormat == 1   ? image->m_NumPixels * 3
                              : m.m_OutputFormat == 2 ? image->m_NumPixels * 4
                                                      : image->m_SizeInBytes * 3;
  return true;
}

// Returns null only for a null image. Otherwise the caller gets the same image back, also when
// colouring stopped early, so the pointer alone does not tell whether it was coloured.
KovColorImage* KovCameraControlImpl::PostProcessColorImage(int32_t mode, KovImageInternal* image) {
  imaging::ScopeTimer timer("PostProcessColorImage", m_ImplLogger, kImplSource, __LINE__, kPostProcess);
  if (!image) return nullptr;
  const CameraParameterBlock& block = m_CameraParameterBlock;

  // Monochrome steps: tap balance, sub-image, averaging (no host binning on colour frames).
  PostProcessTapBalance(image);
  const bool allowed = block.m_XBin == 1 && block.m_YBin == 1;
  // Runs before the colour buffer is sized from m_SizeInBytes, so the buffer fits whatever size
  // this step leaves. A false result is only logged and the frame goes on.
  if (!PostProcessSubImage(image, block.m_SubImageLeft, block.m_SubImageTop, block.m_SubImageRight,
                           block.m_SubImageBottom))
    m_ImplLogger.log(log_information, kImplSource, __LINE__, kPostProcess, "ROI processing was not done!");
  if (m_ImageAvg.m_ImageAvgFrameCountMax > 0) PostProcessAverageImage(image);

  // The colour buffer: 3 x the pixel bytes.
  if (!EnsureColorBuffer(*image)) {
    m_ImplLogger.log(log_error, kImplSource, __LINE__, kPostProcess,
                     "***ERROR*** no colour buffer of %lld bytes: the image is not coloured",
                     static_cast<long long>(3 * int64_t{image->m_SizeInBytes}));
    return image;
  }
  // Binning merges neighbouring pixels that lie under different filter colours, so there is no
  // mosaic left to interpolate. The monochrome steps have already been applied, and m_LastError
  // tells the application why colour is absent.
  if (!allowed) {
    m_ImplLogger.log(log_trace, kImplSource, __LINE__, kPostProcess,
                     "The color pipeline has been deactivated because xbin > 1 and/or ybin > 1 with a single "
                     "sensor camera!");
    m_LastError = 19;
    return image;
  }

  // Demosaic; with mode 1 the scratch pad, then the main pipeline.
  DemosaicColorImage(image, mode);
  // Any other mode ends with the plain demosaiced colours, without matrices or tables.
  if (mode != 1) return image;
  if (KovScratchPadCallback callback = m_ScratchPadCallback) {
    // The hand-over comes before the callback because ScratchPadPostProcessImageImpl reads the
    // active set, not the pending one.
    m_ScratchPipeline.ApplyPendingChanges();
    callback(image, 0);
    if (m_ScratchPadInvoked) {
      // The scratch-pad steps work in place, so the colours are made anew; otherwise the main
      // pipeline would transform values that were already transformed.
      DemosaicColorImage(image, mode);
      m_ImplLogger.log(log_trace, kImplSource, __LINE__, kPostProcess,
                       "Demosaic again because of scratchpad pipeline invocation!");
      // Reset so that the next frame is demosaiced twice only if its own callback uses the scratch
      // pad.
      m_ScratchPadInvoked = 0;
    }
  }
  // The hand-over is done once, ahead of the three steps, which all read the active set. Their
  // order matters: the transform expects linearised input, and the output table works on the
  // transformed values.
  m_MainPipeline.ApplyPendingChanges();
  ApplyInputLinearization(image, m_MainPipeline);
  ApplyColorTransform(image, m_MainPipeline);
  ApplyOutputNonLinearization(image, m_MainPipeline);
  return image;
}

bool KovCameraControlImpl::ApplyInputLinearization(KovImageInternal* image, ColorPipeline& pipeline) {
  imaging::ScopeTimer timer("ApplyInputLinearization", m_ImplLogger, kImplSource, __LINE__,
                            "KovCameraControlImpl::ApplyInputLinearization");
  // On the vector road the transform reads the planes, so the table goes over the planes.
  const ChannelLut& lut = pipeline.m_Active.m_InputLut;
  if (detail::ApplyChannelLut(lut.m_Data, lut.m_Channels, lut.m_NumEntries, *image, m_PlanarImage == image)) return true;
  m_ImplLogger.log(log_error, kImplSource, __LINE__, "KovCameraControlImpl::ApplyInputLinearization",
                   "Color input linearization step failed!");
  return false;
}

bool KovCameraControlImpl::ApplyOutputNonLinearization(KovImageInternal* image, ColorPipeline& pipeline) {
  imaging::ScopeTimer timer("ApplyOutputNonLinearization", m_ImplLogger, kImplSource, __LINE__,
                            "KovCameraControlImpl::ApplyOutputNonLinearization");
  const ChannelLut& lut = pipeline.m_Active.m_OutputLut;
  const int32_t format = pipeline.m_Active.m_OutputFormat;
  // The layout follows from the format alone: 3 or 4 bytes per pixel, else 6 for three 16-bit
  // samples. It must match what ApplyColorTransform wrote, so both steps need the same pipeline.
  const int32_t bytes_per_pixel = format == 1 ? 3 : format == 2 ? 4 : 6;
  if (detail::ApplyChannelLutToOutput(lut.m_Data, lut.m_Channels, lut.m_NumEntries, *image, bytes_per_pixel)) return true;
  m_ImplLogger.log(log_error, kImplSource, __LINE__, "KovCameraControlImpl::ApplyOutputNonLinearization",
                   "Color output non-linearization step failed!");
  return false;
}

void KovCameraControlImpl::ConfigureColorPipelineOutputColorSpace() {
  char text[4096] = {};
  m_SyncTable.Get(CCM_OUTPUT_COLOR_SPACE, text);  // an unread text stays empty
  m_ImplLogger.log(log_trace, kImplSource, __LINE__, "KovCameraControlImpl::GetOutputColorSpace",
                   "output color space is %s", text);
  uint8_t xyz = 0;
  // The comparison is exact, including case and spaces. An empty text matches neither name and
  // takes the error branch with the flag at 0.
  if (strcmp(text, "XYZ") == 0) {
    xyz = 1;
  } else if (strcmp(text, "CCIR 709") != 0) {
    m_ImplLogger.log(log_error, kImplSource, __LINE__, "KovCameraControlImpl::ConfigureColorPipelineOutputColorSpace",
                     "The color space has not been defined for this camera model/unit");
  }
  for (ColorPipeline* p : {&m_MainPipeline, &m_ScratchPipeline}) {
    // Each pipeline is locked on its own, so for a moment one can hold the new flag and the other
    // still the old one.
    std::lock_guard<std::recursive_mutex> lock(p->m_Lock);
    p->m_XyzOutput = xyz;
  }
}

void KovCameraControlImpl::StoreCameraColorMatrices(const ColorMatrix3& correction, const ColorMatrix3& white_balance) {
  for (ColorPipeline* p : {&m_MainPipeline, &m_ScratchPipeline}) {
    std::lock_guard<std::recursive_mutex> lock(p->m_Lock);
    // Both sets are written: the active one makes the matrices count at once, and the pending one
    // keeps a later hand-over from bringing back the old values.
    for (KovColorTransformMatrix* m : {&p->m_Pending, &p->m_Active})
      for (int i = 0; i < 9; ++i) {
        // Narrowing to float keeps about seven significant digits. The index is row-major, so i =
        // 5 is row 2, column 3.
        m->m_CameraCorrectionMatrix[i] = static_cast<float>(correction.m[i]);
        m->m_WhiteBalanceMatrix[i] = static_cast<float>(white_balance.m[i]);
      }
  }
}

bool KovCameraControlImpl::ScratchPadPostProcessImageImpl(KovColorImage* colour_image) {
  static const char* const kFunction = "KovCameraControlImpl::ScratchPadPostProcessImageImpl";
  if (!colour_image) return false;
  // Only the fields of KovColorImage are read unless the image is the one being coloured (m_PlanarImage).
  auto* image = static_cast<KovImageInternal*>(colour_image);
  const KovColorTransformMatrix& m = m_ScratchPipeline.m_Active;
  // True only for the image whose last demosaic was planar; any other image is processed through
  // its interleaved buffer.
  const bool planes = m_PlanarImage == image;
  if (!detail::ApplyChannelLut(m.m_InputLut.m_Data, m.m_InputLut.m_Channels, m.m_InputLut.m_NumEntries, *image, planes)) {
    m_ImplLogger.log(log_error, kImplSource, __LINE__, kFunction, "Scratchpad input linearization computation failed!");
    return false;
  }
  if (!ApplyColorTransform(image, m_ScratchPipeline)) {
    m_ImplLogger.log(log_error, kImplSource, __LINE__, kFunction, "Scratchpad color transform computation failed!");
    return false;
  }
  const int32_t bytes_per_pixel = m.m_OutputFormat == 1 ? 3 : m.m_OutputFormat == 2 ? 4 : 6;
  if (!detail::ApplyChannelLutToOutput(m.m_OutputLut.m_Data, m.m_OutputLut.m_Channels, m.m_OutputLut.m_NumEntries,
                                       *image, bytes_per_pixel)) {
    m_ImplLogger.log(log_error, kImplSource, __LINE__, kFunction,
                     "Scratchpad output non-linearization computation failed!");
    return false;
  }
  // Set only after all three steps have passed; PostProcessColorImage reads it when the callback
  // returns.
  m_ScratchPadInvoked = 1;
  return true;
}

bool KovCameraControlImpl::ConcatenateColorTransformImpl(ColorPipeline& pipeline, int32_t type, int32_t bits) {
  // The namespace qualifier is needed: the bare name would find this member first, and the call
  // would recurse without end.
  return kov::plugin_sdk::ConcatenateColorTransformImpl(pipeline, type, bits);
}

}  // namespace kov::plugin_sdk
