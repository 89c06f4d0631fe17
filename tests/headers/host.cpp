// A host written in C++ against the public headers alone. Before C++17 the
// headers give the C form, and the C host's checks run as C++; from C++17 on
// they give the C++ form (namespace vortan, Ptr32), checked here the same
// way (MSVC says C++17 in _MSVC_LANG, its __cplusplus staying 199711L:
// msvc_lang.cpp). Every warning is an error.
#if defined(__cplusplus) && !defined(VORTAN_C_RECORDS) && \
    (__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))

#include "vortan/bravik.h"
#include "vortan/driver.h"

#include <cstdio>
#include <cstring>

using DriverEntry = std::int32_t(VORTAN_CALL*)(vortan::RequestBlock* request);

namespace {

void VORTAN_CALL OnCompletion(vortan::RequestBlock* request) { request->Busy = 0; }

}  // namespace

int main() {
    vortan::RequestBlock request{};
    vortan::AttachParams attach{};
    vortan::ChannelArea area{};
    DriverEntry entry = nullptr;
    int failures = 0;
    request.Command = vortan::CmdAttach;
    request.Address = 0x01020304;
    request.DriverError = vortan::ErrTimeout;
    area.RxLength = 0xBEEF;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&request);
    if (bytes[13] != vortan::CmdAttach || bytes[35] != 0x04 || bytes[38] != 0x01) ++failures;
    if (bytes[45] != vortan::ErrTimeout) ++failures;
    if (reinterpret_cast<const unsigned char*>(&area)[1221] != 0xEF) ++failures;
    if (sizeof(VortanRequestBlock) != 61 || sizeof(vortan::ChannelArea) != 1223) ++failures;
    // A host stores its 32-bit addresses with setRaw.
    request.Params.setRaw(0x00401000u);
    if (bytes[22] != 0x00 || bytes[23] != 0x10 || bytes[24] != 0x40) ++failures;
    OnCompletion(&request);
    (void)attach;
    (void)entry;
    std::printf("C++17 host: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}

#else

#define HOST_LANGUAGE "C++ (C form)"
#include "host.c"

#endif
