// The plots of watched points: the samples a watch keeps for its plot
// (bounded per point, and still evenly spread over the whole watch when a
// long one thins them), and a gnuplot that does not finish.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bringup/plot.h"

namespace {

using vhost::PlotSamples;

// Adds samples 0..n-1 of `point`, the sample number as both time and value.
void AddSamples(PlotSamples& p, const std::string& point, long n) {
    for (long i = 0; i < n; ++i) p.add(point, true, static_cast<double>(i), static_cast<double>(i));
}

// The kept samples start at the first, step by one stride, and each keeps
// its own time with its own value.
void ExpectEvenlySpread(const PlotSamples::Series& s) {
    ASSERT_FALSE(s.samples.empty());
    EXPECT_EQ(s.samples.front().first, 0.0);
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        EXPECT_EQ(s.samples[i].first, static_cast<double>(i) * static_cast<double>(s.stride))
            << "kept value " << i << " of " << s.point;
        EXPECT_EQ(s.samples[i].second, s.samples[i].first);
    }
}

TEST(PlotSamples, AShortWatchKeepsEverySample) {
    PlotSamples p;
    AddSamples(p, "AI0", static_cast<long>(PlotSamples::MaxPlotSamples));
    ASSERT_EQ(p.series.size(), 1u);
    EXPECT_EQ(p.kept(), static_cast<long>(PlotSamples::MaxPlotSamples));
    EXPECT_EQ(p.seen(), p.kept());
    EXPECT_EQ(p.series[0].stride, 1);
    ExpectEvenlySpread(p.series[0]);
}

// The table: how many samples a watch takes of one point, and how many of
// them the plot keeps (the first over the limit halves the series; from
// then on every second, fourth, ... sample is kept).
TEST(PlotSamples, ALongWatchKeepsEvenlySpreadSamplesWithinTheLimit) {
    struct Case {
        long taken;
        long kept;
        long stride;
    };
    for (const Case& c : {Case{20001, 10001, 2}, Case{36001, 18001, 2}, Case{40000, 20000, 2},
                          Case{40001, 10001, 4}, Case{1000000, 15625, 64}}) {
        PlotSamples p;
        AddSamples(p, "AI0", c.taken);
        SCOPED_TRACE(std::to_string(c.taken) + " samples");
        EXPECT_EQ(p.seen(), c.taken);
        EXPECT_EQ(p.kept(), c.kept);
        EXPECT_LE(p.kept(), static_cast<long>(PlotSamples::MaxPlotSamples));
        EXPECT_EQ(p.series[0].stride, c.stride);
        ExpectEvenlySpread(p.series[0]);
    }
}

// Each point is thinned on its own: a point sampled less often keeps all
// of its samples while a busier one is halved.
TEST(PlotSamples, EachPointIsThinnedOnItsOwn) {
    PlotSamples p;
    for (long i = 0; i < 30000; ++i) {
        p.add("AI0", true, static_cast<double>(i), static_cast<double>(i));
        if (i % 3 == 0) p.add("DI0", false, static_cast<double>(i / 3), static_cast<double>(i / 3));
    }
    ASSERT_EQ(p.series.size(), 2u);
    EXPECT_EQ(p.series[0].point, "AI0");
    EXPECT_EQ(p.series[0].stride, 2);
    EXPECT_EQ(p.series[0].samples.size(), 15000u);
    EXPECT_TRUE(p.series[0].volts);
    EXPECT_EQ(p.series[1].point, "DI0");
    EXPECT_EQ(p.series[1].stride, 1);
    EXPECT_EQ(p.series[1].samples.size(), 10000u);
    EXPECT_FALSE(p.series[1].volts);
    ExpectEvenlySpread(p.series[0]);
    ExpectEvenlySpread(p.series[1]);
    EXPECT_EQ(p.seen(), 40000);
}

// A folder with a fake gnuplot first on PATH, and an earlier picture that
// a plot which fails must leave as it was.
class DrawPlotFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/vortan-plot-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
        std::ofstream(dir_ + "/p.png") << "earlier picture";
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    void FakeGnuplot(const std::string& body) {
        std::string file = dir_ + "/gnuplot";
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        chmod(file.c_str(), 0755);
    }
    vhost::PlotRequest Request() {
        vhost::PlotRequest r;
        r.file = dir_ + "/p.png";
        r.title = "test";
        r.series.push_back({"AI0", true, {{0.0, 1.0}, {10.0, 2.0}}});
        return r;
    }
    // The earlier picture is there as it was, and no file of the failed
    // plot is left beside it.
    void ExpectEarlierPictureKept() {
        std::ifstream in(dir_ + "/p.png");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "earlier picture");
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "p.png" || name == "gnuplot") << "left behind: " << name;
        }
    }
    std::string dir_;
    std::string oldPath_;
};

// A gnuplot that ignores SIGTERM and never ends is ended at its time limit
// (SIGTERM, then SIGKILL) and the plot fails with the reason.
TEST_F(DrawPlotFixture, AGnuplotThatNeverFinishesIsEndedAtItsTimeLimit) {
    FakeGnuplot("trap '' TERM INT\nwhile :; do sleep 1; done");
    vhost::PlotRequest r = Request();
    r.timeLimitMs = 1000;
    EXPECT_EQ(vhost::DrawPlot(r), "gnuplot did not finish within 1 s");
    ExpectEarlierPictureKept();
}

// A stop (Ctrl-C) while gnuplot draws ends it, and the plot is not drawn.
TEST_F(DrawPlotFixture, AStopWhileGnuplotDrawsEndsIt) {
    FakeGnuplot("while :; do sleep 1; done");
    vhost::PlotRequest r = Request();
    int asked = 0;
    r.stopped = [&asked] { return ++asked > 3; };
    EXPECT_EQ(vhost::DrawPlot(r), "stopped");
    EXPECT_GT(asked, 3);
    ExpectEarlierPictureKept();
}

}  // namespace
