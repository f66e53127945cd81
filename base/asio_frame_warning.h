#pragma once

// GCC 12 takes some of Asio's coroutine frames for memory freed by the wrong operator delete
// (-Wmismatched-new-delete): the frame's own operator new takes its memory from the thread's
// recycling cache or from aligned_alloc, and the frame's own operator delete gives it back to
// the cache or to free, which GCC's check does not follow. A coroutine it reports that way is
// defined between these two, so the check stays on everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define TRD_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TRD_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define TRD_ASIO_FRAME_WARNING_OFF
#define TRD_ASIO_FRAME_WARNING_ON
#endif
