// Found before libjpeg's own jpeglib.h in the Windows build of the framework, which includes it
// inside a namespace of its own and then names `boolean` there. On Windows, once windows.h is in,
// libjpeg leaves `boolean` to the system's rpcndr.h (a global typedef), so the namespace has none:
// give it the same type under that name.
#if defined(__RPCNDR_H__)
typedef ::boolean boolean;
#endif
#include_next <jpeglib.h>
