/*
 * Maps a data type to its range of addresses and checks a requested run of points against it,
 * wording a refusal with names from the caller's function.
 */
#include "runtime/card_points.h"

#include "vortan/driver.h"

namespace vhost {

using namespace vortan;

PointRange CardPoints(int type) {
    switch (type) {
        case TypeDI:
        case TypeDO:
        case TypeAI: return {0, 15};
        case TypeAO: return {0, 1};
        case TypeCN: return {0, 0};
        default: return {0, -1};
    }
}

std::optional<std::string> PointsOffCard(int type, long address, long count,
                                         const PointNamer& name) {
    PointRange r = CardPoints(type);
    if (address >= r.first && address + count - 1 <= r.last) return std::nullopt;
    std::string range = r.first == r.last ? name(type, r.first)
                                          : name(type, r.first) + " .. " + name(type, r.last);
    // AI from 14 with count 3 ends at 16: the start is valid, so the message names the run, not a
    // single point.
    if (address < r.first || address > r.last || count <= 1) {
        return name(type, address) + " is not a point of this card: " + range;
    }
    return name(type, address) + " .. " + name(type, address + count - 1) +
           " run past the last point of this card: " + range;
}

}  // namespace vhost
