// The server's log lines: one per request answered, one per request that
// finished after it was answered 0x0B.
#include <cmath>
#include <cstdio>

#include "modbus/mbap.h"
#include "modbus/server.h"

namespace vhost {

using namespace vortan;

// Rounds to one decimal, so 12.34 gives "12.3 ms"; snprintf cuts a longer text to fit the buffer
// instead of overrunning it.
std::string Millis(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", ms);
    return b;
}

// Times in the log, to the microsecond.
double Rounded(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// The text is put together first, as both output forms carry it. `job` may be null: driver error,
// status and the number of module requests are then taken as 0.
void ModbusServer::log(const Request& request, const ModbusPlan& p, const Job* job, int exception,
                       bool sent, bool started, const std::string& note, double timeMs) {
    // An answer that could not be sent counts as an error even when the request itself succeeded,
    // so the line is kept at Log = errors and written as a warning.
    bool error = exception != MbOk || !sent;
    if (!logs(error)) return;
    std::uint32_t driverError = job != nullptr ? job->driverError : 0;
    int status = job != nullptr ? job->status : 0;
    // The lambda runs at once; exception 2 gives "exception 0x02" followed by its name in
    // brackets.
    std::string result = exception == MbOk ? "ok" : [&] {
        char b[64];
        std::snprintf(b, sizeof b, "exception 0x%02X", exception);
        return std::string(b) + " (" + ModbusExceptionName(exception) + ")";
    }();
    // A cause is added only for these two exceptions, and only once the request was started. The
    // driver error takes precedence: the status is shown only when the driver error is 0, and it
    // has no JSON field of its own.
    if ((exception == MbDeviceFailure || exception == MbTargetFailed) && started) {
        if (driverError != 0) {
            result += ", driver error " + std::to_string(driverError) + " (" +
                      DriverErrorName(driverError) + ")";
        } else if (status != 0) {
            result += ", status " + std::to_string(status);
        }
    }
    if (!note.empty()) result += ", " + note;
    std::string text = "modbus #" + std::to_string(request.clientId) + " " + request.peer +
                       "  fc " + std::to_string(p.function) + " " +
                       ModbusFunctionName(p.function) + "  address " + std::to_string(p.address) +
                       " count " + std::to_string(p.count) + "  " + result +
                       (sent ? "" : "  (client gone: answer dropped)") + "  " + Millis(timeMs);
    if (!out_.json()) {
        // The JSON fields are built only for JSON output: this line is
        // written for every request. A request answered with an exception
        // is a warning for the journal, as in JSON output.
        out_.note("modbus", text, {}, error ? PriorityWarning : PriorityInfo);
        return;
    }
    // say() asks logs() again and gets the same answer, as "modbus" is not the client event. The
    // unit is the last byte of the MBAP header, so request.adu must hold at least MbapBytes bytes.
    say("modbus", text,
        {{"clientId", request.clientId},
         {"client", request.peer},
         {"unit", request.adu[MbapBytes - 1]},
         {"function", p.function},
         {"functionName", ModbusFunctionName(p.function)},
         {"address", p.address},
         {"count", p.count},
         {"result", exception == MbOk ? "ok" : "exception"},
         {"exception", exception},
         {"exceptionName", ModbusExceptionName(exception)},
         {"reason", note},
         {"driverError", driverError},
         {"moduleRequests", job != nullptr ? job->next : 0},
         {"started", started},
         {"answered", sent},
         {"timeMs", Rounded(timeMs)}},
        error);
}

// The result of a request that was answered 0x0B at its deadline while the
// module still worked on it.
void ModbusServer::logLate(const Job& job, int exception) {
    const ModbusPlan& p = job.plan;
    // Both times in the line run from the arrival: a request that came at 1000 ms, was answered at
    // 1500 and ended at 2200 reads "after 1200.0 ms (answered 0x0B at 500.0 ms)".
    double timeMs = host_.nowMs() - job.request.arrivalMs;
    std::string result = exception == MbOk ? "ok" : [&] {
        char b[64];
        std::snprintf(b, sizeof b, "exception 0x%02X", exception);
        return std::string(b) + " (" + ModbusExceptionName(exception) + ")";
    }();
    // How it really ended: completed by the module, or taken back, and then
    // whether the card may have seen its frame.
    std::string outcome;
    if (job.takenBack) {
        outcome = job.transmissions == 0 ? "not carried out" : "unknown";
        // Replaces the result instead of adding to it, so the exception of a step taken back is
        // left to the JSON fields. No transmission means certainly not carried out; from one
        // transmission on, the outcome stays "unknown".
        result = "taken back from the module " +
                 (job.transmissions == 0
                      ? std::string("before its frame reached the card: not carried out")
                      : "after " + std::to_string(job.transmissions) +
                            (job.transmissions == 1 ? " transmission" : " transmissions") +
                            " to the card without a confirmed reply: it may or may not have "
                            "been carried out");
    } else {
        outcome = exception == MbOk ? "done" : "failed";
        if (job.driverError != 0) {
            result += ", driver error " + std::to_string(job.driverError) + " (" +
                      DriverErrorName(job.driverError) + ")";
        }
    }
    std::string text = "modbus #" + std::to_string(job.request.clientId) + " " +
                       job.request.peer + "  fc " + std::to_string(p.function) + " " +
                       ModbusFunctionName(p.function) + "  address " +
                       std::to_string(p.address) + " count " + std::to_string(p.count) +
                       "  finished late: " + result + " after " + Millis(timeMs) +
                       " (answered 0x0B at " + Millis(job.answeredMs - job.request.arrivalMs) +
                       ")";
    // `next` must not exceed the number of steps, or this unsigned subtraction wraps. Five steps
    // with `next` at 2 give "3 of 5 module requests not started".
    std::size_t notStarted = job.plan.steps.size() - job.next;
    // After a step that failed without being taken back, the text leaves the remaining steps out;
    // the JSON field gives their number in either case.
    if (notStarted > 0 && (job.stepOk || job.takenBack)) {
        text += "; " + std::to_string(notStarted) + " of " +
                std::to_string(job.plan.steps.size()) + " module requests not started";
    }
    // Passed as an error whatever the outcome, so a request that was done, but late, is still a
    // warning and is dropped only at Log = none.
    say("modbus-late", text,
        {{"clientId", job.request.clientId},
         {"client", job.request.peer},
         {"function", p.function},
         {"address", p.address},
         {"count", p.count},
         {"result", exception == MbOk ? "ok" : "exception"},
         {"exception", exception},
         {"driverError", job.driverError},
         {"moduleRequests", job.next},
         {"moduleRequestsNotStarted", job.plan.steps.size() - job.next},
         {"takenBack", job.takenBack},
         {"transmissions", job.transmissions},
         {"outcome", outcome},
         {"answeredMs", Rounded(job.answeredMs - job.request.arrivalMs)},
         {"timeMs", Rounded(timeMs)}},
        true);
}

}  // namespace vhost
