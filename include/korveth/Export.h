// Export macro for the korveth_ulv shared library.
//
// On Windows the library is a DLL: KORVETH_EXPORT is dllexport while the
// library itself is built (KORVETH_ULV_BUILDING is defined by its build) and
// dllimport for callers. Elsewhere the library is built with hidden
// visibility, and KORVETH_EXPORT marks what stays visible.
#ifndef KORVETH_EXPORT_H
#define KORVETH_EXPORT_H

#if defined(KORVETH_ULV_STATIC)
#define KORVETH_EXPORT
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(KORVETH_ULV_BUILDING)
#define KORVETH_EXPORT __declspec(dllexport)
#else
#define KORVETH_EXPORT __declspec(dllimport)
#endif
#else
#define KORVETH_EXPORT __attribute__((visibility("default")))
#endif

#endif  // KORVETH_EXPORT_H
