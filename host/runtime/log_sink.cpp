#include "runtime/log_sink.h"

#include <cstdio>
#include <iostream>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vhost {

void LogSink::start(std::size_t queueLines) {
    if (active()) return;
    // What was written before goes out first.
    std::cout.flush();
    std::fflush(stdout);
    pool_ = std::make_shared<spdlog::details::thread_pool>(queueLines, 1);
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%v");
    // Not registered in spdlog's registry: this logger is the server's own.
    logger_ = std::make_shared<spdlog::async_logger>("vortan-host", std::move(sink), pool_,
                                                     spdlog::async_overflow_policy::overrun_oldest);
    logger_->set_level(spdlog::level::info);
}

void LogSink::write(const std::string& line) {
    if (!active()) {
        std::cout << line << '\n';
        std::cout.flush();
        return;
    }
    logger_->info("{}", line);
}

std::size_t LogSink::stop() {
    if (!active()) return 0;
    std::size_t dropped = pool_->overrun_counter();
    logger_.reset();
    // The pool's thread writes every queued line before it ends.
    pool_.reset();
    std::fflush(stdout);
    return dropped;
}

}  // namespace vhost
