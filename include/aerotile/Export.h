// Symbol visibility of the aerotile shared library.
//
// Every declaration that a host may call carries AEROTILE_API; everything else is hidden
// (the library is built with -fvisibility=hidden). Define AEROTILE_STATIC when linking the
// static archive on Windows.
#pragma once

#if defined(_WIN32) && !defined(AEROTILE_STATIC)
#if defined(AEROTILE_BUILDING)
#define AEROTILE_API __declspec(dllexport)
#else
#define AEROTILE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define AEROTILE_API __attribute__((visibility("default")))
#else
#define AEROTILE_API
#endif
