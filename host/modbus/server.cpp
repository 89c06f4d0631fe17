#include "modbus/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bravik/bravik_host.h"
#include "modbus/mbap.h"

namespace vhost {

using namespace vortan;

namespace {

constexpr int DigitalPoints = 16;
constexpr int AnalogInputs = 16;
constexpr int HoldingRegisters = 17;

}  // namespace

ModbusServer::ModbusServer(ModuleHost& host, Output& out, const ModbusSettings& settings,
                       ModbusLog log)
    : host_(host), out_(out), settings_(settings), log_(log) {
    mapping_ = modbus_mapping_new(DigitalPoints, DigitalPoints, HoldingRegisters, AnalogInputs);
    ctx_ = modbus_new_tcp("127.0.0.1", 0);  // used only to frame answers
}

ModbusServer::~ModbusServer() {
    out_.setSink(nullptr);
    for (auto& [id, c] : clients_) {
        if (c.fd >= 0) close(c.fd);
    }
    if (ctx_ != nullptr) {
        modbus_set_socket(ctx_, -1);
        modbus_free(ctx_);
    }
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
}

bool ModbusServer::own(Slot& slot, bool completed) {
    if (job_ && job_->waiting && slot.origin == job_->origin) {
        ++(completed ? completedModule_ : takenBack_);
        job_->slot = nullptr;
        job_->waiting = false;
        job_->status = slot.request->Status;
        job_->driverError = completed ? slot.request->DriverError : 0;
        job_->stepOk = completed && job_->status == 0 && job_->driverError == 0;
        if (!completed) job_->note = "taken back without completion";
        job_->words.clear();
        int words = slot.type == TypeAI ? slot.count : 1;
        for (int i = 0; i < words && i < 128; ++i) {
            std::uint16_t w;
            std::memcpy(&w, slot.data + 2 * i, 2);
            job_->words.push_back(w);
        }
        return true;
    }
    if (orphans_.erase(slot.origin) != 0) {
        ++(completed ? completedModule_ : takenBack_);
        return true;
    }
    return false;
}

void ModbusServer::startJob() {
    Job job;
    job.request = std::move(queue_.front());
    queue_.pop_front();
    const auto& adu = job.request.adu;
    job.plan = PlanModbusRequest(settings_, adu[MbapBytes - 1], adu.data() + MbapBytes,
                                 adu.size() - MbapBytes);
    job.note = job.plan.reason;
    job_ = std::move(job);
    if (job_->plan.exception != MbOk) return finish();
    startStep();
}

void ModbusServer::startStep() {
    const ModbusStep& s = job_->plan.steps[job_->next];
    bool digital = s.type == TypeDI || s.type == TypeDO;
    auto elementBits = static_cast<std::int16_t>(digital ? 1 : 16);
    auto frameCount =
        static_cast<std::int16_t>(s.command == CmdRead ? (digital ? 16 : s.count) : 1);
    job_->origin = "modbus:" + std::to_string(++sequence_);
    job_->waiting = true;
    job_->stepDeadlineMs = host_.nowMs() + host_.requestLimitMs();
    ++job_->next;
    ++submitted_;
    Slot* slot = host_.submit(s.command, s.type, s.address, frameCount, elementBits, s.value,
                              job_->origin);
    job_->slot = slot;
    if (slot == nullptr) {
        --submitted_;
        job_->waiting = false;
        job_->stepOk = false;
        job_->status = 0;
        job_->driverError = 0;
        job_->note = "no free request slot";
        return;
    }
    pump();  // the first Receive, as a command's wait does at once
}

// Takes the finished step's words into the answer's tables.
void ModbusServer::stepDone() {
    const ModbusStep& s = job_->plan.steps[job_->next - 1];
    if (s.command != CmdRead || job_->words.empty()) return;
    std::uint16_t w = job_->words[0];
    switch (s.type) {
        case TypeDO:
        case TypeDI: {
            std::uint8_t* bits = s.type == TypeDO ? mapping_->tab_bits : mapping_->tab_input_bits;
            for (int i = 0; i < DigitalPoints; ++i) bits[i] = static_cast<std::uint8_t>(w >> i & 1);
            break;
        }
        case TypeAI:
            for (int i = 0; i < s.count && i < static_cast<int>(job_->words.size()); ++i) {
                mapping_->tab_input_registers[s.address + i] = job_->words[i];
            }
            break;
        default: mapping_->tab_registers[s.modbusAddress] = w; break;
    }
}

void ModbusServer::progress() {
    for (;;) {
        if (job_) {
            if (job_->waiting) {
                if (host_.nowMs() <= job_->stepDeadlineMs) return;
                // The module did not complete the step within the time its
                // retries take (requests left pending ahead of it, say): the
                // server does not wait for ever, and takes it back, so that
                // the module does not carry it out after the server stopped
                // waiting for it.
                std::string limit = "no completion within " + Millis(host_.requestLimitMs());
                if (takeBack()) {
                    job_->note = limit + "; " + job_->note;
                } else {
                    // Not to be had back: its completion, should it come, is
                    // dropped.
                    orphans_.insert(job_->origin);
                    job_->waiting = false;
                    job_->stepOk = false;
                    job_->driverError = ErrTimeout;
                    job_->note = limit;
                }
            }
            // A request already answered 0x0B starts no further step: the
            // client was told it failed, so only the step the module had
            // when the answer went out is carried to its end.
            if (!job_->stepOk || job_->next >= job_->plan.steps.size() || job_->answered) {
                if (job_->stepOk) stepDone();
                finish();
                continue;
            }
            stepDone();
            startStep();
            continue;
        }
        if (stopping_) return;
        expireQueued();
        if (queue_.empty()) return;
        startJob();
    }
}

// Takes the waiting step back from the module (Cancel): the module no longer
// holds it, and the channel goes on with the requests behind it at once
// (ModuleHost::cancel makes its reply timer due) instead of after every
// retry. False when the
// module does not have it (it is then still to be completed).
bool ModbusServer::takeBack() {
    if (!job_ || !job_->waiting || job_->slot == nullptr) return false;
    Slot* slot = job_->slot;
    int sent = host_.transmissions(*slot);
    if (host_.cancel(*slot) != 0) return false;
    // own() saw the take-back and ended the wait.
    job_->waiting = false;
    job_->slot = nullptr;
    job_->takenBack = true;
    job_->transmissions = sent;
    job_->stepOk = false;
    job_->status = 0;
    job_->driverError = 0;
    job_->note = sent == 0 ? "taken back from the module before its frame reached the card"
                           : "taken back from the module after " + std::to_string(sent) +
                                 (sent == 1 ? " transmission" : " transmissions") +
                                 " to the card without a confirmed reply";
    return true;
}

// Serving has stopped and the request in progress did not finish within
// the grace: the step the module has is taken back (or, when the module
// does not give it back, left to be dropped when it completes), no further
// step starts, and the client gets 0x0B.
void ModbusServer::giveUpAtStop() {
    if (!job_) return;
    if (job_->waiting && !takeBack()) {
        orphans_.insert(job_->origin);
        job_->waiting = false;
        job_->slot = nullptr;
        job_->stepOk = false;
        job_->driverError = ErrTimeout;
        job_->note = "still with the module when serving ended";
    } else if (job_->stepOk) {
        job_->stepOk = false;
        job_->driverError = ErrTimeout;
        job_->note = "serving ended before its next step";
    }
    job_->note = "serving ended: " + job_->note;
}

// A request not answered by its deadline gets 0x0B then, and the step the
// module has is taken back: a stuck point holds the channel no longer than
// its own ResponseTimeout, not for all its retries. The log's
// modbus-late line tells how the request ended.
void ModbusServer::expireRunning() {
    double now = host_.nowMs();
    if (!job_ || job_->answered || now < job_->request.deadlineMs) return;
    job_->answered = true;
    job_->answeredMs = now;
    bool taken = takeBack();
    bool sent = answer(job_->request, MbTargetFailed, taken || !job_->waiting);
    ++timedOut_;
    ++requests_;
    ++exceptions_;
    if (!sent) ++dropped_;
    std::string note = "no answer within ResponseTimeout " +
                       std::to_string(settings_.responseTimeoutMs) + " ms; " +
                       (taken ? job_->note
                              : std::string("its result is logged when the module ends it"));
    log(job_->request, job_->plan, &*job_, MbTargetFailed, sent, true, note,
        now - job_->request.arrivalMs);
    answered(job_->request.clientId);
}

// One that waits in the queue leaves it without being started.
void ModbusServer::expireQueued() {
    double now = host_.nowMs();
    while (!queue_.empty() && now >= queue_.front().deadlineMs) {
        Request r = std::move(queue_.front());
        queue_.pop_front();
        const auto& adu = r.adu;
        ModbusPlan plan = PlanModbusRequest(settings_, adu[MbapBytes - 1], adu.data() + MbapBytes,
                                            adu.size() - MbapBytes);
        bool sent = answer(r, MbTargetFailed);
        ++timedOut_;
        ++timedOutQueued_;
        ++requests_;
        ++exceptions_;
        if (!sent) ++dropped_;
        std::string note = "no answer within ResponseTimeout " +
                           std::to_string(settings_.responseTimeoutMs) +
                           " ms; not started, the request ahead of it still runs";
        log(r, plan, nullptr, MbTargetFailed, sent, false, note, now - r.arrivalMs);
        answered(r.clientId);
        finished(r.clientId);
    }
}

bool ModbusServer::answer(const Request& request, int exception, bool done) {
    auto it = clients_.find(request.clientId);
    if (it == clients_.end() || it->second.fd < 0) return false;
    Client& c = it->second;
    modbus_set_socket(ctx_, c.fd);
    const auto& adu = request.adu;
    int rc;
    if (exception == MbOk) {
        rc = modbus_reply(ctx_, adu.data(), static_cast<int>(adu.size()), mapping_);
    } else if (adu[MbapBytes] & 0x80) {
        // A function code of 128 or more already has the exception bit:
        // libmodbus would add 0x80 to it and wrap into a code that looks
        // like a good answer, so the exception is framed here.
        auto frame = MbapExceptionFrame(adu, exception);
        rc = static_cast<int>(send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL));
    } else {
        rc = modbus_reply_exception(ctx_, adu.data(), static_cast<unsigned>(exception));
    }
    modbus_set_socket(ctx_, -1);
    if (rc > 0) {
        c.lastActivityMs = host_.nowMs();
        return true;
    }
    // libmodbus reports its own errors (a frame sent in part, say) with codes
    // of its own that only modbus_strerror names.
    dropClient(c, std::string("lost while answering: ") + modbus_strerror(errno), true,
               done ? 1 : 0);
    return false;
}

