// vortan-host as a Modbus TCP server: SCADA clients, HMIs and scripts read
// and write the card's points, and every access still goes through the
// module (frames, retries, monitor trace, statistics). The `serve` command
// runs it on the host's single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"
#include "output.h"
#include "settings.h"

namespace vhost {

// Modbus exception codes the server answers with.
enum ModbusException : int {
    MbOk = 0,
    MbIllegalFunction = 0x01,
    MbIllegalAddress = 0x02,
    MbIllegalValue = 0x03,
    MbDeviceFailure = 0x04,   // the module completed the request with a driver error
    MbTargetFailed = 0x0B,    // given up after its retries, or another unit id
};

const char* ModbusExceptionName(int code);
const char* ModbusFunctionName(int function);

// One request to the module that a Modbus request causes.
struct ModbusStep {
    std::int8_t command = 0;  // read or write
    int type = 0;             // DI, DO, AI, AO, CN
    int address = 0;
    int count = 1;            // elements of an AI read; 1 otherwise
    std::uint16_t value = 0;  // written value
    int modbusAddress = 0;    // the coil or register it serves
};

// What a request asks of the card, checked against the map before anything
// is sent to the module. `exception` is not 0 when the request is refused;
// `steps` is then empty.
struct ModbusPlan {
    int function = 0;
    int address = 0;
    int count = 0;
    int exception = MbOk;
    std::vector<ModbusStep> steps;
};

// `pdu` starts at the function code.
ModbusPlan PlanModbusRequest(const std::uint8_t* pdu, std::size_t length);

// "ADDRESS:PORT" or "[IPv6]:PORT", numeric only.
bool ParseListenAddress(const std::string& text, std::string& address, int& port,
                        std::string& reason);
bool IsLoopbackAddress(const std::string& address);

// Reads section [Modbus] (Address, Port, UnitId).
void LoadModbusSettings(const bravik::ConfigStore& store, std::vector<std::string>& errors,
                        ModbusSettings& out);

// The map from Modbus tables to card points, for `info`.
void PrintModbusMap(Output& out, const ModbusSettings& settings);

}  // namespace vhost
