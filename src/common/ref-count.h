/* Reference counts shared by the library's counted records.
 *
 * A count is a signed 32-bit field changed only atomically, so any thread may
 * take or drop a reference without a lock.  kt_ref_count_unref reports TRUE
 * exactly once, when the count drops from 1 to 0; the caller then frees the
 * object (no other thread can still hold a reference at that point). */
#ifndef KT_COMMON_REF_COUNT_H
#define KT_COMMON_REF_COUNT_H

#include <glib.h>

typedef gint KtRefCount;

static inline void kt_ref_count_init(KtRefCount *ref_count) {
  g_return_if_fail(ref_count);
  g_atomic_int_set(ref_count, 1);
}

static inline void kt_ref_count_ref(KtRefCount *ref_count) {
  g_return_if_fail(ref_count);
  g_atomic_int_inc(ref_count);
}

/* TRUE when this call dropped the last reference. */
static inline gboolean kt_ref_count_unref(KtRefCount *ref_count) {
  g_return_val_if_fail(ref_count, FALSE);
  return g_atomic_int_dec_and_test(ref_count);
}

static inline gint kt_ref_count_get(KtRefCount *ref_count) {
  g_return_val_if_fail(ref_count, 0);
  return g_atomic_int_get(ref_count);
}

#endif /* KT_COMMON_REF_COUNT_H */
