// The exit statuses that the README promises, for the three programs in one
// table: help and version 0, a wrong command line 2 (nodelist-upload without
// a file 255), and the statuses of runs that need neither the gateway's files
// nor a network server. Each usage error prints on standard error only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netserver.h"
#include "node_lines.h"
#include "path_text.h"
#include "process.h"
#include "scratch_dir.h"
#include "test_paths.h"

namespace {

enum class Program { upload, idsync, sim };

// Which streams a case writes on.
enum class Prints { out, err, either };

struct ExitCase {
    const char* name;
    Program program;
    std::vector<std::string> args;  // "@good", "@bad": a node list of that kind
    int status;
    Prints prints;
    bool try_help = false;  // standard error ends with the line pointing to --help
    // Credentials on standard input, for a stand-in that reads them: given
    // to no other case, whose program may be gone before they could be
    // written.
    bool credentials_in = false;
};

std::string path_of(Program program) {
    const std::string stage = std::string(test_paths::build_dir) + "/stage/bin/";
    switch (program) {
        case Program::upload:
            return stage + "nodelist-upload";
        case Program::idsync:
            return stage + "station-id-sync";
        case Program::sim:
            return test_paths::netserver_sim;
    }
    return "";
}

const ExitCase kCases[] = {
    {"upload --help", Program::upload, {"--help"}, 0, Prints::out},
    {"upload -h", Program::upload, {"-h", "@good"}, 0, Prints::out},
    {"upload --version", Program::upload, {"--version"}, 0, Prints::out},
    {"upload -V", Program::upload, {"-V"}, 0, Prints::out},
    {"upload without a file", Program::upload, {}, 255, Prints::err, true},
    {"upload unknown option", Program::upload, {"--bogus", "@good"}, 2, Prints::err, true},
    {"upload unknown letter", Program::upload, {"-x", "@good"}, 2, Prints::err, true},
    {"upload missing value", Program::upload, {"@good", "--timeout"}, 2, Prints::err, true},
    {"upload bad value", Program::upload, {"--from-line", "0", "@good"}, 2, Prints::err, true},
    {"upload --check, all good", Program::upload, {"--check", "@good"}, 0, Prints::either},
    {"upload --check, a bad line", Program::upload, {"--check", "@bad"}, 255, Prints::either},
    {"upload, file missing", Program::upload, {"/nonexistent/nodes.csv"}, 255, Prints::err},

    {"idsync --help", Program::idsync, {"--help"}, 0, Prints::out},
    {"idsync -h", Program::idsync, {"-h"}, 0, Prints::out},
    {"idsync --version", Program::idsync, {"--version"}, 0, Prints::out},
    {"idsync unknown option", Program::idsync, {"--bogus"}, 2, Prints::err},
    {"idsync operand", Program::idsync, {"operand"}, 2, Prints::err},
    {"idsync --dry-run with --check", Program::idsync, {"--dry-run", "--check"}, 2, Prints::err},

    {"sim --help", Program::sim, {"--help"}, 0, Prints::out},
    {"sim -h", Program::sim, {"-h"}, 0, Prints::out},
    {"sim --version", Program::sim, {"--version"}, 0, Prints::out},
    {"sim -V", Program::sim, {"-V"}, 0, Prints::out},
    {"sim unknown option", Program::sim, {"--bogus"}, 2, Prints::err, true},
    {"sim without --credentials", Program::sim, {"--port", "0"}, 2, Prints::err, true},
    {"sim bad port", Program::sim, {"--credentials", "-", "--port", "65536"}, 2, Prints::err, true},
    {"sim operand", Program::sim, {"--credentials", "-", "extra"}, 2, Prints::err, true},
    {"sim credentials unreadable",
     Program::sim,
     {"--credentials", "/nonexistent/credentials"},
     2,
     Prints::err},
    {"sim --bind not an address",
     Program::sim,
     {"--credentials", "-", "--bind", "300.0.0.1"},
     2,
     Prints::err},
    {"sim port in use",
     Program::sim,
     {"--credentials", "-", "--port", "@busy"},
     1,
     Prints::err,
     false,
     true},
};

TEST(ExitStatus, EveryProgramKeepsItsPromises) {
    ScratchDir dir;
    const std::string good = dir.file("good.csv");
    const std::string bad = dir.file("bad.csv");
    ASSERT_TRUE(write_file(good, node_lines::abp_lines(2)));
    ASSERT_TRUE(write_file(bad, node_lines::abp_lines(2) + "OTAA\n"));
    NetServer holder;  // a port that is taken
    ASSERT_EQ(holder.start(), "");
    for (const ExitCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {path_of(c.program)};
        for (const std::string& arg : c.args) {
            argv.push_back(arg == "@good"   ? good
                           : arg == "@bad"  ? bad
                           : arg == "@busy" ? std::to_string(holder.port())
                                            : arg);
        }
        ProcessOptions options;
        options.stdin_data = c.credentials_in ? "admin\nsecret\n" : "";
        const ProcessResult r = run_process(argv, options);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (c.prints == Prints::out) {
            EXPECT_NE(r.out, "");
            EXPECT_EQ(r.err, "");
        } else if (c.prints == Prints::err) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err, "");
        }
        if (c.try_help) {
            const std::string hint =
                "\nTry '" + name_of(path_of(c.program)) + " --help' for more information.\n";
            EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
    }
}

// Help and version that cannot be written (standard output on /dev/full):
// exit 1, and one line on standard error says why.
TEST(ExitStatus, HelpOrVersionThatCannotBeWritten) {
    for (const Program program : {Program::upload, Program::idsync, Program::sim}) {
        for (const char* option : {"--help", "--version"}) {
            const std::string name = name_of(path_of(program));
            SCOPED_TRACE(name + " " + option);
            std::vector<std::string> shell = {"/bin/sh", "-c", R"(exec "$0" "$@" >/dev/full)"};
            for (const auto& word : command_for({path_of(program), option})) {
                shell.push_back(word);
            }
            const ProcessResult r = run_process(shell);
            ASSERT_TRUE(r.started);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, name + ": write error: No space left on device\n");
        }
    }
}

}  // namespace
