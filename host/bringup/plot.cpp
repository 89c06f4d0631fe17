#include "bringup/plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/echo.h"

extern char** environ;

namespace vhost {

namespace {

std::string Extension(const std::string& file) {
    auto dot = file.rfind('.');
    if (dot == std::string::npos || file.find('/', dot) != std::string::npos) return "";
    std::string ext = file.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// A temporary file that is removed when it goes out of scope.
class TempFile {
public:
    explicit TempFile(const char* stem) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        std::string pattern = (ec ? std::filesystem::path("/tmp") : dir).string() + "/" + stem +
                              "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd >= 0) {
            close(fd);
            path_ = name.data();
        }
    }
    ~TempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The plot file while gnuplot draws it: a new file in the plot file's
// folder, renamed to the plot file by commit() and removed otherwise. Its
// name is only ever given to the system's file calls.
class PictureFile {
public:
    explicit PictureFile(std::string file) : file_(std::move(file)) {}
    ~PictureFile() {
        if (fd_ >= 0) close(fd_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    bool open() {
        std::string folder = std::filesystem::path(file_).parent_path().string();
        std::string pattern = (folder.empty() ? std::string(".") : folder) + "/.vortan-plot-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            return false;
        }
        temp_ = name.data();
        // mkstemp makes the file private; the plot gets the permissions a
        // newly created file gets.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
        return true;
    }
    int fd() const { return fd_; }
    int error() const { return error_; }

    // Whether what gnuplot wrote is a whole picture of the file's format:
    // a PNG ends with its IEND chunk, an SVG with its closing tag.
    std::string whole(bool svg) {
        struct stat st {};
        if (fstat(fd_, &st) != 0) return std::strerror(errno);
        if (st.st_size == 0) return "gnuplot wrote nothing";
        std::string head(8, '\0'), tail(16, '\0');
        ssize_t h = pread(fd_, head.data(), head.size(), 0);
        off_t from = st.st_size > 16 ? st.st_size - 16 : 0;
        ssize_t t = pread(fd_, tail.data(), tail.size(), from);
        if (h < 0 || t < 0) return std::strerror(errno);
        head.resize(static_cast<std::size_t>(h));
        tail.resize(static_cast<std::size_t>(t));
        bool ok = svg ? tail.find("</svg>") != std::string::npos
                      : head == std::string("\x89PNG\r\n\x1a\n", 8) &&
                            tail.find("IEND") != std::string::npos;
        if (!ok) {
            return "what gnuplot wrote (" + std::to_string(st.st_size) +
                   " bytes) is not a whole " + (svg ? "SVG" : "PNG") + " picture";
        }
        return "";
    }

    bool commit() {
        // Written to the disk before it replaces anything: a full disk shows
        // here, not as an empty picture later.
        if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
            error_ = errno;
            return false;
        }
        if (close(fd_) != 0) {
            fd_ = -1;
            error_ = errno;
            return false;
        }
        fd_ = -1;
        if (std::rename(temp_.c_str(), file_.c_str()) != 0) {
            error_ = errno;
            return false;
        }
        temp_.clear();
        return true;
    }

private:
    std::string file_, temp_;
    int fd_ = -1;
    int error_ = 0;
};

// Point names come from the module; only plain characters go into the
// script's quoted legend titles.
std::string Legend(const std::string& point) {
    std::string out;
    for (char c : point) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '-') {
            out += c;
        }
    }
    return out;
}

std::string Script(const PlotRequest& r) {
    bool anyVolts = false, anyCounts = false;
    for (const auto& s : r.series) (s.volts ? anyVolts : anyCounts) = true;
    bool twoAxes = anyVolts && anyCounts;
    std::ostringstream g;
    g << "# vortan-host plot; the picture goes to standard output, ARG1 is the title\n";
    if (Extension(r.file) == "svg") {
        g << "set terminal svg size " << PlotWidth << "," << PlotHeight
          << " noenhanced font 'sans,11' background rgb 'white'\n";
    } else {
        g << "set terminal pngcairo size " << PlotWidth << "," << PlotHeight
          << " noenhanced font 'sans,10'\n";
    }
    // No file name ever reaches gnuplot: `set output` with a name would
    // run a name starting with '|' as a shell command.
    g << "set output\n"
         "set title ARG1\n"
         "set xlabel 'time (s)'\n"
         "set grid\n"
         "set xrange [0:*]\n"
         "set autoscale xfixmax\n"
         "set format x '%g'\n"
         "set key outside right top\n";
    if (anyVolts) g << "set ylabel 'volts'\n";
    else g << "set ylabel 'counts'\n";
    if (twoAxes) g << "set ytics nomirror\nset y2tics\nset y2label 'counts'\n";
    g.precision(10);
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        g << "$d" << i << " << EOD\n";
        for (const auto& [ms, value] : r.series[i].samples) g << ms / 1000.0 << ' ' << value << '\n';
        g << "EOD\n";
    }
    g << "plot ";
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        const auto& s = r.series[i];
        if (i) g << ", \\\n     ";
        g << "$d" << i << " using 1:2 with linespoints pointtype 7 pointsize 0.5 title \""
          << Legend(s.point) << "\" axes x1" << (twoAxes && !s.volts ? "y2" : "y1");
    }
    g << "\n";
    return g.str();
}

// gnuplot's error, without the echoed script line, the caret under it and
// the name of the temporary script: its last two lines.
std::string GnuplotError(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(" \t^") == std::string::npos) continue;
        if (line[0] == '"' && line.find("\" line ") != std::string::npos) {
            auto colon = line.find(": ");
            if (colon != std::string::npos) line = line.substr(colon + 2);
        }
        lines.push_back(line);
    }
    std::string text;
    for (std::size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) {
        text += (text.empty() ? "" : "; ") + lines[i];
    }
    return text.size() > 200 ? text.substr(0, 200) : text;
}

}  // namespace

