// Symbol visibility of the aerotile shared library.
//
// Every declaration that a host may call carries AEROTILE_API; everything else is hidden
// (the library is built with -fvisibility=hidden). Define AEROTILE_STATIC when linking the
// static archive on Windows.
//
// Units and strings of the public API, the one rule for every header here:
// - Times and durations of new API are std::chrono durations (as TileCacheOptions' lifetimes
//   in std::chrono::seconds). Older settings keep the number types they were
//   published with (RetryPolicy in unsigned milliseconds, ThrottleRetry in double seconds,
//   MosaicOptions' tile time-outs in long milliseconds) and give the same values as durations
//   too (RetryPolicy::MaxWait(), ThrottleRetry::FirstWait(), ThrottleRetry::Of(...)).
// - Text of new API is UTF-8 in std::string; file names of new API are std::filesystem::path.
//   The wide-string API of the original interface (request records, settings, DownloadTile's
//   path, response records, attributions) stays wide (std::wstring, UTF-16 on Windows).
// - Sizes are bytes in std::uint64_t (or std::size_t for what is held in memory).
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
