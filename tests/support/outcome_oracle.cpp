#include "outcome_oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bravik/bravik_host.h"
#include "testing/test_access.h"

namespace outcome {

using namespace vortan;

namespace {

// Output registers by offset from the board base.
constexpr std::int32_t DoLow = 13, DoHigh = 14;
constexpr std::int32_t Da0Low = 4, Da0High = 5, Da1Low = 6, Da1High = 7;
constexpr std::int32_t GainRegister = 9, MuxRegister = 10, TriggerRegister = 12;
constexpr std::int32_t MaxCount = 255, MaxDaValue = 4095;
constexpr std::int32_t DataBufferBytes = 256, MaxReplyElements = 250;
constexpr std::int32_t OutputOffsets[] = {Da0Low, Da0High, Da1Low, Da1High, DoLow, DoHigh};

bool IsDigital(std::int32_t o) { return o == DoLow || o == DoHigh; }
bool IsDa0(std::int32_t o) { return o == Da0Low || o == Da0High; }
bool IsDa1(std::int32_t o) { return o == Da1Low || o == Da1High; }

const RequestBlock* ReplyHead(const ChannelArea* area) {
    if (area == nullptr) return nullptr;
    auto contents = bravik::QueueContents(&area->ReplyQueue);
    return contents.empty() ? nullptr : static_cast<const RequestBlock*>(contents.front());
}

std::uint16_t Value(const RequestBlock& r) {
    std::uint16_t v;
    std::memcpy(&v, r.Params.get(), 2);
    return v;
}

// Whether a read's reply and the data buffer carry every byte the read asks
// for (Count elements of ElementBits bits): a DI, DO or CN read is answered
// with one word, an AI or AO read with one word per element and at most 250
// elements; the data buffer holds 256 bytes in front of the retry counter.
bool CarriedWhole(const RequestBlock& r) {
    std::int32_t bytes = static_cast<std::int32_t>(r.Count) * r.ElementBits / 8;
    if (bytes > DataBufferBytes) return false;
    switch (r.DataType) {
        case TypeDI:
        case TypeDO:
        case TypeCN: return bytes <= 2;
        case TypeAI:
        case TypeAO: return r.Count <= MaxReplyElements && bytes <= 2 * r.Count;
        default: return true;  // no reply: never answered at all
    }
}

}  // namespace

// Why a read or write of the card's data types cannot have been carried
// out as asked, or an empty text when it can: a width of 0 or less, a point
// the card does not have, a read that is not its reply's whole words (one
// word of 16 digital points or of the counter, one 16-bit word per analog
// channel), a write of other than one element or of an input.
std::string Unserved(const RequestBlock& r) {
    std::int32_t type = r.DataType, address = r.Address, count = r.Count, bits = r.ElementBits;
    if (type < TypeDI || type > TypeCN) return "";
    if (bits <= 0) return "elements of " + std::to_string(bits) + " bits";
    bool digital = type == TypeDI || type == TypeDO;
    bool analog = type == TypeAI || type == TypeAO;
    if (r.Command == CmdWrite) {
        if (type == TypeDI || type == TypeAI) return "a write of inputs";
        if (count != 1) return "a write of " + std::to_string(count) + " elements";
        if (bits > 16 || (type != TypeDO && bits != 16)) {
            return "a write of a " + std::to_string(bits) + "-bit element";
        }
    } else {
        if (count <= 0) return "a read of " + std::to_string(count) + " elements";
        if (analog && bits != 16) return "analog elements of " + std::to_string(bits) + " bits";
        if (!analog && count * bits != 16) {
            return std::to_string(count) + " elements of " + std::to_string(bits) +
                   " bits, not the reply's one word";
        }
        // In 64 bits: an address near 2^31 plus the count stays exact.
        std::int64_t last = std::int64_t{address} + count - 1;
        if (analog && (address < 0 || last >= AnalogChannels)) {
            return "channels " + std::to_string(address) + " to " + std::to_string(last) +
                   ", which the card does not all have";
        }
    }
    if ((digital || type == TypeAO) && (address < 0 || address > 15)) {
        return "point " + std::to_string(address) + ", which the card does not have";
    }
    if (type == TypeAI && (address < 0 || address > 15)) {
        return "channel " + std::to_string(address) + ", which the card does not have";
    }
    if (type == TypeCN && address != 0) {
        return "counter " + std::to_string(address) + ", which the card does not have";
    }
    return "";
}

void Oracle::Reset() {
    std::fill(std::begin(outputs_), std::end(outputs_), 0);
    // Nothing is known of the amplifier and the multiplexer until written.
    outputs_[GainRegister] = outputs_[MuxRegister] = -1;
    accesses_.clear();
    frames_.clear();
    writeLoads_.clear();
    std::fill(std::begin(aoImages_), std::end(aoImages_), 0);
    headAtCall_ = nullptr;
    mustComplete_ = mayGiveUp_ = nullptr;
}

void Oracle::PortIn(std::int32_t offset, std::uint8_t value) {
    accesses_.push_back({false, offset, value});
}

void Oracle::PortOut(std::int32_t offset, std::uint8_t value) {
    accesses_.push_back({true, offset, value});
    if (offset == TriggerRegister) {
        // A conversion: the amplifier must hold the selected channel's gain.
        std::int32_t channel = outputs_[MuxRegister];
        std::int32_t gain = outputs_[GainRegister];
        if (channel < 0 || channel >= AnalogChannels) {
            fail_("a conversion was started with no channel selected");
        } else if (gain != gains_[channel]) {
            fail_("channel " + std::to_string(channel) + " was converted with the amplifier at " +
                  (gain < 0 ? std::string("an unknown gain") : "gain " + std::to_string(gain)) +
                  ", its configured gain is " + std::to_string(gains_[channel]));
        }
    }
    if (offset >= 0 && offset < 16) outputs_[offset] = value;
}

std::int32_t Oracle::Da(int channel) const {
    std::int32_t low = outputs_[channel == 0 ? Da0Low : Da1Low];
    std::int32_t high = outputs_[channel == 0 ? Da0High : Da1High];
    return low | (high << 8);
}

void Oracle::BeginCall(const ChannelArea* open, Call kind, bool receiveHere) {
    accesses_.clear();
    simVortan_ = Card.SimulateVortan != 0;
    simDI_ = Card.SimulateDigInputs != 0;
    simDO_ = Card.SimulateDigOutputs != 0;
    simAO_ = Card.SimulateAnaOutputs != 0;
    std::copy(std::begin(Card.Gain), std::end(Card.Gain), std::begin(gains_));
    std::copy(std::begin(outputs_), std::end(outputs_), std::begin(outputsAtCall_));
    mustComplete_ = nullptr;
    mustCompleteDone_ = false;
    mayGiveUp_ = nullptr;
    const RequestBlock* head = ReplyHead(open);
    headAtCall_ = head;
    if (head == nullptr) return;
    retriesAtCall_ = GetRetryCounter(head);
    auto it = frames_.find(head);
    if (kind == Call::Receive && receiveHere && it != frames_.end() && it->second.succeeded &&
        static_cast<std::int16_t>(open->RxLength) > 0) {
        mustComplete_ = head;
        mustCompleteWith_ = it->second.expectedError;
    }
    if (kind == Call::Timer && GetRetryCounter(head) <= 0) {
        mayGiveUp_ = head;
        giveUpCode_ = ErrTimeout;
        if (head->Unit >= 0 && head->Unit < open->UnitCount &&
            open->Units.get()[head->Unit].TimeoutCount > 3) {
            giveUpCode_ = ErrUnitTimeouts;
        }
    }
}

void Oracle::Completed(const RequestBlock* r) {
    std::uint32_t error = r->DriverError;
    auto it = frames_.find(r);
    if (r == mustComplete_) {
        mustCompleteDone_ = true;
        if (error != mustCompleteWith_) {
            fail_("a request whose own card access succeeded was completed at its Receive with "
                  "driver error " + std::to_string(error) + ", not " +
                  std::to_string(mustCompleteWith_));
        }
    }
    if (error == 0 && (r->Command == CmdRead || r->Command == CmdWrite) &&
        (r->Count < 0 || r->Count > MaxCount)) {
        fail_("a request with count " + std::to_string(r->Count) +
              ", which the frame cannot carry, was completed with driver error 0");
    }
    if (error == 0 && r->Command == CmdRead) {
        std::int32_t bytes = static_cast<std::int32_t>(r->Count) * r->ElementBits / 8;
        bool replyShort = it != frames_.end() && it->second.reply && bytes > it->second.replyBytes;
        if (!CarriedWhole(*r) || replyShort) {
            fail_("a read of " + std::to_string(r->Count) + " elements of " +
                  std::to_string(r->ElementBits) + " bits (type " + std::to_string(r->DataType) +
                  "), whose reply or data buffer cannot carry them whole, was completed with "
                  "driver error 0");
        }
    }
    if (error == 0 && (r->Command == CmdRead || r->Command == CmdWrite)) {
        std::string why = Unserved(*r);
        if (!why.empty()) {
            fail_("a " + std::string(r->Command == CmdRead ? "read" : "write") + " of type " +
                  std::to_string(r->DataType) + " was completed with driver error 0 for " + why);
        }
    }
    // A request refused before its frame (none of its frames was performed)
    // wrote nothing to the card on its way.
    if (error != 0 && it == frames_.end()) {
        for (const Access& a : accesses_) {
            if (a.out) {
                fail_("a request refused with driver error " + std::to_string(error) +
                      " wrote port offset " + std::to_string(a.offset) + " on its way");
                break;
            }
        }
    }
    if (error == 0 && it != frames_.end()) CheckAnswer(r, it->second);
    if (error == 0 && (it == frames_.end() || !it->second.succeeded)) {
        fail_("a request (command " + std::to_string(r->Command) + ", type " +
              std::to_string(r->DataType) + ") was completed with driver error 0 although " +
              (it == frames_.end() ? "no frame of it was performed"
                                   : "its own card access failed"));
    }
    if (error == ErrTimeout || error == ErrUnitTimeouts) {
        if (r != mayGiveUp_) {
            fail_("a request was given up (" + std::to_string(error) +
                  ") that was not the one waiting for its last reply");
        } else if (error != giveUpCode_) {
            fail_("a given-up request got driver error " + std::to_string(error) +
                  ", its own unit's count says " + std::to_string(giveUpCode_));
        }
    }
    frames_.erase(r);
    writeLoads_.erase(r);
    accesses_.clear();  // what follows in this call belongs to the next frame
}

void Oracle::EndCall(const ChannelArea* open) {
    if (mustComplete_ != nullptr && !mustCompleteDone_) {
        fail_("a request whose own card access succeeded and whose reply was there was not "
              "completed at the Receive");
    }
    const RequestBlock* performed = nullptr;
    Judged j;
    const RequestBlock* head = ReplyHead(open);
    if (head != nullptr && (head != headAtCall_ || GetRetryCounter(head) != retriesAtCall_)) {
        performed = head;
        {
            j = Judge(*performed);
            j.replyBytes = static_cast<std::int16_t>(open->RxLength);
            ExpectedWords(*performed, j);
            frames_[performed] = j;
            if (performed->Command == CmdWrite && j.succeeded && j.reply &&
                ++writeLoads_[performed] > 1) {
                fail_("a write (type " + std::to_string(performed->DataType) +
                      ") that the card already took was performed again: its output was "
                      "loaded twice");
            }
            // The images of the channels without a D/A follow the frames.
            if (performed->Command == CmdWrite && performed->DataType == TypeAO &&
                performed->Count > 0 && performed->Address >= 2 && performed->Address <= 15) {
                std::uint16_t value;
                std::memcpy(&value, performed->Params.get(), 2);
                aoImages_[performed->Address] = value;
            } else if (performed->Command == CmdInitUnit && j.succeeded) {
                std::fill(std::begin(aoImages_), std::end(aoImages_), 0);
            }
            ++framesJudged_;
            if (!j.succeeded) ++framesFailed_;
            if (j.succeeded && j.reply && static_cast<std::int16_t>(open->RxLength) <= 0) {
                fail_("a frame whose card access succeeded left no reply (command " +
                      std::to_string(performed->Command) + ", type " +
                      std::to_string(performed->DataType) + ", count " +
                      std::to_string(performed->Count) + ")");
            }
        }
    }
    CheckOutputs(performed, j, outputsAtCall_);
    accesses_.clear();
    mustComplete_ = mayGiveUp_ = nullptr;
}

Oracle::Judged Oracle::Judge(const RequestBlock& r) const {
    auto count = [this](bool out, std::int32_t offset) {
        return std::count_if(accesses_.begin(), accesses_.end(), [&](const Access& a) {
            return a.out == out && a.offset == offset;
        });
    };
    // The card was reached for these registers, or is simulated as a whole.
    auto wrote = [&](std::initializer_list<std::int32_t> offsets) {
        if (simVortan_) return true;
        for (std::int32_t o : offsets) {
            if (count(true, o) == 0) return false;
        }
        return true;
    };
    Judged j;
    j.succeeded = true;
    j.reply = true;
    // The frame carries the fields in one byte each.
    // A data type outside 1 to 5 gets a frame without one.
    bool known = r.DataType >= TypeDI && r.DataType <= TypeCN;
    std::int32_t type = known ? r.DataType : 0;
    auto address = static_cast<std::uint8_t>(r.Address);
    auto elements = std::min<int>(static_cast<std::uint8_t>(r.Count), 250);
    switch (r.Command) {
        case CmdInitUnit:
            // The unit's reset: the counter and every output were written.
            j.succeeded = wrote({3, DoLow, DoHigh, Da0Low, Da0High, Da1Low, Da1High});
            return j;
        case CmdProbeUnit:
            return j;  // the probe answers without the card
        case CmdRead:
            j.reply = known;
            if (type == TypeDI && !simDI_) {
                j.succeeded = simVortan_ || (count(false, 6) > 0 && count(false, 7) > 0);
            } else if (type == TypeCN && !simDO_ && !simAO_) {
                j.succeeded = simVortan_ || (count(true, 3) > 0 && count(false, 0) >= 2);
            } else if (type == TypeAI) {
                j.reply = elements > 0;
                if (simVortan_) break;
                // Every element on a channel of the card is a conversion: a
                // trigger, then the busy bit seen clear within 200 polls.
                int conversions = 0;
                for (int i = 0; i < elements; ++i) conversions += address + i < AnalogChannels;
                int done = 0, triggers = 0, polls = 0;
                bool waiting = false;
                for (const Access& a : accesses_) {
                    if (a.out && a.offset == 12) {
                        ++triggers;
                        waiting = true;
                        polls = 0;
                    } else if (!a.out && a.offset == 5 && waiting) {
                        ++polls;
                        if ((a.value & 0x10) == 0 && polls < ConversionPollLimit) {
                            ++done;
                            waiting = false;
                        }
                    }
                }
                j.succeeded = triggers == conversions && done == conversions;
            } else if (type == TypeAO) {
                j.reply = elements > 0;
            }
            return j;
        case CmdWrite:
            j.reply = known;
            if (type == TypeDI) {
                j.expectedError = ErrBadDataType;
            } else if (type == TypeDO) {
                j.succeeded = wrote({DoLow, DoHigh});
            } else if (type == TypeAO && elements > 0 && address <= 1) {
                // No D/A takes a value above 4095.
                j.succeeded = Value(r) <= MaxDaValue &&
                              (address == 0 ? wrote({Da0Low, Da0High}) : wrote({Da1Low, Da1High}));
            } else if (type == TypeCN) {
                j.succeeded = wrote({3}) && (simVortan_ || count(true, 0) >= 2);
            }
            return j;
        default:
            j.reply = false;
            return j;
    }
    return j;
}

void Oracle::CheckOutputs(const RequestBlock* r, const Judged& j,
                          const std::int32_t (&before)[16]) {
    bool changedDigital = false, changedDa0 = false, changedDa1 = false;
    for (std::int32_t o : OutputOffsets) {
        if (outputs_[o] == before[o]) continue;
        changedDigital |= IsDigital(o);
        changedDa0 |= IsDa0(o);
        changedDa1 |= IsDa1(o);
    }
    bool wroteDigital = false;
    for (const Access& a : accesses_) wroteDigital |= a.out && IsDigital(a.offset);

    std::int32_t type = r != nullptr ? r->DataType : 0;
    std::int8_t command = r != nullptr ? r->Command : 0;
    bool init = command == CmdInitUnit;
    bool digitalWriter = init || (command == CmdWrite && type == TypeDO) ||
                         (command == CmdRead && type == TypeDO && simDO_);
    bool analogWriter = init || (command == CmdWrite && type == TypeAO) ||
                        (command == CmdRead && type == TypeAO && simAO_);
    if (changedDigital && !digitalWriter) {
        fail_("the digital outputs changed during a call that performed no request writing them");
    }
    if ((changedDa0 || changedDa1) && !analogWriter) {
        fail_("a D/A output changed during a call that performed no request writing it");
    }
    if (command == CmdWrite && type == TypeAO && (changedDa0 || changedDa1)) {
        auto channel = static_cast<std::uint8_t>(r->Address);
        if ((changedDa0 && channel != 0) || (changedDa1 && channel != 1)) {
            fail_("an analog output write changed another D/A channel");
        }
    }
    if (r != nullptr && !j.succeeded && (changedDigital || changedDa0 || changedDa1)) {
        fail_("a frame whose card access failed changed the card's outputs");
    }
    // A digital output write that reached the card changes its own output
    // and no other, whatever was written or simulated before it.
    if (command == CmdWrite && type == TypeDO && wroteDigital && j.succeeded) {
        std::int32_t old = before[DoLow] | (before[DoHigh] << 8);
        std::int32_t now = outputs_[DoLow] | (outputs_[DoHigh] << 8);
        auto output = static_cast<std::uint8_t>(r->Address);
        std::int32_t expected = old;
        if (output < 16) {
            bool on = (Value(*r) & 0xFF) == 1;
            expected = on ? (old | (1 << output)) : (old & ~(1 << output));
        }
        if (now != expected) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "a write of digital output %u sent 0x%04x to the card, which held "
                          "0x%04x: other outputs changed",
                          output, static_cast<unsigned>(now), static_cast<unsigned>(old));
            fail_(text);
        }
    }
    // An analog output write gives its D/A the value it asks for.
    if (command == CmdWrite && type == TypeAO && j.succeeded && (changedDa0 || changedDa1)) {
        std::int32_t channel = changedDa0 ? 0 : 1;
        if (Da(channel) != Value(*r)) {
            fail_("an analog output write of " + std::to_string(Value(*r)) + " left D/A " +
                  std::to_string(channel) + " at " + std::to_string(Da(channel)));
        }
    }
}

