// The points of the ACL-812PG, by data type, and the check that a request
// names only points the card has.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vhost {

struct PointRange {
    long first = 0;
    long last = 0;
};

// 16 digital inputs, 16 digital outputs, 16 analog input channels, two D/A
// channels, one counter. A type the card does not have: 0 .. -1.
PointRange CardPoints(int type);

// The point name of an address of a type (FormatAddress).
using PointNamer = std::function<std::string(int type, long address)>;

// Null when `count` points from `address` on are all points of the card;
// otherwise the reason, with the names the module gives, for instance
// "AI16 is not a point of this card: AI0 .. AI15".
std::optional<std::string> PointsOffCard(int type, long address, long count,
                                         const PointNamer& name);

}  // namespace vhost
