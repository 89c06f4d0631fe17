// The Modbus server's pure parts, without sockets: where a request ends in
// what a client sent (MBAP header), the exception frame libmodbus cannot
// build, and the module requests a request is planned into.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/mbap.h"
#include "modbus/plan.h"
#include "vortan/driver.h"

namespace vhost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An MBAP header (transaction 0x1234, unit 1) with the given protocol and
// length, followed by `body` bytes of 0x03.
Bytes Frame(int protocol, int length, std::size_t body) {
    // Each cast keeps the low eight bits, so the 16-bit fields go out high byte first: protocol
    // 0x0102 becomes 0x01, 0x02. With the unit id the header is seven bytes.
    Bytes b = {0x12, 0x34, static_cast<std::uint8_t>(protocol >> 8),
               static_cast<std::uint8_t>(protocol), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length), 0x01};
    // The body's size is independent of the length field, so a case can announce more or less than
    // it sends. They agree when body is length - 1, since length also counts the unit id.
    b.insert(b.end(), body, 0x03);
    return b;
}

struct HeadCase {
    const char* name;
    Bytes bytes;
    MbapHead::Kind kind;
    // Compared for Whole alone; the 0 in the other rows is a filler.
    std::size_t frameBytes;
};

TEST(MbapFraming, HeadSaysWhereOneRequestEnds) {
    // A whole frame is 6 + length bytes, the six being those up to and including the length field:
    // length 6 gives 12, and length 254 gives 260. Bytes beyond that belong to the next request
    // and must not change the answer.
    const HeadCase cases[] = {
        {"nothing yet", {}, MbapHead::Incomplete, 0},
        {"six header bytes", Bytes{0x12, 0x34, 0, 0, 0, 6}, MbapHead::Incomplete, 0},
        {"header, PDU not all there", Frame(0, 6, 3), MbapHead::Incomplete, 0},
        {"exactly one request", Frame(0, 6, 5), MbapHead::Whole, 12},
        {"one request and the start of the next", Frame(0, 6, 8), MbapHead::Whole, 12},
        {"the longest request an ADU holds", Frame(0, 254, 253), MbapHead::Whole, 260},
        {"one byte more than an ADU holds", Frame(0, 255, 254), MbapHead::NotModbus, 0},
        {"another protocol", Frame(1, 6, 5), MbapHead::NotModbus, 0},
        {"length 1: no function code", Frame(0, 1, 0), MbapHead::NotModbus, 0},
        {"length 0", Frame(0, 0, 0), MbapHead::NotModbus, 0},
        // Refused as soon as the header is there, before the rest arrives.
        {"another protocol, PDU still missing", Frame(7, 6, 0), MbapHead::NotModbus, 0},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first case the vector is empty and data() may be null, so the size has to be
        // looked at before any byte.
        MbapHead head = ReadMbapHead(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(head.kind, c.kind);
        if (c.kind == MbapHead::Whole) {
            EXPECT_EQ(head.frameBytes, c.frameBytes);
        }
    }
}

TEST(MbapFraming, RefusedHeadReportsWhatItSaid) {
    Bytes b = Frame(0x0102, 0x0304, 0);
    MbapHead head = ReadMbapHead(b.data(), b.size());
    EXPECT_EQ(head.kind, MbapHead::NotModbus);
    EXPECT_EQ(head.protocol, 0x0102);
    EXPECT_EQ(head.length, 0x0304);
}

TEST(MbapFraming, ExceptionFrameKeepsTransactionUnitAndFunction) {
    // The function byte 0x81 already has the exception bit 0x80, and the reply carries it
    // unchanged. The length grows from 2 to 3: unit id, function and exception code.
    Bytes adu = {0xAB, 0xCD, 0, 0, 0, 2, 0x11, 0x81};
    auto frame = MbapExceptionFrame(adu, MbIllegalFunction);
    EXPECT_EQ(Bytes(frame.begin(), frame.end()),
              (Bytes{0xAB, 0xCD, 0, 0, 0, 3, 0x11, 0x81, 0x01}));
}

struct PlanCase {
    const char* name;
    Bytes pdu;
    int exception;
    std::size_t steps;
    int type;  // of the first step
    int count;  // of the first step
};

TEST(ModbusPlanning, RequestsBecomeModuleRequestsOrExceptions) {
    // Each PDU starts with the function code, then big-endian words: {4, 0, 15, 0, 2} asks for two
    // registers from 15, so 16 falls outside. In the coil write 0x05 is binary 101: coils 0 and 2
    // on, coil 1 off. The AO value 0x1000 is 4096, one too high.
    const PlanCase cases[] = {
        {"input registers 0-3: one AI read of four", {4, 0, 0, 0, 4}, MbOk, 1,
         vortan::TypeAI, 4},
        {"input registers 15-16 leave the map", {4, 0, 15, 0, 2}, MbIllegalAddress, 0, 0, 0},
        {"discrete inputs: one DI read", {2, 0, 0, 0, 16}, MbOk, 1, vortan::TypeDI, 1},
        {"holding register 16: the counter", {3, 0, 16, 0, 1}, MbOk, 1, vortan::TypeCN, 1},
        {"holding register 2 is a hole", {3, 0, 2, 0, 1}, MbIllegalAddress, 0, 0, 0},
        {"coils 0-2 written: one DO write per coil", {15, 0, 0, 0, 3, 1, 0x05}, MbOk, 3,
         vortan::TypeDO, 1},
        {"AO above 4095", {6, 0, 0, 0x10, 0x00}, MbIllegalValue, 0, 0, 0},
        {"count 0 before the address", {4, 0, 99, 0, 0}, MbIllegalValue, 0, 0, 0},
        {"function 0x2B is not served", {0x2B, 0x0E, 1, 0}, MbIllegalFunction, 0, 0, 0},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModbusPlan p = PlanModbusRequest(c.pdu.data(), c.pdu.size());
        EXPECT_EQ(p.exception, c.exception);
        // ASSERT, not EXPECT: steps[0] below may be read only when the number of steps is right.
        ASSERT_EQ(p.steps.size(), c.steps);
        if (c.steps > 0) {
            EXPECT_EQ(p.steps[0].type, c.type);
            EXPECT_EQ(p.steps[0].count, c.count);
        }
    }
}

TEST(ModbusPlanning, AnotherUnitIdIsNotServed) {
    ModbusSettings s;  // unit 1, and 255 and 0
    const Bytes pdu = {4, 0, 0, 0, 1};
    EXPECT_EQ(PlanModbusRequest(s, 1, pdu.data(), pdu.size()).exception, MbOk);
    EXPECT_EQ(PlanModbusRequest(s, 0xFF, pdu.data(), pdu.size()).exception, MbOk);
    EXPECT_EQ(PlanModbusRequest(s, 7, pdu.data(), pdu.size()).exception, MbTargetFailed);
    // Unit 0xFF was served above; the strict setting alone turns it into a refusal.
    s.strictUnitId = true;
    EXPECT_EQ(PlanModbusRequest(s, 0xFF, pdu.data(), pdu.size()).exception, MbTargetFailed);
}

}  // namespace
}  // namespace vhost
