/*
 * Turns the bytes of one Modbus request into an ordered list of module steps, or into a refusal
 * with an exception code and a reason. The unit id is judged first, then the PDU by function code;
 * the helpers above the planner hold the register layout and the refusal texts. Nothing here keeps
 * state between calls, so the server can plan a request to run it, or plan one that expired in the
 * queue just to log it. The server runs the steps in list order and starts no further one after a
 * failure.
 */
#include "modbus/plan.h"

#include <modbus.h>

#include "vortan/driver.h"

namespace vhost {

using namespace vortan;

namespace {

// These limits bound the addresses a step can carry, and the server's stepDone indexes the
// libmodbus tables with them. The tables are sized in server.cpp, so raising a limit here alone
// would let it write past their end.
constexpr int DigitalPoints = 16;
constexpr int AnalogInputs = 16;
constexpr int CounterRegister = 16;  // holding register of CN0
constexpr int AnalogOutputTop = 4095;

// Reads a big-endian word. The bytes are promoted to int, so FF 00 gives 65280 and not a negative
// number.
int Word(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// Holding registers 0 and 1 are AO0 and AO1, 16 is CN0; 2 to 15 are holes.
bool HoldingSpan(int address, int count) {
    // Callers have already checked that count is at least 1. Address 1 with count 1 ends at 2 and
    // fits; address 1 with count 2 ends at 3 and does not. A span from 0 to 16 is refused as well,
    // because it would cross the hole.
    int end = address + count;
    return (address >= 0 && end <= 2) || (address == CounterRegister && count == 1);
}

ModbusStep HoldingStep(std::int8_t command, int reg, std::uint16_t value) {
    ModbusStep s;
    s.command = command;
    s.type = reg == CounterRegister ? TypeCN : TypeAO;
    s.address = reg == CounterRegister ? 0 : reg;
    s.value = value;
    // CN0 has module address 0 but Modbus register 16; keeping both lets a read's result land in
    // the register the client asked for.
    s.modbusAddress = reg;
    return s;
}

ModbusPlan Refuse(ModbusPlan p, int exception, std::string reason) {
    // The plan comes in with its function, address and count, which stay in the refusal so that it
    // still tells what was asked. Clearing the steps matters for function 16, which may have
    // queued some before it meets a bad value.
    p.exception = exception;
    p.reason = std::move(reason);
    p.steps.clear();
    return p;
}

std::string Span(int address, int count) {
    return "address " + std::to_string(address) + " count " + std::to_string(count) +
           " leaves the map";
}

std::string CountRange(int count, int most) {
    return "count " + std::to_string(count) + " is not from 1 to " + std::to_string(most);
}

std::string RegisterValue(int reg, int value) {
    return "value " + std::to_string(value) + " of register " + std::to_string(reg) +
           " is above " + std::to_string(AnalogOutputTop);
}

std::string Length(std::size_t length) {
    return "a PDU of " + std::to_string(length) + " bytes does not fit the function";
}

}  // namespace

const char* ModbusExceptionName(int code) {
    switch (code) {
        case MbOk: return "ok";
        case MbIllegalFunction: return "illegal function";
        case MbIllegalAddress: return "illegal data address";
        case MbIllegalValue: return "illegal data value";
        case MbDeviceFailure: return "server device failure";
        case MbTargetFailed: return "gateway target device failed to respond";
        default: return "exception";
    }
}

const char* ModbusFunctionName(int function) {
    switch (function) {
        case 1: return "read coils";
        case 2: return "read discrete inputs";
        case 3: return "read holding registers";
        case 4: return "read input registers";
        case 5: return "write single coil";
        case 6: return "write single register";
        case 15: return "write multiple coils";
        case 16: return "write multiple registers";
        default: return "unsupported function";
    }
}

// Each function checks what it is given in the same order: the function
// code, then the quantity (and the byte count) or the value a client may
// send at all (0x03), then the address span against the map (0x02), then
// what only a register's own range refuses (an AO above 4095: 0x03); the
// card comes last. A request with two faults therefore gets the earlier
// check's code, as every Modbus server answers it.
ModbusPlan PlanModbusRequest(const std::uint8_t* pdu, std::size_t length) {
    ModbusPlan p;
    if (length < 1) return Refuse(p, MbIllegalFunction, "an empty PDU");
    p.function = pdu[0];
    // Each served function starts with a code, an address and a second word, so these are decoded
    // before the length is judged. In a shorter PDU both stay 0.
    if (length >= 5) {
        p.address = Word(pdu + 1);
        p.count = Word(pdu + 3);
    }
    switch (p.function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            if (length != 5) return Refuse(p, MbIllegalValue, Length(length));
            // These are the protocol's limits, far above the map's size. Reading 20 coils is
            // therefore a valid quantity and fails later, as an address error.
            int most = p.function <= 2 ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
            if (p.count < 1 || p.count > most) {
                return Refuse(p, MbIllegalValue, CountRange(p.count, most));
            }
            if (p.function == 3) {
                if (!HoldingSpan(p.address, p.count)) {
                    return Refuse(p, MbIllegalAddress, Span(p.address, p.count));
                }
                // Each register gets its own module read: address 0 with count 2 becomes a read of
                // AO0, then one of AO1.
                for (int r = p.address; r < p.address + p.count; ++r) {
                    p.steps.push_back(HoldingStep(CmdRead, r, 0));
                }
                return p;
            }
            int points = p.function == 4 ? AnalogInputs : DigitalPoints;
            // Both terms come from 16-bit words, so the int sum cannot overflow. Address 10 with
            // count 6 reaches 16 and fits; count 7 does not.
            if (p.address + p.count > points) {
                return Refuse(p, MbIllegalAddress, Span(p.address, p.count));
            }
            ModbusStep s;
            s.command = CmdRead;
            if (p.function == 4) {
                // One read of the whole span.
                s.type = TypeAI;
                s.address = p.address;
                s.count = p.count;
            } else {
                // The 16 points come as one word; the reply takes the span.
                s.type = p.function == 1 ? TypeDO : TypeDI;
            }
            p.steps.push_back(s);
            return p;
        }
        case 5:
        case 6: {
            if (length != 5) return Refuse(p, MbIllegalValue, Length(length));
            int value = p.count;  // the second word is the value
            // Without this the plan would report the value as a quantity: switching a coil on
            // would read as count 65280.
            p.count = 1;
            if (p.function == 5) {
                if (value != 0xFF00 && value != 0) {
                    return Refuse(p, MbIllegalValue,
                                  "coil value " + std::to_string(value) + " is not 0xFF00 or 0");
                }
                if (p.address >= DigitalPoints) {
                    return Refuse(p, MbIllegalAddress, Span(p.address, 1));
                }
                ModbusStep s;
                s.command = CmdWrite;
                s.type = TypeDO;
                s.address = p.address;
                s.value = value != 0 ? 1 : 0;
                s.modbusAddress = p.address;
                p.steps.push_back(s);
                return p;
            }
            // Any 16-bit value may be sent; the map decides where it fits.
            if (!HoldingSpan(p.address, 1)) return Refuse(p, MbIllegalAddress, Span(p.address, 1));
            // The counter takes the full 16 bits: 5000 is accepted for register 16 but refused for
            // register 0. Register 5 never gets this far, since its address was refused above.
            if (p.address != CounterRegister && value > AnalogOutputTop) {
                return Refuse(p, MbIllegalValue, RegisterValue(p.address, value));
            }
            p.steps.push_back(HoldingStep(CmdWrite, p.address, static_cast<std::uint16_t>(value)));
            return p;
        }
        case 15:
        case 16: {
            // The byte count sits at pdu[5], so a PDU of five bytes or fewer has to be refused
            // before it is read.
            if (length < 6) return Refuse(p, MbIllegalValue, Length(length));
            int bytes = pdu[5];
            bool coils = p.function == 15;
            int most = coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
            // Coils are packed eight to a byte and rounded up, so 10 coils need (10 + 7) / 8 = 2
            // bytes; two registers need 4.
            int expected = coils ? (p.count + 7) / 8 : 2 * p.count;
            if (p.count < 1 || p.count > most) {
                return Refuse(p, MbIllegalValue, CountRange(p.count, most));
            }
            // Both comparisons are needed: the first ties the byte count to the quantity, the
            // second ties it to the bytes really present. Together they keep the loops below
            // inside the PDU.
            if (bytes != expected || length != static_cast<std::size_t>(6 + bytes)) {
                return Refuse(p, MbIllegalValue,
                              "byte count " + std::to_string(bytes) + " and a PDU of " +
                                  std::to_string(length) + " bytes do not match count " +
                                  std::to_string(p.count));
            }
            if (coils) {
                if (p.address + p.count > DigitalPoints) {
                    return Refuse(p, MbIllegalAddress, Span(p.address, p.count));
                }
                // One write per coil, in ascending order. If one fails, the server starts no
                // further step, and the coils already written keep their new state.
                for (int i = 0; i < p.count; ++i) {
                    ModbusStep s;
                    s.command = CmdWrite;
                    s.type = TypeDO;
                    s.address = p.address + i;
                    // The lowest bit of each byte is the first coil: with i = 9 this takes bit 1
                    // of pdu[7].
                    s.value = static_cast<std::uint16_t>(pdu[6 + i / 8] >> (i % 8) & 1);
                    s.modbusAddress = p.address + i;
                    p.steps.push_back(s);
                }
                return p;
            }
            if (!HoldingSpan(p.address, p.count)) {
                return Refuse(p, MbIllegalAddress, Span(p.address, p.count));
            }
            // Every value is checked before the first is written.
            for (int i = 0; i < p.count; ++i) {
                int reg = p.address + i;
                int value = Word(pdu + 6 + 2 * i);
                if (reg != CounterRegister && value > AnalogOutputTop) {
                    return Refuse(p, MbIllegalValue, RegisterValue(reg, value));
                }
                // Steps are queued while later values are still unchecked. With values 100 and
                // 5000 the step for AO0 is already in the list when register 1 fails, and Refuse
                // drops it, so neither is written.
                p.steps.push_back(HoldingStep(CmdWrite, reg, static_cast<std::uint16_t>(value)));
            }
            return p;
        }
        default:
            return Refuse(p, MbIllegalFunction,
                          "function code " + std::to_string(p.function) + " is not served");
    }
}

bool ServesUnit(const ModbusSettings& settings, int unit) {
    // The configured id is accepted even in strict mode. UnitsServed prints this same rule for the
    // operator.
    if (unit == settings.unitId) return true;
    return !settings.strictUnitId && (unit == 0xFF || unit == 0);
}

ModbusPlan PlanModbusRequest(const ModbusSettings& settings, int unit, const std::uint8_t* pdu,
                             std::size_t length) {
    if (ServesUnit(settings, unit)) return PlanModbusRequest(pdu, length);
    ModbusPlan p;
    // The planner is skipped for a foreign unit, so the fields that describe the request are
    // filled in here, as far as its length allows.
    if (length >= 1) p.function = pdu[0];
    if (length >= 5) {
        p.address = Word(pdu + 1);
        p.count = Word(pdu + 3);
    }
    return Refuse(p, MbTargetFailed, "unit id " + std::to_string(unit) + " is not served");
}

}  // namespace vhost