// What an output read performed with the card must answer: the card's
// outputs after the frame (the digital output simulation writes them
// first). The analog output simulation answers D/A 0 in element 0, and D/A 1
// in element 1 for a count of 2, whatever the address.
void Oracle::ExpectedWords(const RequestBlock& r, Judged& j) const {
    j.words.clear();
    if (r.Command != CmdRead || simVortan_ || !j.succeeded) return;
    // The inputs and the counter as the frame's own port reads found them.
    auto lastIn = [this](std::int32_t offset, int skip) -> std::int32_t {
        for (auto a = accesses_.rbegin(); a != accesses_.rend(); ++a) {
            if (!a->out && a->offset == offset && skip-- == 0) return a->value;
        }
        return -1;
    };
    if (r.DataType == TypeDI && !simDI_) {
        std::int32_t low = lastIn(6, 0), high = lastIn(7, 0);
        j.words.push_back(low < 0 || high < 0 ? -1 : low | (high << 8));
    } else if (r.DataType == TypeCN && !simDO_ && !simAO_) {
        std::int32_t high = lastIn(0, 0), low = lastIn(0, 1);
        j.words.push_back(low < 0 || high < 0 ? -1 : low | (high << 8));
    } else if (r.DataType == TypeDO) {
        j.words.push_back(outputs_[DoLow] | (outputs_[DoHigh] << 8));
    } else if (r.DataType == TypeAO) {
        auto address = static_cast<std::uint8_t>(r.Address);
        auto count = static_cast<std::uint8_t>(r.Count);
        int elements = std::min<int>(count, 250);
        for (int i = 0; i < elements; ++i) {
            int channel = address + i;
            if (simAO_ && i == 0) channel = 0;
            if (simAO_ && i == 1 && count == 2) channel = 1;
            j.words.push_back(channel <= 1 ? Da(channel) : channel <= 15 ? aoImages_[channel] : -1);
        }
    }
}

// A read completed with driver error 0 answers what its frame found: the
// words its copy reached (the decoder copies whole byte pairs of the reply,
// within the request's byte count and the 256 data bytes).
void Oracle::CheckAnswer(const RequestBlock* r, const Judged& j) {
    if (j.words.empty()) return;
    std::int32_t bytes = static_cast<std::int32_t>(r->Count) * r->ElementBits / 8;
    bytes = std::min({bytes, j.replyBytes, 256});
    const auto* data = static_cast<const std::uint8_t*>(r->Params.get());
    for (std::size_t i = 0; i < j.words.size() && static_cast<std::int32_t>(2 * i + 2) <= bytes;
         ++i) {
        if (j.words[i] < 0) continue;
        std::int32_t got = data[2 * i] | (data[2 * i + 1] << 8);
        if (got != j.words[i]) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "a read of type %d (address %d) answered 0x%04x in element %zu, the "
                          "card holds 0x%04x",
                          static_cast<int>(r->DataType),
                          static_cast<int>(r->Address), static_cast<unsigned>(got), i,
                          static_cast<unsigned>(j.words[i]));
            fail_(text);
        }
    }
}

}  // namespace outcome
