// Request queues kept in the 10-byte headers of channel memory.
//
// Header: head (4 bytes), tail (4 bytes), count (2 bytes); all-zero bytes are
// an empty queue. A queued request's link to the next one is kept in bytes
// 0 to 3 of its record, which belong to the host.
#include <cstring>

#include "bravik/bravik_host.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"

using vortan::Ptr32;
using vortan::RequestBlock;

namespace {

// Working copy of the queue's bytes. Alignment usually pads this struct to 12 bytes, so Load and
// Store copy field by field and stay within the 10 bytes of the header.
struct Header {
    std::uint32_t head;
    std::uint32_t tail;
    std::uint16_t count;
};

Header Load(const BravikQueue* q) {
    Header h;
    std::memcpy(&h.head, q->bytes, 4);
    std::memcpy(&h.tail, q->bytes + 4, 4);
    std::memcpy(&h.count, q->bytes + 8, 2);
    return h;
}

void Store(BravikQueue* q, const Header& h) {
    std::memcpy(q->bytes, &h.head, 4);
    std::memcpy(q->bytes + 4, &h.tail, 4);
    std::memcpy(q->bytes + 8, &h.count, 2);
}

RequestBlock* ToRequest(std::uint32_t raw) {
    Ptr32<RequestBlock> p;
    p.setRaw(raw);
    return p.get();
}

std::uint32_t Next(const RequestBlock* r) {
    std::uint32_t v;
    std::memcpy(&v, r->HostHeader, 4);
    return v;
}

void SetNext(RequestBlock* r, std::uint32_t next) { std::memcpy(r->HostHeader, &next, 4); }

}  // namespace

extern "C" {

// Appends at the tail. The request must not be in a queue already: it has a single link, which is
// overwritten here.
void BRAVIK_CALL QueuePut(BravikQueue* queue, RequestBlock* request) {
    if (auto* o = bravik::Override) return o->queuePut(queue, request);
    Header h = Load(queue);
    std::uint32_t raw = Ptr32<RequestBlock>::toRaw(request);
    // The walks stop at a zero link, so the new last request must not keep an old one.
    SetNext(request, 0);
    if (h.head == 0) {
        h.head = raw;
    } else {
        SetNext(ToRequest(h.tail), raw);
    }
    h.tail = raw;
    ++h.count;
    Store(queue, h);
}

// A returned request goes to the head, so that a retry keeps its turn.
void BRAVIK_CALL QueueReturn(BravikQueue* queue, RequestBlock* request) {
    if (auto* o = bravik::Override) return o->queueReturn(queue, request);
    Header h = Load(queue);
    std::uint32_t raw = Ptr32<RequestBlock>::toRaw(request);
    SetNext(request, h.head);
    // In an empty queue the returned request is also the last one, and a later QueuePut links
    // through tail.
    if (h.head == 0) h.tail = raw;
    h.head = raw;
    ++h.count;
    Store(queue, h);
}

RequestBlock* BRAVIK_CALL QueueGet(BravikQueue* queue) {
    if (auto* o = bravik::Override) return o->queueGet(queue);
    Header h = Load(queue);
    if (h.head == 0) return nullptr;
    RequestBlock* r = ToRequest(h.head);
    h.head = Next(r);
    // Taking the last request clears tail too, which brings the header back to all zeros.
    if (h.head == 0) h.tail = 0;
    --h.count;
    Store(queue, h);
    // Cleared only after Next has read it, so the request leaves without a link into the queue.
    SetNext(r, 0);
    return r;
}

RequestBlock* BRAVIK_CALL QueuePeek(BravikQueue* queue) {
    if (auto* o = bravik::Override) return o->queuePeek(queue);
    Header h = Load(queue);
    return h.head == 0 ? nullptr : ToRequest(h.head);
}

std::int16_t BRAVIK_CALL QueueCount(BravikQueue* queue) {
    if (auto* o = bravik::Override) return o->queueCount(queue);
    return static_cast<std::int16_t>(Load(queue).count);
}

// Unlinks a request from any position and returns 1, or returns 0 with the queue unchanged if it
// is not there. With A, B, C queued, removing B links A to C and keeps tail; removing C makes B
// the tail; removing a sole request leaves head and tail zero.
std::uint8_t BRAVIK_CALL QueueRemove(BravikQueue* queue, RequestBlock* request) {
    if (auto* o = bravik::Override) return o->queueRemove(queue, request);
    Header h = Load(queue);
    std::uint32_t raw = Ptr32<RequestBlock>::toRaw(request);
    std::uint32_t prev = 0;
    for (std::uint32_t cur = h.head; cur != 0; prev = cur, cur = Next(ToRequest(cur))) {
        // continue still runs the loop's step, so prev always trails cur by one request.
        if (cur != raw) continue;
        std::uint32_t next = Next(request);
        if (prev == 0) {
            h.head = next;
        } else {
            SetNext(ToRequest(prev), next);
        }
        if (h.tail == raw) h.tail = prev;
        --h.count;
        Store(queue, h);
        SetNext(request, 0);
        return 1;
    }
    return 0;
}

}  // extern "C"

namespace bravik {

// Walks the host's own links without asking the override, and compares addresses, not contents.
bool QueueHolds(const BravikQueue* queue, const RequestBlock* request) {
    std::uint32_t raw = Ptr32<const RequestBlock>::toRaw(request);
    for (std::uint32_t cur = Load(queue).head; cur != 0; cur = Next(ToRequest(cur))) {
        if (cur == raw) return true;
    }
    return false;
}

// Lists requests from head to tail without removing them. The limit also ends the walk if the
// links form a loop.
std::vector<const void*> QueueContents(const void* queueHeader, std::size_t limit) {
    std::vector<const void*> out;
    Header h = Load(static_cast<const BravikQueue*>(queueHeader));
    for (std::uint32_t cur = h.head; cur != 0 && out.size() < limit;
         cur = Next(ToRequest(cur))) {
        out.push_back(ToRequest(cur));
    }
    return out;
}

}  // namespace bravik
