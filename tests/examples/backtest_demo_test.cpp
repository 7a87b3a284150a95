// Runs the example backtest program as a user would and checks what it says.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

struct DemoRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program with `args`, its output kept in files of `dir`.
DemoRun run_demo(const std::filesystem::path& dir, std::vector<std::string> args) {
    const auto out = dir / "stdout.txt";
    const auto err = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), VELMORA_BACKTEST_DEMO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    DemoRun run;
    if (posix_spawn(&pid, VELMORA_BACKTEST_DEMO, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

}  // namespace

TEST(BacktestDemo, AnswersHelpWithItsUsage) {
    velmora::testing::TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        const DemoRun run = run_demo(dir.path(), {flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.out.rfind("usage: backtest_demo [bars.csv] [ma_period]\n", 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
    const DemoRun extra = run_demo(dir.path(), {"a.csv", "20", "more"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.err.rfind("usage: backtest_demo", 0), 0u) << extra.err;
}

TEST(BacktestDemo, SaysWhichRowsItCouldNotUse) {
    velmora::testing::TempDir dir;
    // Every row of OGDC is unusable: the run fails and its error names them.
    const auto bad = dir.path() / "bad.csv";
    std::ofstream(bad) << "ts,symbol,close\n"
                          "2024-01-15 09:30,OGDC,abc\n"
                          "2024-01-15 09:45,HBL,1\n"
                          "later,OGDC,2\n"
                          "2024-01-15 10:00,OGDC,-\n";
    const DemoRun failed = run_demo(dir.path(), {bad.string()});
    EXPECT_EQ(failed.status, 1);
    const std::string why = "rows of OGDC in CSV file '" + bad.string() +
                            "': 1 row without a readable time, dropped (first at line 4); 2 rows whose close is not a "
                            "positive number, dropped (first at line 2)";
    // The error says why there are no bars, and is the one line that does.
    EXPECT_EQ(failed.err, "backtest_demo: No bars for OGDC between the first bar and the last bar: " + why + "\n");

    // A vendor's file the run can use once a few rows are set aside: one
    // line names them all, and the run goes on.
    const auto vendor = dir.path() / "vendor.csv";
    std::ofstream out(vendor);
    out << "timestamp,close,volume\n";
    for (int day = 2; day <= 25; ++day) {
        out << "2024-01-" << (day < 10 ? "0" : "") << day << "T10:00:00+05:00," << 100 + day % 7 << ","
            << (day == 5 ? "\"1,234,567\"" : "1000") << "\n";
        if (day == 9) out << "2024-01-09T10:00:00+05:00,0.5,1000\n";
    }
    out.close();
    const DemoRun used = run_demo(dir.path(), {vendor.string(), "3"});
    EXPECT_EQ(used.status, 0) << used.err;
    EXPECT_EQ(std::count(used.err.begin(), used.err.end(), '\n'), 1) << used.err;
    EXPECT_NE(used.err.find("1 row whose volume is missing or not a finite number, taken as 0 (first at line 5); 1 row "
                            "repeating the time of an earlier row, dropped (first at line 10)"),
              std::string::npos)
        << used.err;
    EXPECT_NE(used.out.find("Bars          24 "), std::string::npos) << used.out;

    // The bundled sample is clean: nothing on standard error.
    const DemoRun sample = run_demo(dir.path(), {});
    EXPECT_EQ(sample.status, 0);
    EXPECT_EQ(sample.err, "");
}
