// Request frames and reply decoding.
#include <cstring>

#include "channel_fixture.h"
#include "transaction/transaction.h"

namespace testhost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the channel by hand, with no open or attach, so that BuildRequestFrame and DecodeReply
// can be called directly on queues and buffers that the test fills itself.
class Frames : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        chan = Arena::instance().make<ChannelArea>();
        // UnitCount below must match the rows allocated here. The decoding tests use rows 1 and 2
        // as the units that their requests name.
        rows = static_cast<UnitEntry*>(Arena::instance().alloc(4 * sizeof(UnitEntry)));
        chan->Units.set(rows);
        chan->UnitCount = 4;
    }
    RequestBlock* Request(std::int8_t command, std::int32_t type, std::int32_t address,
                          std::int16_t count, std::uint16_t value, std::uint8_t qualifier = 0) {
        return NewDataRequest(command, type, address, count, value, qualifier);
    }
    ChannelArea* chan = nullptr;
    UnitEntry* rows = nullptr;
};

// One request and the exact bytes its frame must have. An empty frame still counts as built: the
// request has to move to the ReplyQueue like the others.
struct FrameCase {
    const char* name;
    std::int8_t command;
    std::int32_t type, address;
    std::int16_t count;
    std::uint16_t value;
    std::uint8_t qualifier;
    Bytes frame;
};

