// The one x86-64 layout of every record kov_sdk shares with applications and plug-ins, pinned here.
// plugin_sdk/README.md lists the same offsets as a table. Included by plugin.h.
//
// Threads, owns: compile-time checks only.
#pragma once

#include <stddef.h>

#include "kov/plugin_sdk/plugin.h"

namespace kov::plugin_sdk::layout {

// The image classes are polymorphic (a virtual destructor), so their field offsets are asked with the
// compiler's offsetof, which both GCC and Clang answer for single inheritance without virtual bases.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
// Turns the record layouts into compile-time checks, so a field that is moved, resized or inserted
// stops the build instead of shifting data between separately built binaries. Each check compares
// one offset and names the field in its message, such as KovImageInternal::m_Width. This header
// and plugin.h include each other; the include guards let either come first, and the records are
// complete by the time the checks are reached.
#define KOV_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

static_assert(sizeof(void*) == 8, "the x86-64 layout");
// KovImage is an 8-byte table pointer, fourteen 32-bit fields up to 64, the pixel pointer up to 72
// and two more fields: 80. KovColorImage ends its data at 92 and is padded to 96 for pointer
// alignment.
static_assert(sizeof(KovImage) == 80 && sizeof(KovColorImage) == 96 && sizeof(KovImageInternal) == 168,
              "image record sizes");
// Starts at 8 because the virtual destructor puts the table pointer first.
KOV_AT(KovImageInternal, m_Width, 8);
KOV_AT(KovImageInternal, m_Height, 12);
KOV_AT(KovImageInternal, m_BitsPerPixel, 16);
KOV_AT(KovImageInternal, m_BytesPerPixel, 20);
KOV_AT(KovImageInternal, m_NumPixels, 24);
KOV_AT(KovImageInternal, m_SizeInBytes, 28);
KOV_AT(KovImageInternal, m_XBin, 32);
KOV_AT(KovImageInternal, m_YBin, 36);
KOV_AT(KovImageInternal, m_RoiX, 40);
KOV_AT(KovImageInternal, m_RoiY, 44);
KOV_AT(KovImageInternal, m_RoiWidth, 48);
KOV_AT(KovImageInternal, m_RoiHeight, 52);
KOV_AT(KovImageInternal, m_ExposureTimeMs, 56);
KOV_AT(KovImageInternal, m_FrameNumber, 60);
KOV_AT(KovImageInternal, m_PixelData, 64);
KOV_AT(KovImageInternal, m_Reserved1, 72);
KOV_AT(KovImageInternal, m_Reserved2, 76);
KOV_AT(KovImageInternal, m_ColorData, 80);
KOV_AT(KovImageInternal, m_ColorSizeInBytes, 88);
// Lies at 92, inside the tail padding of the 96-byte KovColorImage: the x86-64 C++ ABI used by GCC
// and Clang lets a derived class reuse that space. Adding a field to KovColorImage would therefore
// move the fields here.
KOV_AT(KovImageInternal, m_Reserved3, 92);
KOV_AT(KovImageInternal, m_Reserved4, 96);
KOV_AT(KovImageInternal, m_Reserved5, 100);
KOV_AT(KovImageInternal, m_ImageNumber, 104);
KOV_AT(KovImageInternal, m_PixelBufferSize, 108);
KOV_AT(KovImageInternal, m_TimerDeltaMs, 112);
KOV_AT(KovImageInternal, m_HandOverTimeMs, 116);
KOV_AT(KovImageInternal, m_TimeStampMs, 120);
KOV_AT(KovImageInternal, m_LatencyMs, 124);
KOV_AT(KovImageInternal, m_Reserved6, 128);
// The field before it ends at 132; four bytes of padding align the plane pointers to 8.
KOV_AT(KovImageInternal, m_ColorPlanes, 136);
static_assert(sizeof(ColorPlaneSet) == 32, "ColorPlaneSet size");
KOV_AT(ColorPlaneSet, m_Planes, 0);
KOV_AT(ColorPlaneSet, m_NumPixels, 24);

// The last field ends at 500, and the buffer pointer inside gives the block 8-byte alignment,
// hence 504.
static_assert(sizeof(CameraParameterBlock) == 504, "CameraParameterBlock size");
KOV_AT(CameraParameterBlock, m_CameraName, 0);
KOV_AT(CameraParameterBlock, m_ModelName, 64);
KOV_AT(CameraParameterBlock, m_SerialNumber, 128);
KOV_AT(CameraParameterBlock, m_ConnectResult, 192);
KOV_AT(CameraParameterBlock, m_HSize, 196);
KOV_AT(CameraParameterBlock, m_VSize, 200);
KOV_AT(CameraParameterBlock, m_HWTriggerEnabled, 204);
// The one-byte trigger flag at 204 is followed by three explicit filler bytes, which keep this
// field at 208.
KOV_AT(CameraParameterBlock, m_ClockSpeedIndex, 208);
KOV_AT(CameraParameterBlock, m_ClockSpeedMHz, 212);
KOV_AT(CameraParameterBlock, m_VReadoutLines, 216);
KOV_AT(CameraParameterBlock, m_NumTaps, 220);
KOV_AT(CameraParameterBlock, m_ImageWidth, 224);
KOV_AT(CameraParameterBlock, m_ImageHeight, 228);
KOV_AT(CameraParameterBlock, m_BitsPerPixel, 232);
KOV_AT(CameraParameterBlock, m_BytesPerPixel, 236);
KOV_AT(CameraParameterBlock, m_XBin, 240);
KOV_AT(CameraParameterBlock, m_YBin, 244);
KOV_AT(CameraParameterBlock, m_RoiXOrigin, 248);
KOV_AT(CameraParameterBlock, m_RoiYOrigin, 252);
KOV_AT(CameraParameterBlock, m_RoiXPixels, 256);
KOV_AT(CameraParameterBlock, m_RoiYPixels, 260);
KOV_AT(CameraParameterBlock, m_Unused264, 264);
// Six unused 32-bit words from 264 hold the space up to here: 264 + 24 = 288.
KOV_AT(CameraParameterBlock, m_HostYBin, 288);
KOV_AT(CameraParameterBlock, m_HostXBin, 292);
KOV_AT(CameraParameterBlock, m_SubImageLeft, 296);
KOV_AT(CameraParameterBlock, m_SubImageTop, 300);
KOV_AT(CameraParameterBlock, m_SubImageRight, 304);
KOV_AT(CameraParameterBlock, m_SubImageBottom, 308);
KOV_AT(CameraParameterBlock, m_ExposureTimeMs, 312);
KOV_AT(CameraParameterBlock, m_ExposureTime, 316);
KOV_AT(CameraParameterBlock, m_SvnRevision, 320);
KOV_AT(CameraParameterBlock, m_TapBalanceEnable, 384);
KOV_AT(CameraParameterBlock, m_FpgaVersion, 388);
KOV_AT(CameraParameterBlock, m_NumImageBuffers, 392);
KOV_AT(CameraParameterBlock, m_FrameWidth, 396);
KOV_AT(CameraParameterBlock, m_FrameHeight, 400);
KOV_AT(CameraParameterBlock, m_FrameBitsPerPixel, 404);
KOV_AT(CameraParameterBlock, m_FrameBytesPerPixel, 408);
KOV_AT(CameraParameterBlock, m_FramePixels, 412);
KOV_AT(CameraParameterBlock, m_FrameBytes, 416);
KOV_AT(CameraParameterBlock, m_TapScratchSize, 420);
// 424 is already a multiple of 8, so the pointer follows its size field without padding.
KOV_AT(CameraParameterBlock, m_TapScratchBuffer, 424);
KOV_AT(CameraParameterBlock, m_ColorFilterType, 432);
KOV_AT(CameraParameterBlock, m_ColorFilterPhase, 496);

// Two 32-bit fields and eight 16-bit words: 8 + 16 = 24.
static_assert(sizeof(CameraEvent) == 24, "CameraEvent size");
KOV_AT(CameraEvent, m_Type, 0);
KOV_AT(CameraEvent, m_Value, 4);
KOV_AT(CameraEvent, m_Words, 8);
// Here the eight words are 32 bits wide, so 4 + 32 = 36; a CameraEvent cannot be copied over byte
// for byte, each word has to be widened.
static_assert(sizeof(CameraEventData) == 36, "CameraEventData size");
KOV_AT(CameraEventData, m_Words, 4);

#undef KOV_AT
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace kov::plugin_sdk::layout
