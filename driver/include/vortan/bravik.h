// The host's Bravik library as the module calls it.
//
// The host supplies these functions (C linkage, so that any host can provide
// them). The Windows host exports them by ordinal only; each declaration
// carries its ordinal. A queue is a 10-byte header in channel memory whose
// bytes belong to the library: the module never reads or writes them.
// VORTAN_CALL and BRAVIK_CALL, the records and Driver are in vortan/driver.h;
// VortanRequestBlock is the request record in the C form and in the C++
// form alike. The header compiles as C99 and later and as C++11 and later.
#pragma once

#include <stdint.h>

#include "vortan/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

// BravikQueue, the 10-byte queue header, is declared in vortan/driver.h.

// 4: claims the card's ports; 16-bit handle, -1 on failure.
int16_t BRAVIK_CALL LoadHardware(int32_t zero0, int32_t zero1, int32_t zero2,
                                      int32_t zero3, int32_t zero4,
                                      int32_t ioAddress, int32_t portCount);
// 5
void BRAVIK_CALL FreeHardware(int32_t handle);
// 13: reports a request whose driver error had no host status.
void BRAVIK_CALL ReportError(VortanRequestBlock* request);
// 20: the request joins the tail.
void BRAVIK_CALL QueuePut(BravikQueue* queue, VortanRequestBlock* request);
// 21: the head request, removed; null when empty.
VortanRequestBlock* BRAVIK_CALL QueueGet(BravikQueue* queue);
// 22: non-zero when the request was found and removed.
uint8_t BRAVIK_CALL QueueRemove(BravikQueue* queue, VortanRequestBlock* request);
// 23
int16_t BRAVIK_CALL QueueCount(BravikQueue* queue);
// 24: the head request, not removed; null when empty.
VortanRequestBlock* BRAVIK_CALL QueuePeek(BravikQueue* queue);
// 26: the request is queued again for another attempt.
void BRAVIK_CALL QueueReturn(BravikQueue* queue, VortanRequestBlock* request);
// 50
uint8_t BRAVIK_CALL PortIn(int32_t handle, int32_t port);
// 51: writes the low byte of value.
void BRAVIK_CALL PortOut(int32_t handle, int32_t port, int32_t value);
// 62: a 16-bit configuration value, or the default.
int16_t BRAVIK_CALL GetConfigValue(const char* section, const char* key, int32_t def);

// The platform's modal message box with an OK button; returns when the user
// has pressed OK.
void ShowMessageBox(const char* text);

#ifdef __cplusplus
}
#endif
