// Plots of watched points, drawn by gnuplot (pngcairo or svg terminal).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vhost {

// One point's samples: time in ms since the watch started, and the value in
// volts (analog points) or counts (everything else).
struct PlotSeries {
    std::string point;
    bool volts = false;
    std::vector<std::pair<double, double>> samples;
};

// A watch's samples for its plot, a series per point. A series keeps at
// most MaxPlotSamples values: when it is full every second one is dropped
// and from then on only every second sample is kept (then every fourth, and
// so on), so that a long, fast watch plots evenly spread samples in bounded
// memory.
struct PlotSamples {
    static constexpr std::size_t MaxPlotSamples = 20000;
    struct Series {
        std::string point;
        bool volts = false;
        std::vector<std::pair<double, double>> samples;
        long seen = 0;    // samples of the point taken
        long stride = 1;  // every stride-th one is kept
    };
    std::vector<Series> series;
    void add(const std::string& point, bool volts, double timeMs, double value);
    long kept() const;  // values kept, all series
    long seen() const;  // samples taken, all series
};

struct PlotRequest {
    std::string file;   // ends in .png or .svg
    std::string title;
    std::vector<PlotSeries> series;
    // Asked while gnuplot runs: true ends it (Ctrl-C), and the plot fails.
    std::function<bool()> stopped;
    // gnuplot that has not finished by then is ended, and the plot fails.
    int timeLimitMs = 60000;
};

// Width and height of every plot, in pixels.
constexpr int PlotWidth = 900;
constexpr int PlotHeight = 500;

// Whether the file name ends in an extension that a plot can be written as.
bool PlotFormatKnown(const std::string& file);

// What would keep a plot into `file` from being drawn, found before any
// sample is taken: gnuplot not on PATH, a folder where no file can be
// created. An empty string when nothing is in the way.
std::string PlotCannotBeDrawn(const std::string& file);

// Runs gnuplot to draw the series into request.file. gnuplot never sees a
// file name: it reads its script from standard input and writes the picture
// to standard output, a file this program opened, and the title reaches it
// as an argument of `gnuplot -c`, never as script text. So no character of
// a name can change what gnuplot does. The picture replaces the file only
// when gnuplot succeeded and what it wrote is a whole PNG or SVG picture,
// written to the disk; otherwise an earlier file of that name is kept as it
// was. Returns an empty string on success, otherwise the reason.
std::string DrawPlot(const PlotRequest& request);

}  // namespace vhost
