/* Visibility of the library's exports: everything else is hidden. */
#ifndef DIDODOZOVI_EXPORT_H
#define DIDODOZOVI_EXPORT_H

#if defined(_WIN32)
#  if defined(KT_BUILDING_LIBRARY)
#    define KT_EXPORT __declspec(dllexport)
#  else
#    define KT_EXPORT __declspec(dllimport)
#  endif
#else
#  define KT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#  define KT_EXTERN_C extern "C"
#else
#  define KT_EXTERN_C extern
#endif

/* Entry points never let an exception out; C sees a plain declaration. */
#ifdef __cplusplus
#  define KT_NOEXCEPT noexcept
#else
#  define KT_NOEXCEPT
#endif

#endif /* DIDODOZOVI_EXPORT_H */
