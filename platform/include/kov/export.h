// Export macro of the kit's shared libraries. Everything else is hidden (-fvisibility=hidden).
#pragma once

#define KOV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define KOV_EXTERN_C extern "C"
#else
#define KOV_EXTERN_C
#endif

// A plain (undecorated) export.
#define KOV_API KOV_EXTERN_C KOV_EXPORT
