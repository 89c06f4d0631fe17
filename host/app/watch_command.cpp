// The session's `watch` command: samples points at a fixed period for a
// time, printed, written to a CSV file and plotted.
#include <algorithm>
#include <fstream>

#include "app/session.h"
#include "bringup/plot.h"
#include "runtime/echo.h"
#include "runtime/frames.h"

namespace vhost {

using namespace vortan;

bool Session::cmdWatch(const Args& a, const std::string& where) {
    // watch TYPE [ADDRESS] [COUNT] [TYPE [ADDRESS] [COUNT] ...] [every MS] [for MS]
    //       [csv FILE] [plot FILE]
    static const char* const usage =
        "usage: watch TYPE [ADDRESS] [COUNT] [TYPE ...] [every MS] [for MS] [csv FILE] "
        "[plot FILE.png|FILE.svg]";
    auto keyword = [](const std::string& w) {
        return w == "every" || w == "for" || w == "csv" || w == "plot";
    };
    std::vector<Args> reads;
    long every = 500, duration = 5000;
    std::string file, plotFile;
    std::size_t i = 1;
    for (; i < a.size() && !keyword(a[i]); ++i) {
        if (TypeCode(a[i]) != 0 || reads.empty()) reads.push_back({"read"});
        reads.back().push_back(a[i]);
    }
    for (; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return fail(Quoted(a[i]) + " needs a value");
        if (a[i] == "every" && Number(a[i + 1], 1, 3600000, every)) continue;
        if (a[i] == "for" && Number(a[i + 1], 0, 86400000, duration)) continue;
        if (a[i] == "csv") {
            file = a[i + 1];
            continue;
        }
        if (a[i] == "plot") {
            plotFile = a[i + 1];
            if (!PlotFormatKnown(plotFile)) {
                return fail("plot " + Quoted(plotFile) + ": the file must end in .png or .svg");
            }
            continue;
        }
        return fail(usage);
    }
    if (reads.empty()) return fail(usage);
    // Every group is checked before anything is written or sent: a watch
    // refused for its last point has not read its first one, nor emptied
    // its CSV file.
    std::vector<ReadPlan> plans(reads.size());
    for (std::size_t g = 0; g < reads.size(); ++g) {
        if (!checkRead(reads[g], plans[g])) return false;
        if (plans[g].background) return fail(usage);
    }
    if (!needChannel()) return false;
    std::ofstream csv;
    if (!file.empty()) {
        csv.open(file, std::ios::trunc);
        if (!csv) return fail("cannot write " + Quoted(EchoPath(file)));
        csv << "time_ms,point,raw,volts\n";
        csv_ = &csv;
    }
    std::vector<WatchSample> samples;
    if (!plotFile.empty()) samples_ = &samples;
    double start = host_.nowMs();
    csvStartMs_ = start;
    bool ok = true, stopped = false;
    int samplesTaken = 0;
    // One sample at the start and one every interval up to the duration,
    // counted in whole intervals so that rounding cannot drop the last one.
    // Ctrl-C ends the watch between two samples, with the samples taken.
    const long planned = duration / every + 1;
    for (long k = 0; k < planned && ok && !stopped; ++k) {
        double next = start + static_cast<double>(k * every);
        if (next > host_.nowMs()) {
            host_.runUntil([] { return StopRequested(); }, next - host_.nowMs());
        }
        if (StopRequested()) {
            stopped = true;
            break;
        }
        ++samplesTaken;
        // A sample that has begun is taken whole, so that the CSV file
        // holds whole samples: each read waits for its completion (at most
        // the request limit) even after Ctrl-C.
        holdStop_ = true;
        for (const auto& plan : plans) {
            if (!submitRead(plan, where)) {
                ok = false;
                break;
            }
        }
        holdStop_ = false;
    }
    csv_ = nullptr;
    samples_ = nullptr;
    if (csv.is_open()) {
        csv.close();
        if (!csv) return fail("writing " + Quoted(EchoPath(file)) + " failed");
    }
    if (!ok) return false;
    if (stopped && samples.empty()) plotFile.clear();  // nothing was sampled to draw
    if (!plotFile.empty()) {
        PlotRequest plot;
        plot.file = plotFile;
        std::string points;
        for (const auto& sample : samples) {
            auto it = std::find_if(plot.series.begin(), plot.series.end(),
                                   [&](const PlotSeries& p) { return p.point == sample.point; });
            if (it == plot.series.end()) {
                plot.series.push_back({sample.point, sample.volts, {}});
                it = plot.series.end() - 1;
                points += (points.empty() ? "" : ", ") + sample.point;
            }
            it->samples.emplace_back(sample.timeMs, sample.value);
        }
        plot.title = "vortan-host watch " + points + " every " + std::to_string(every) +
                     " ms (configuration " + settings_.file + ")";
        std::string why = DrawPlot(plot);
        if (!why.empty()) return fail("plot: " + why);
    }
    std::string written;
    if (!file.empty()) written += " written to " + file;
    if (!plotFile.empty()) written += (file.empty() ? " plotted in " : ", plotted in ") + plotFile;
    if (stopped) written += " (stopped by Ctrl-C)";
    out_.note("watch", "watch: " + std::to_string(samplesTaken) + " samples" + written,
              {{"samples", samplesTaken}, {"file", file}, {"plot", plotFile}, {"stopped", stopped}});
    return true;
}

}  // namespace vhost
