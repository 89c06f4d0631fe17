/*
 * Describes the served Modbus map to the operator, as aligned text and as JSON, both built from
 * one table of rows. The settings supply only the address, port and unit ids; the rows are fixed
 * text, not derived from the planner.
 */
#include "modbus/map.h"

#include <cstdio>

namespace vhost {

std::string UnitsServed(const ModbusSettings& s) {
    std::string text = "unit " + std::to_string(s.unitId);
    // The configured id is already in the text, so a setting of 255 gives "unit 255, 0" without a
    // repeat. The conditions mirror ServesUnit in plan.cpp; change both together.
    if (!s.strictUnitId && s.unitId != 0xFF) text += ", 255";
    if (!s.strictUnitId && s.unitId != 0) text += ", 0";
    return text;
}

void PrintModbusMap(Output& out, const ModbusSettings& s) {
    // PlanModbusRequest enforces these ranges on its own, so a change to the map there needs the
    // same edit here.
    static const struct {
        const char* table;
        const char* functions;
        const char* addresses;
        const char* points;
        const char* requests;
    } rows[] = {
        {"discrete inputs", "2", "0-15", "DI0-DI15", "one DI read"},
        {"coils", "1, 5, 15", "0-15", "DO0-DO15", "DO read; one DO write per coil written"},
        {"input registers", "4", "0-15", "AI0-AI15, counts 0-4095",
         "one AI read of the span asked for"},
        {"holding registers", "3, 6, 16", "0-1, 16",
         "AO0-AO1 (0-4095), CN0 (write loads, read reads)", "AO/CN read or write per register"},
    };
    nlohmann::json table = nlohmann::json::array();
    std::string text = "modbus map (serve on " + s.address + ":" + std::to_string(s.port) +
                       ", " + UnitsServed(s) + ")\n";
    for (const auto& r : rows) {
        table.push_back({{"table", r.table},
                         {"functions", r.functions},
                         {"addresses", r.addresses},
                         {"points", r.points},
                         {"requests", r.requests}});
        // The longest row takes 131 characters; snprintf would cut one above 199 and lose its
        // newline.
        char line[200];
        std::snprintf(line, sizeof line, "  %-18s fc %-9s %-8s %-48s %s\n", r.table, r.functions,
                      r.addresses, r.points, r.requests);
        text += line;
    }
    text += "  exceptions: 0x01 function, 0x02 address or count outside the map, 0x03 value, "
            "0x04 driver error, 0x0B given up, not answered in time or another unit id";
    out.note("modbus-map", text,
             {{"map", table}, {"address", s.address}, {"port", s.port}, {"unitId", s.unitId}});
}

}  // namespace vhost