TEST_F(Frames, RequestFrames) {
    // The bytes run type, qualifier, address, count after two header characters, and a write adds
    // its value high byte first (0x1234 gives 0x12, 0x34). Address and count keep only their low
    // byte, so 300 becomes 44 and 256 becomes 0. Reads of DO and AO carry the digit '0' (0x30) in
    // the header, writes the letter 'O' (0x4F). A type outside 1 to 5 loses the header on a read
    // and yields no bytes on a write.
    const std::vector<FrameCase> cases = {
        {"probe 3", CmdInitUnit, 4, 9, 3, 0, 7, {0x44, 0x49, 1, 0, 0, 0x10}},
        {"probe 17", CmdProbeUnit, 2, 1, 1, 0, 1, {0x44, 0x49, 1, 0, 0, 0x10}},
        {"read DI", CmdRead, 1, 5, 1, 0, 0, {'D', 'I', 1, 0, 5, 1}},
        {"read DO", CmdRead, 2, 3, 1, 0, 0, {0x44, 0x30, 2, 0, 3, 1}},
        {"read AI", CmdRead, 3, 2, 3, 0, 9, {'A', 'I', 3, 9, 2, 3}},
        {"read AO", CmdRead, 4, 0, 2, 0, 0, {0x41, 0x30, 4, 0, 0, 2}},
        {"read CN", CmdRead, 5, 0, 1, 0, 0, {'C', 'N', 5, 0, 0, 1}},
        {"read type 0", CmdRead, 0, 1, 1, 0, 0, {0, 0, 1, 1}},
        {"read type 6", CmdRead, 6, 1, 1, 0, 0, {6, 0, 1, 1}},
        {"read wraps", CmdRead, 3, 300, 256, 0, 0, {'A', 'I', 3, 0, 44, 0}},
        {"write DI", CmdWrite, 1, 3, 1, 1, 0, {'D', 'I', ' ', 'E', 'R', 'R', 'O', 'R'}},
        {"write DO", CmdWrite, 2, 3, 1, 0x0001, 0, {0x44, 0x4F, 2, 0, 3, 1, 0, 1}},
        {"write AI", CmdWrite, 3, 0, 1, 0x1234, 0, {'A', 'I', 3, 0, 0, 1, 0x12, 0x34}},
        {"write AO", CmdWrite, 4, 1, 4, 0x0800, 0, {0x41, 0x4F, 4, 0, 1, 4, 0x08, 0x00}},
        {"write CN", CmdWrite, 5, 0, 1, 0x1388, 0, {'C', 'N', 5, 0, 0, 1, 0x13, 0x88}},
        {"write type 0", CmdWrite, 0, 1, 1, 5, 0, {}},
        {"write type 6", CmdWrite, 6, 1, 1, 5, 0, {}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBlock* r = Request(c.command, c.type, c.address, c.count, c.value, c.qualifier);
        QueuePut(&chan->SendQueue, r);
        EXPECT_TRUE(BuildRequestFrame(*chan));
        EXPECT_EQ(Bytes(chan->TxBuffer, chan->TxBuffer + chan->TxLength), c.frame);
        // Taking the request out again also empties the queue, since all cases share one channel
        // and the next one must find its own request there.
        EXPECT_EQ(QueueGet(&chan->ReplyQueue), r);
        EXPECT_EQ(QueueCount(&chan->SendQueue), 0);
        // Both commands ask for the same 16 one-bit inputs whatever the request held before. The
        // fields are rewritten in the request itself because decoding later takes the size of the
        // copy from them.
        if (c.command == CmdInitUnit || c.command == CmdProbeUnit) {
            EXPECT_EQ(V(r->DataType), 1);
            EXPECT_EQ(V(r->Address), 0);
            EXPECT_EQ(V(r->Count), 16);
            EXPECT_EQ(V(r->Qualifier), 0);
            EXPECT_EQ(V(r->ElementBits), 1);
        }
    }
}

TEST_F(Frames, UnframedCommandsAreCompletedWithError15) {
    for (std::int8_t command : {std::int8_t{CmdReadAlt}, std::int8_t{CmdWriteAlt}, std::int8_t{9}}) {
        completions.clear();
        // A length set beforehand shows that a command without a frame leaves the transmit state
        // alone.
        chan->TxLength = 6;
        RequestBlock* r = Request(command, 2, 0, 1, 0);
        QueuePut(&chan->SendQueue, r);
        EXPECT_FALSE(BuildRequestFrame(*chan));
        EXPECT_EQ(V(r->DriverError), ErrNotHandled);
        EXPECT_EQ(completions, std::vector<RequestBlock*>{r});
        EXPECT_EQ(V(chan->TxLength), 6);
        EXPECT_EQ(QueueCount(&chan->ReplyQueue), 0);
    }
    // With nothing left to send, the call itself must put the channel back to idle. Starting from
    // StateRunning makes that change visible.
    chan->State = StateRunning;
    EXPECT_FALSE(BuildRequestFrame(*chan));
    EXPECT_EQ(V(chan->State), StateIdle);
}

struct DecodeCase {
    const char* name;
    std::int8_t command;
    std::int16_t count, bits;
    Bytes reply;
    Bytes data;  // first bytes of the data buffer afterwards (buffer starts as 0xEE)
};

// The copy takes whole byte pairs, swapped, up to count x bits / 8 bytes and never beyond the
// reply. Three 8-bit elements are 3 bytes, so one pair is copied; eight 1-bit elements are 1 byte,
// so none is. Four words ask for 8 bytes, but a 2-byte reply ends the copy after one pair.
TEST_F(Frames, Decoding) {
    const std::vector<DecodeCase> cases = {
        {"one word", CmdRead, 1, 16, {0x12, 0x34}, {0x34, 0x12, 0xEE}},
        {"three words", CmdRead, 3, 16, {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5, 0xEE}},
        {"probe", CmdInitUnit, 16, 1, {0xAB, 0xCD}, {0xCD, 0xAB, 0xEE}},
        {"one byte", CmdRead, 8, 1, {1, 2}, {0xEE, 0xEE}},
        {"odd count", CmdRead, 3, 8, {1, 2, 3, 4}, {2, 1, 0xEE}},
        {"zero", CmdRead, 0, 16, {1, 2}, {0xEE, 0xEE}},
        {"negative", CmdRead, -2, 16, {1, 2}, {0xEE, 0xEE}},
        {"longer than the reply", CmdRead, 4, 16, {1, 2}, {2, 1, 0xEE}},
        {"write", CmdWrite, 1, 16, {'o', 'k'}, {0xEE, 0xEE}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        RequestBlock* r = Request(c.command, 3, 0, c.count, 0);
        // The Request helper takes no element width, so it is set here before decoding reads it.
        r->ElementBits = c.bits;
        r->Unit = 1;
        // A nonzero count, so that the reset to 0 can be seen. It is expected in every case, also
        // where no data is copied.
        rows[1].TimeoutCount = 3;
        std::memset(r->Params.get(), 0xEE, 256);
        std::memcpy(chan->RxBuffer, c.reply.data(), c.reply.size());
        chan->RxLength = static_cast<std::uint16_t>(c.reply.size());
        QueuePut(&chan->ReplyQueue, r);
        DecodeReply(*chan);
        auto* data = static_cast<std::uint8_t*>(r->Params.get());
        // The 0xEE at the end of each expected list is the fill from above and proves where the
        // copy stopped.
        EXPECT_EQ(Bytes(data, data + c.data.size()), c.data);
        EXPECT_EQ(V(rows[1].TimeoutCount), 0);
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_EQ(V(r->DriverError), 0u);
    }
}

// A reply of 0x11 bytes asks for more than the buffer may take. Byte 255 must still be filled,
// while a copy that ran on into the counter would replace the 2 stored there.
TEST_F(Frames, DecodingStopsAtTheRetryCounter) {
    RequestBlock* r = Request(CmdRead, 3, 0, 250, 0);
    SetRetryCounter(r, 2);
    std::memset(chan->RxBuffer, 0x11, FrameBufferSize);
    chan->RxLength = FrameBufferSize;
    QueuePut(&chan->ReplyQueue, r);
    DecodeReply(*chan);
    EXPECT_EQ(GetRetryCounter(r), 2);
    EXPECT_EQ(static_cast<std::uint8_t*>(r->Params.get())[255], 0x11);
}

// The unit did answer, so its timeout count is cleared even though the request ends with an error
// and is counted as rejected.
TEST_F(Frames, AReplyForAnUnknownCommandIsRejected) {
    RequestBlock* r = Request(CmdReadAlt, 3, 0, 1, 0);
    r->Unit = 2;
    rows[2].TimeoutCount = 9;
    QueuePut(&chan->ReplyQueue, r);
    DecodeReply(*chan);
    EXPECT_EQ(V(r->DriverError), ErrNotHandled);
    EXPECT_EQ(V(chan->Stats.Counters[CounterRejected]), 1);
    EXPECT_EQ(V(rows[2].TimeoutCount), 0);
    completions.clear();
    DecodeReply(*chan);  // empty queue: nothing
    EXPECT_TRUE(completions.empty());
}

TEST(FrameHelpers, PutWordBigEndianAndSwap) {
    std::uint8_t buf[4] = {};
    // The returned pointer is the position after the word, which lets a caller append the next
    // field.
    EXPECT_EQ(PutWordBigEndian(buf, 0xBEEF), buf + 2);
    EXPECT_EQ(buf[0], 0xBE);
    EXPECT_EQ(buf[1], 0xEF);
    std::uint8_t out[4] = {9, 9, 9, 9};
    // A length of 1 holds no whole pair, so nothing is written and the 9 stays. Were the length
    // counted in pairs, out[0] would become 0xEF.
    SwapBytePairs(buf, out, 1);
    EXPECT_EQ(out[0], 9);
}

}  // namespace
}  // namespace testhost
