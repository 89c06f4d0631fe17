/*
 * Finds where a Modbus TCP request ends in the bytes received so far, and frames an exception
 * answer.
 */
#include "modbus/mbap.h"

namespace vhost {

MbapHead ReadMbapHead(const std::uint8_t* bytes, std::size_t size) {
    MbapHead head;
    if (size < MbapBytes) return head;
    head.protocol = MbapWord(bytes + 2);
    head.length = MbapWord(bytes + 4);
    if (head.protocol != 0 || head.length < 2 || MbapBytes - 1 + head.length > MaxAduBytes) {
        head.kind = MbapHead::NotModbus;
        return head;
    }
    // The length field counts from the unit id on, after the first 6 bytes: length 6 makes a frame
    // of 12.
    std::size_t whole = static_cast<std::size_t>(MbapBytes - 1 + head.length);
    if (size < whole) return head;
    head.kind = MbapHead::Whole;
    head.frameBytes = whole;
    return head;
}

std::array<std::uint8_t, MbapBytes + 2> MbapExceptionFrame(const std::vector<std::uint8_t>& adu,
                                                           int exception) {
    // Length 3 covers unit id, function code and exception; the code goes back unchanged, its high
    // bit already set.
    return {adu[0], adu[1], 0, 0, 0, 3, adu[MbapBytes - 1], adu[MbapBytes],
            static_cast<std::uint8_t>(exception)};
}

}  // namespace vhost