// The client may send again: its answer went out (or was lost with it).
void ModbusServer::answered(int clientId) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return;
    --it->second.unanswered;
    takeFrames(it->second);
}

// Nothing of this request is left with the server or the module.
void ModbusServer::finished(int clientId) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return;
    Client& c = it->second;
    --c.inProgress;
    c.lastActivityMs = std::max(c.lastActivityMs, host_.nowMs());
    // A client that closed its sending side is closed once it has its answers.
    if (c.readClosed && c.inProgress == 0) dropClient(c, "disconnected", false);
    forget(clientId);
}

void ModbusServer::finish() {
    Job& job = *job_;
    int exception = job.plan.exception;
    if (exception == MbOk && !job.stepOk) {
        exception = job.takenBack || job.driverError == ErrTimeout ||
                            job.driverError == ErrUnitTimeouts
                        ? MbTargetFailed
                        : MbDeviceFailure;
    }
    int clientId = job.request.clientId;
    if (job.answered) {
        ++late_;
        logLate(job, exception);
    } else {
        bool sent = answer(job.request, exception);
        ++requests_;
        if (exception != MbOk) ++exceptions_;
        if (!sent) ++dropped_;
        log(job.request, job.plan, &job, exception, sent, true, job.note,
            host_.nowMs() - job.request.arrivalMs);
        answered(clientId);
    }
    job_.reset();
    finished(clientId);
}

}  // namespace vhost
