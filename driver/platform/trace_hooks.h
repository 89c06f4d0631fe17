// The few places where the module calls a host function through a pointer
// (the completion, the monitor) or shows a message. In the release build
// each hook is the plain call; in the trace build (VORTAN_TRACE) the
// recorder notes the call and its bytes first and the return after.
#pragma once

#include "vortan/driver.h"

#if defined(VORTAN_TRACE)

namespace vortan::trace {
void CompletionBegin(RequestBlock* request, CompletionFn* completion);
void MonitorBegin(MonitorFn* monitor, const char* label, const std::uint8_t* buffer,
                  std::uint16_t length);
void CallbackEnd(std::uint16_t of);
void Message(const char* text);
}  // namespace vortan::trace

#define VORTAN_TRACED_COMPLETION(fn, request)                       \
    (::vortan::trace::CompletionBegin((request), (fn)), (fn)(request), \
     ::vortan::trace::CallbackEnd(4))
#define VORTAN_TRACED_MONITOR(fn, label, buffer, length)                              \
    (::vortan::trace::MonitorBegin((fn), (label), (buffer), (length)),              \
     (fn)((label), (buffer), (length)), ::vortan::trace::CallbackEnd(5))
#define VORTAN_TRACE_MESSAGE(text) ::vortan::trace::Message(text)

#else

#define VORTAN_TRACED_COMPLETION(fn, request) (fn)(request)
#define VORTAN_TRACED_MONITOR(fn, label, buffer, length) (fn)((label), (buffer), (length))
#define VORTAN_TRACE_MESSAGE(text) ((void)0)

#endif
