/* msvcrt's process functions used by the library. */
#ifndef KT_PLATFORM_PROCESS_H
#define KT_PLATFORM_PROCESS_H

#include "windef.h"

KT_EXTERN_C_BEGIN
/* The process id, as msvcrt's _getpid returns it. */
KT_PLATFORM_API int _getpid(void);
KT_EXTERN_C_END

#endif /* KT_PLATFORM_PROCESS_H */
