// What one Modbus request asks of the card: the unit id check, the checks
// of the request against the map (in the order the Modbus application
// protocol lays down: function code, then quantity and value, then address,
// and only then the card), and the module requests that carry it out. Pure:
// no sockets, no module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/settings.h"

namespace vhost {

// Modbus exception codes the server answers with.
enum ModbusException : int {
    MbOk = 0,
    MbIllegalFunction = 0x01,
    MbIllegalAddress = 0x02,
    MbIllegalValue = 0x03,
    MbDeviceFailure = 0x04,   // the module completed the request with a driver error
    MbTargetFailed = 0x0B,    // given up, not answered in time, or another unit id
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
// `steps` is then empty and `reason` says why.
struct ModbusPlan {
    int function = 0;
    int address = 0;
    int count = 0;
    int exception = MbOk;
    std::string reason;
    std::vector<ModbusStep> steps;
};

// `pdu` starts at the function code.
ModbusPlan PlanModbusRequest(const std::uint8_t* pdu, std::size_t length);

// The unit ids served: the configured one and, unless StrictUnitId is set,
// 0xFF and 0, which clients use for a server reached directly by its address.
bool ServesUnit(const ModbusSettings& settings, int unit);

// The unit id first: a request for a unit that is not served gets 0x0B
// whatever its PDU holds. Then PlanModbusRequest.
ModbusPlan PlanModbusRequest(const ModbusSettings& settings, int unit, const std::uint8_t* pdu,
                             std::size_t length);

}  // namespace vhost
