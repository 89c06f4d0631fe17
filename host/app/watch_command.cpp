// The session's `watch` command: samples points at a fixed period for a
// time, printed, written to a CSV file and plotted.
#include <algorithm>
#include <fstream>
#include <set>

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
    std::set<std::string> given;
    for (; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return fail(Quoted(a[i]) + " needs a value");
        // `csv a.csv csv b.csv` would leave one of the two unwritten.
        if (keyword(a[i]) && !given.insert(a[i]).second) {
            return fail(Quoted(a[i]) + " is given twice");
        }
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
    // A plot that could not be drawn is found now, not after the whole watch.
    if (!plotFile.empty()) {
        if (std::string why = PlotCannotBeDrawn(plotFile); !why.empty()) {
            return fail("plot: " + why);
        }
    }
    std::ofstream csv;
    if (!file.empty()) {
        csv.open(file, std::ios::trunc);
        if (!csv) return fail("cannot write " + Quoted(EchoPath(file)));
        csv << "time_ms,point,raw,volts\n";
        csv_ = &csv;
    }
    PlotSamples samples;
    if (!plotFile.empty()) samples_ = &samples;
    // Requests left pending before the watch are not its samples.
    beforeWatch_ = std::set<Slot*>(order_.begin(), order_.end());
    watching_ = true;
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
        // Whoever reads through a pipe sees each sample as it comes.
        out_.flush();
    }
    watching_ = false;
    beforeWatch_.clear();
    csv_ = nullptr;
    samples_ = nullptr;
    if (csv.is_open()) {
        csv.close();
        if (!csv) return fail("writing " + Quoted(EchoPath(file)) + " failed");
    }
    if (!ok) return false;
    if (stopped && samples.kept() == 0) plotFile.clear();  // nothing was sampled to draw
    std::string thinned;
    const long kept = samples.kept(), seen = samples.seen();
    if (!plotFile.empty()) {
        PlotRequest plot;
        plot.file = plotFile;
        std::string points;
        for (auto& series : samples.series) {
            points += (points.empty() ? "" : ", ") + series.point;
            plot.series.push_back({series.point, series.volts, std::move(series.samples)});
        }
        plot.title = "vortan-host watch " + points + " every " + std::to_string(every) +
                     " ms (configuration " + settings_.file + ")";
        // Ctrl-C while gnuplot draws ends it; the watch's CSV is kept.
        plot.stopped = [] { return StopRequested(); };
        std::string why = DrawPlot(plot);
        if (why == "stopped") return fail("plot: stopped by " + StopName() + "; no plot drawn");
        if (!why.empty()) return fail("plot: " + why);
        if (kept < seen) {
            thinned = " (" + std::to_string(kept) + " of " + std::to_string(seen) +
                      " values plotted, evenly spread)";
        }
    }
    std::string written;
    if (!file.empty()) written += " written to " + file;
    if (!plotFile.empty()) {
        written += (file.empty() ? " plotted in " : ", plotted in ") + plotFile + thinned;
    }
    if (stopped) written += " (stopped by " + StopName() + ")";
    out_.note("watch", "watch: " + std::to_string(samplesTaken) + " samples" + written,
              {{"samples", samplesTaken}, {"file", file}, {"plot", plotFile}, {"stopped", stopped}});
    return true;
}

}  // namespace vhost
