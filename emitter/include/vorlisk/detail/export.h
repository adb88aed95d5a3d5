// Part of <vorlisk/emitter.h>, not to be included on its own: what a Windows
// DLL of the library exports. The build defines VORLISK_BUILDING_DLL for
// the DLL itself and hands VORLISK_DLL to the programs that link it through
// CMake; one that does without it still links, through the import library's
// stubs. Elsewhere, and for the static library, the mark is empty.
#ifndef VORLISK_DETAIL_EXPORT_H_
#define VORLISK_DETAIL_EXPORT_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#if defined(_WIN32) && defined(VORLISK_BUILDING_DLL)
#define VORLISK_API __declspec(dllexport)
#elif defined(_WIN32) && defined(VORLISK_DLL)
#define VORLISK_API __declspec(dllimport)
#else
#define VORLISK_API
#endif

#endif  // VORLISK_DETAIL_EXPORT_H_