bool PlotFormatKnown(const std::string& file) {
    std::string ext = Extension(file);
    return ext == "png" || ext == "svg";
}

std::string DrawPlot(const PlotRequest& r) {
    if (!PlotFormatKnown(r.file)) return "the plot file must end in .png or .svg";
    bool any = false;
    for (const auto& s : r.series) any = any || !s.samples.empty();
    if (!any) return "no samples to plot";

    TempFile script("vortan-plot"), errors("vortan-plot-err");
    if (script.path().empty() || errors.path().empty()) {
        return std::string("cannot create a temporary file: ") + std::strerror(errno);
    }
    {
        std::ofstream out(script.path(), std::ios::trunc);
        out << Script(r);
        out.close();  // a full folder shows when the last of it is written
        if (!out) {
            return "cannot write the gnuplot script " + script.path() +
                   " (is the temporary folder full?)";
        }
    }
    // The picture is drawn into a new file beside the plot file and renamed
    // over it once gnuplot succeeded: a plot that fails leaves an earlier
    // file of that name as it was, and nobody sees half a picture.
    PictureFile picture(r.file);
    if (!picture.open()) {
        return "cannot write " + EchoPath(r.file) + ": " + std::strerror(picture.error());
    }

    // gnuplot reads its script from standard input (opened here) and
    // writes the picture to standard output (the file opened here); the
    // only names on its command line are fixed ones and the title.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.path().c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, picture.fd(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.path().c_str(),
                                     O_WRONLY | O_TRUNC, 0);
    std::string program = "gnuplot", dashC = "-c", stdinName = "/dev/stdin";
    std::vector<char*> argv = {program.data(), dashC.data(), stdinName.data(),
                               const_cast<char*>(r.title.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (rc == ENOENT) return "gnuplot is not installed (Debian package gnuplot-nox)";
        return std::string("cannot run gnuplot: ") + std::strerror(rc);
    }
    // gnuplot is waited for in short slices, so that Ctrl-C or its time
    // limit can end it: SIGTERM first, SIGKILL a second later.
    int status = 0;
    auto started = std::chrono::steady_clock::now();
    std::string ended;
    std::chrono::steady_clock::time_point killAt{};
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            return std::string("cannot wait for gnuplot: ") + std::strerror(errno);
        }
        auto now = std::chrono::steady_clock::now();
        if (ended.empty()) {
            if (r.stopped && r.stopped()) {
                ended = "stopped";
            } else if (now - started >= std::chrono::milliseconds(r.timeLimitMs)) {
                ended = "gnuplot did not finish within " + std::to_string(r.timeLimitMs / 1000) +
                        " s";
            }
            if (!ended.empty()) {
                kill(pid, SIGTERM);
                killAt = now + std::chrono::seconds(1);
            }
        } else if (killAt != std::chrono::steady_clock::time_point{} && now >= killAt) {
            kill(pid, SIGKILL);
            killAt = {};
        }
        struct timespec slice {0, 10 * 1000 * 1000};
        nanosleep(&slice, nullptr);
    }
    if (!ended.empty()) return ended;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string why = GnuplotError(errors.path());
        return "gnuplot could not draw " + EchoPath(r.file) + (why.empty() ? "" : ": " + why);
    }
    if (std::string why = picture.whole(Extension(r.file) == "svg"); !why.empty()) {
        std::string said = GnuplotError(errors.path());
        return "gnuplot could not draw " + EchoPath(r.file) + ": " + why +
               (said.empty() ? "" : " (gnuplot: " + said + ")") + "; the earlier file is kept";
    }
    if (!picture.commit()) {
        return "cannot write " + EchoPath(r.file) + ": " + std::strerror(picture.error()) +
               "; the earlier file is kept";
    }
    return "";
}

std::string PlotCannotBeDrawn(const std::string& file) {
    if (!PlotFormatKnown(file)) return "the plot file must end in .png or .svg";
    bool found = false;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; !found && at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/gnuplot";
        struct stat st {};
        found = stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0;
        at = end + 1;
    }
    if (!found) return "gnuplot is not installed (Debian package gnuplot-nox)";
    PictureFile probe(file);
    if (!probe.open()) return "cannot write " + EchoPath(file) + ": " + std::strerror(probe.error());
    return "";
}

void PlotSamples::add(const std::string& point, bool volts, double timeMs, double value) {
    auto it = std::find_if(series.begin(), series.end(),
                           [&](const Series& p) { return p.point == point; });
    if (it == series.end()) {
        series.push_back({point, volts, {}, 0, 1});
        it = series.end() - 1;
    }
    if (it->seen++ % it->stride != 0) return;
    if (it->samples.size() >= MaxPlotSamples) {
        // Every second value goes, and from now on every second sample.
        std::size_t keep = 0;
        for (std::size_t i = 0; i < it->samples.size(); i += 2) it->samples[keep++] = it->samples[i];
        it->samples.resize(keep);
        it->stride *= 2;
        if ((it->seen - 1) % it->stride != 0) return;
    }
    it->samples.emplace_back(timeMs, value);
}

long PlotSamples::kept() const {
    long n = 0;
    for (const auto& s : series) n += static_cast<long>(s.samples.size());
    return n;
}

long PlotSamples::seen() const {
    long n = 0;
    for (const auto& s : series) n += s.seen;
    return n;
}

}  // namespace vhost
