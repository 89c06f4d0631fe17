// The Modbus map: which table and address reach which point of the card, as
// `info` and `serve` print it. The planning itself is modbus/plan.h.
#pragma once

#include <string>

#include "runtime/output.h"
#include "runtime/settings.h"

namespace vhost {

// "unit 1, 255, 0": the unit ids the server answers.
std::string UnitsServed(const ModbusSettings& settings);

void PrintModbusMap(Output& out, const ModbusSettings& settings);

}  // namespace vhost
