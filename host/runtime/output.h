// What the host program prints: readable text, or one JSON object a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vortan/driver.h"

namespace vhost {

class LogSink;

struct ValueView {
    std::string point;
    std::uint16_t raw = 0;
    bool hasVolts = false;
    double volts = 0;
    bool bit = false;  // one point of a digital word: raw is 0 or 1
};

struct CompletionView {
    std::string verb;  // read, write, init unit
    std::string point;
    int type = 0;
    int address = 0;
    int count = 0;
    std::vector<ValueView> values;
    int status = 0;
    std::uint32_t driverError = 0;
    std::uint32_t timeMs = 0;
};

struct StatRow {
    int index;
    std::string label;
    std::string meaning;
    std::int32_t value;
};

std::string DriverErrorName(std::uint32_t code);
std::string StatusName(int status);
std::string Bits(std::uint16_t word);
// The lines of a message box around `lines`, the caption in its top border.
std::vector<std::string> MessageBox(const std::vector<std::string>& lines);

class Output {
public:
    Output(bool json, bool waitForEnter) : json_(json), waitForEnter_(waitForEnter) {}

    bool json() const { return json_; }
    void completion(const CompletionView& c);
    // A request taken back: `sent` is how often its frame had gone to the
    // card, `write` whether it was a write (which the card may then have
    // carried out).
    void taken(const std::string& verb, const std::string& point, const char* how, int status,
               int sent, bool write);
    void monitor(const char* label, const std::uint8_t* frame, std::uint16_t length);
    void stats(const std::vector<StatRow>& rows, bool reset);
    void message(const std::string& text);
    void info(const vortan::DriverInfoBlock& block, const nlohmann::json& types);
    void banner(const vortan::DriverInfoBlock& block);
    // A step that went as it should (start-up, close, cancel, ...).
    // `priority`: what journald records the line as (warnings from the server).
    void note(const std::string& event, const std::string& text, nlohmann::json extra = {},
              int priority = 6);
    // A command that failed, and why.
    void failure(const std::string& where, const std::string& reason);
    void summary(int commands, int failed, const std::string& firstFailure);
    // A line of its own for standard error, at error priority (the host
    // library's error reports).
    void errorText(const std::string& text) { errorLine(text, 3); }

    // While a sink is set (the Modbus server runs), notes, monitor lines and
    // JSON events go to it instead of being written at once.
    // Lines for standard error (failures, message boxes) go to it too.
    void setSink(LogSink* sink) { sink_ = sink; }
    LogSink* sink() const { return sink_; }
    void flush();

    // Sees every note and failure as well (the panel shows them on its
    // page); failures come with the event "failure" and {"where": ...}.
    using Observer = std::function<void(const std::string& event, const std::string& text,
                                        const nlohmann::json& extra)>;
    void setObserver(Observer observer) { observer_ = std::move(observer); }

private:
    void emit(const nlohmann::json& j, int priority = 6);
    void line(const std::string& text, int priority = 6);
    void errorLine(const std::string& text, int priority = 3);
    LogSink* sink_ = nullptr;
    Observer observer_;
    bool json_;
    bool waitForEnter_;
};

}  // namespace vhost
