/* A host written in C against the public headers alone: it fills the
   records the way a host does and checks the layout it sees at run time
   against the offsets the module reads. Compiled as C99, C11 and C17, and
   through host.cpp as C++11 and C++14, with every warning an error. */
#include "vortan/bravik.h"
#include "vortan/driver.h"

#include <stdio.h>
#include <string.h>

#ifndef HOST_LANGUAGE
#define HOST_LANGUAGE "C"
#endif

/* A host resolves Driver at run time (GetProcAddress, dlsym) through this
   type. */
typedef int32_t(VORTAN_CALL* DriverEntry)(VortanRequestBlock* request);

static void VORTAN_CALL OnCompletion(VortanRequestBlock* request) { request->Busy = 0; }

static int32_t VORTAN_CALL OnService(int32_t code, int32_t arg1, int32_t arg2) {
    return code + arg1 + arg2;
}

int main(void) {
    VortanRequestBlock request;
    VortanAttachParams attach;
    VortanChannelArea area;
    VortanInitCardParams card;
    VortanCompletionFn* completion = OnCompletion;
    VortanHostServiceFn* service = OnService;
    DriverEntry entry = 0;
    unsigned char* bytes = (unsigned char*)&request;
    int failures = 0;

    memset(&request, 0, sizeof request);
    memset(&attach, 0, sizeof attach);
    memset(&area, 0, sizeof area);
    memset(&card, 0, sizeof card);
    request.Command = VortanCmdAttach;
    request.DataType = VortanTypeAI;
    request.Address = 0x01020304;
    request.DriverError = VortanErrTimeout;
    request.Status = VortanStatusUntranslated;
    attach.HostValue = 7u;
    card.BoardCount = 1;
    area.RxLength = 0xBEEF;

    /* Little-endian fields where the module reads them. */
    if (bytes[13] != VortanCmdAttach) ++failures;
    if (bytes[35] != 0x04 || bytes[38] != 0x01) ++failures;
    if (bytes[45] != VortanErrTimeout) ++failures;
    if (((unsigned char*)&area)[1221] != 0xEF || ((unsigned char*)&area)[1222] != 0xBE) ++failures;
    if (sizeof(VortanRequestBlock) != 61 || sizeof(VortanChannelArea) != 1223) ++failures;
    if (offsetof(VortanRequestBlock, Completion) != 57) ++failures;

    /* The pointer fields, where the host's pointers fit in 32 bits. */
    if (sizeof(void*) == 4) {
        if (!VortanPtr32Set(&request.Params, &attach)) ++failures;
        if (VortanPtr32Get(&request.Params) != (void*)&attach) ++failures;
        if (!VortanPtr32Set(&request.Completion, (const void*)(uintptr_t)completion)) ++failures;
        if (!VortanPtr32Set(&attach.HostService, (const void*)(uintptr_t)service)) ++failures;
    }
    completion(&request);
    if (service(1, 2, 3) != 6 || request.Busy != 0) ++failures;
    (void)entry;
    printf("%s host: %d failures\n", HOST_LANGUAGE, failures);
    return failures == 0 ? 0 : 1;
}
