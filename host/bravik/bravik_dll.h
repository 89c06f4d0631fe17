// The named functions of BRAVIK.DLL, the host library stand-in of the Win32
// build. Beside the twelve operations that vortan.dll imports by ordinal,
// the DLL exports these by name (C linkage, __cdecl) for the test host that
// loads vortan.dll: they set the host configuration, put the virtual
// ACL-812PG behind the port operations and read back what the module did.
#pragma once

#if defined(_WIN32)
#  define BRAVIK_CONTROL __cdecl
#else
#  define BRAVIK_CONTROL
#endif

extern "C" {

// Sets a key of the host configuration that GetConfigValue reads.
void BRAVIK_CONTROL BravikSetConfig(const char* section, const char* key, const char* value);

// Puts a virtual card built from section "VirtualCard" of the configuration
// behind the port operations, and empties the port log. Returns the number
// of bad values in the section (each is written to standard error).
int BRAVIK_CONTROL BravikUseVirtualCard(void);

// The ReportError calls so far.
int BRAVIK_CONTROL BravikReportErrorCount(void);

// The port log: every access of the module to the virtual card since the
// card was set up or the log was cleared. An entry gives its kind ('I' for
// PortIn, 'O' for PortOut), the register offset from the card's base and the
// byte; the function returns 0 when `index` is past the end.
int BRAVIK_CONTROL BravikPortLogSize(void);
int BRAVIK_CONTROL BravikPortLogEntry(int index, int* offset, int* value);
void BRAVIK_CONTROL BravikClearPortLog(void);

// The state of the virtual card: 1 while LoadHardware holds it, the 16
// digital outputs, a D/A channel's 12-bit value, counter 0, and the 12-bit
// conversion that an analog input would give at the amplifier's gain 0.
int BRAVIK_CONTROL BravikCardLoaded(void);
unsigned BRAVIK_CONTROL BravikCardDigitalOutputs(void);
unsigned BRAVIK_CONTROL BravikCardDigitalInputs(void);
unsigned BRAVIK_CONTROL BravikCardAnalogOutput(int channel);
unsigned BRAVIK_CONTROL BravikCardCounter(void);
double BRAVIK_CONTROL BravikCardInputVolts(int channel);
}
