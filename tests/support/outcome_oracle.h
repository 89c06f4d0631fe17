// What each request's outcome should be, judged from its own card access.
//
// A host that drives the module tells the oracle about every call it makes
// (Driver or a timer callback), every port access the card sees and every
// completion. The oracle works out, for every frame the module performs,
// whether that frame's own card access succeeded (from the port traffic and
// the simulation switches), and checks:
//
// 1. A request whose own frame's card access succeeded and whose reply is
//    there when the host sends Receive is completed at that Receive, with
//    driver error 0 (25 for a digital input write), whatever happened to
//    other requests before it.
// 2. A request is completed with driver error 0 only if its own last frame's
//    card access succeeded.
// 3. A given-up request's code is 23 exactly when its own unit's timeout
//    count before the give-up was above 3, else 21.
// 4. The card's outputs (the last value written to each output register)
//    change only while a request that writes them is performed (an output
//    write, a unit's initialisation, an output read with that output's
//    simulation on); a frame whose card access failed changes none; a
//    digital output write changes its own output and no other, whatever the
//    simulation switches did before; an analog output write gives its D/A
//    the value it asks for.
// 5. A digital or analog output read performed with the card (SimulateVortan
//    off) and completed with driver error 0 answers what the card's outputs
//    hold (D/A channels 0 and 1; the other channels are images alone).
// 6. Every conversion (a write to the software trigger) runs with the
//    amplifier holding the configured gain of the channel the multiplexer
//    selects, both known from the port traffic alone.
// 7. A read or write whose count the frame's count byte cannot carry (below
//    0 or above 255), or an analog output write of a value above 4095 to
//    D/A channel 0 or 1, is never completed with driver error 0.
// 8. A read whose bytes (Count x ElementBits / 8) its reply or the data
//    buffer cannot carry whole is never completed with driver error 0: more
//    than 256 bytes, more than the one word of a DI, DO or CN reply, more
//    than 250 elements or more bytes than the element words of an AI or AO
//    reply, or more bytes than the reply its frame left.
// 9. A read or write of the card's data types completed with driver error 0
//    was carried out as asked: elements of 1 bit or more; a read asks for its
//    reply's whole words (the one word of the 16 digital points or of the
//    counter, one 16-bit word per analog channel) from points the card has;
//    a write carries one element to an output point the card has. A read
//    completed with driver error 0 answers what its own frame found (the
//    inputs and the counter as the frame's port reads found them, the
//    outputs as check 5 says).
// 10. A request refused before any frame of it was performed wrote nothing
//    to the card on its way.
// 11. A write is performed with a good card access at most once: once the
//    card took it, no retry, Abort or close makes the card take it again.
// 12. An analog output read of channels 2 to 15 (images alone) completed
//    with driver error 0 answers the value of the last write performed on
//    that channel, or 0 after an InitUnit whose reset the card took.
//
// The host's own checks cover the rest: command 18's status against the
// board it claimed, and a channel opened again on a closed one's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vortan/driver.h"

namespace outcome {

// Why a read or write (Command 4 or 5) of the card's data types cannot be
// carried out as asked (check 9), or an empty text when it can.
std::string Unserved(const vortan::RequestBlock& request);

class Oracle {
public:
    using Fail = std::function<void(const std::string&)>;
    explicit Oracle(Fail fail) : fail_(std::move(fail)) {}

    // A freshly loaded module: the card's outputs are taken as 0, like the
    // module's images.
    void Reset();

    // A port access, with the port's offset from the board base.
    void PortIn(std::int32_t offset, std::uint8_t value);
    void PortOut(std::int32_t offset, std::uint8_t value);

    enum class Call { Receive, Timer, Other };
    // Before every call into the module. `open` is the open channel's memory
    // (null when none); for Call::Receive, `receiveHere` says whether the
    // Receive names that channel.
    void BeginCall(const vortan::ChannelArea* open, Call kind, bool receiveHere = false);
    // Inside the completion callback of a data request (commands 3, 4, 5,
    // 17, 20, 21), with its DriverError set.
    void Completed(const vortan::RequestBlock* request);
    // The host took a request back (Cancel, Abort, close): it has no
    // outcome to judge any more.
    void Forget(const vortan::RequestBlock* request) {
        frames_.erase(request);
        writeLoads_.erase(request);
    }
    // After every call into the module.
    void EndCall(const vortan::ChannelArea* open);

    long framesJudged() const { return framesJudged_; }
    long framesFailed() const { return framesFailed_; }

private:
    struct Access {
        bool out;
        std::int32_t offset;
        std::uint8_t value;
    };
    struct Judged {
        bool succeeded = false;
        bool reply = false;                // the frame answers with a reply
        std::uint32_t expectedError = 0;  // when its reply is decoded
        // For an output read performed with the card: the words it must
        // answer, by element (-1 where the card does not tell).
        std::vector<std::int32_t> words;
        std::int32_t replyBytes = 0;  // RxLength after the frame
    };

    Judged Judge(const vortan::RequestBlock& request) const;
    void CheckOutputs(const vortan::RequestBlock* request, const Judged& j,
                      const std::int32_t (&before)[16]);
    void ExpectedWords(const vortan::RequestBlock& request, Judged& j) const;
    void CheckAnswer(const vortan::RequestBlock* request, const Judged& j);
    std::int32_t Da(int channel) const;

    Fail fail_;
    std::int32_t outputs_[16] = {};  // last value written per offset
    std::int32_t gains_[16] = {};    // the configured gains when the call began
    std::vector<Access> accesses_;   // of the call running, since its last completion
    // The request waiting for its reply when the call began, and its retry
    // counter: a frame was performed in the call when another request waits
    // at its end, or the same one with one retry less.
    const vortan::RequestBlock* headAtCall_ = nullptr;
    std::int16_t retriesAtCall_ = 0;
    bool simVortan_ = false, simDI_ = false, simDO_ = false, simAO_ = false;
    std::int32_t outputsAtCall_[16] = {};

    // Receive: the request whose reply must be decoded in this call.
    const vortan::RequestBlock* mustComplete_ = nullptr;
    std::uint32_t mustCompleteWith_ = 0;
    bool mustCompleteDone_ = false;
    // Timer: the request that may be given up in this call, and its code.
    const vortan::RequestBlock* mayGiveUp_ = nullptr;
    std::uint32_t giveUpCode_ = 0;

    std::map<const vortan::RequestBlock*, Judged> frames_;
    // Per write with the module: its frames performed with a good card access.
    std::map<const vortan::RequestBlock*, int> writeLoads_;
    // The images of analog output channels 2 to 15, as the frames left them.
    std::int32_t aoImages_[16] = {};
    long framesJudged_ = 0;
    long framesFailed_ = 0;
};

}  // namespace outcome
