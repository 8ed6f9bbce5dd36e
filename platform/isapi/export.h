/* What libplatform_isapi.so exports. The library is compiled with hidden
 * visibility; this mark goes on every function that other libraries,
 * programs and web modules use (the C functions keep their C names through
 * extern "C" in their header). Plain C, as isapi.h is. */
#ifndef QM_PLATFORM_ISAPI_EXPORT_H
#define QM_PLATFORM_ISAPI_EXPORT_H

#define QM_ISAPI_API __attribute__((visibility("default")))

#endif /* QM_PLATFORM_ISAPI_EXPORT_H */
