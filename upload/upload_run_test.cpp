// The driver over real files and the real stand-in: how physical lines are
// read, numbered, skipped or refused, and what a failing line leaves behind.
#include "upload_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "messages.h"
#include "netserver.h"
#include "node_lines.h"
#include "scratch_dir.h"

namespace {

using namespace node_lines;

struct RunResult {
    int rc;
    std::string err;
};

class UploadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_program_name("nodelist-upload");
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(server_.start(), "");
        ASSERT_TRUE(write_file(dir_.file("settings"),
                               "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=secret\n"));
        paths_ = {dir_.file("settings"), dir_.file("uploaderror"), "127.0.0.1", server_.port()};
    }

    RunResult run(const std::string& content) {
        EXPECT_TRUE(write_file(dir_.file("nodes.csv"), content));
        return run_file(dir_.file("nodes.csv"));
    }
    RunResult run_file(const std::string& file, UploadOptions options = {},
                       std::int64_t lines_before = 0) {
        options.file = file;
        testing::internal::CaptureStderr();
        const RunOutcome outcome = run_upload(paths_, options, lines_before);
        return {outcome == RunOutcome::all_through ? 0 : -1,
                testing::internal::GetCapturedStderr()};
    }
    // The bodies the server received, in order.
    std::vector<std::string> received() {
        std::vector<std::string> bodies;
        auto requests = nlohmann::json::parse(server_.get("/api/requests"), nullptr, false);
        for (const auto& r : requests) {
            bodies.push_back(r["body"]);
        }
        return bodies;
    }
    [[nodiscard]] std::string record() const { return read_file(paths_.error_record); }

    ScratchDir dir_;
    NetServer server_;
    UploadPaths paths_;
};

TEST_F(UploadRunTest, BlankLinesAreSkippedButCounted) {
    const std::string bad = "ABP,2601F2A,p,a," + kNwkSKey + "," + kAppSKey;
    const RunResult r = run("\n" + abp("00000001") + "\n \t\r\n" + otaa("0000000000000002") +
                            "\r\n\r\n" + bad + "\r\n" + abp("00000003") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(received().size(), 2u);
    EXPECT_EQ(record(),
              "Error : Line 6 - Devaddr 2601F2A format error or network server node "
              "list is full\n" +
                  bad + "\n\n");
    EXPECT_EQ(r.err,
              "nodelist-upload: line 6: DevAddr must be 8 hex digits, got 7 characters "
              "(2 devices registered before it)\n");
}

// Line numbers do not wrap at 32 bits: counted from 2^31, the bad line of
// "\nOTAA\n" is line 2^31 + 2 in the message and the record.
TEST_F(UploadRunTest, LineNumbersPast32Bits) {
    ASSERT_TRUE(write_file(dir_.file("nodes.csv"), "\nOTAA\n"));
    const RunResult r = run_file(dir_.file("nodes.csv"), {}, 2147483648);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err,
              "nodelist-upload: line 2147483650: DevEUI is missing (0 devices registered before "
              "it)\n");
    EXPECT_EQ(record(), form_a(2147483650, "OTAA"));
}

TEST_F(UploadRunTest, WholeFileGoesThroughSilently) {
    const struct {
        const char* name;
        std::string content;
        std::size_t devices;
    } cases[] = {
        {"empty file", "", 0},
        {"blank lines only", "\n\n  \r\n\t", 0},
        {"last line without newline", abp("00000001") + "\n" + abp("00000002"), 2},
        {"byte-order mark", "\xEF\xBB\xBF" + abp("00000001") + "\r\n", 1},
        {"byte-order mark and blank first line", "\xEF\xBB\xBF\r\n" + abp("00000001"), 1},
        {"lone CR line ends", abp("00000001") + "\r" + abp("00000002") + "\r" + abp("00000003"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = received().size();
        const RunResult r = run(c.content);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(received().size() - before, c.devices);
        EXPECT_FALSE(path_exists(paths_.error_record));
    }
}

// Lines that end in a lone CR are numbered like the others, and none of
// their text is lost.
TEST_F(UploadRunTest, LoneCrEndsALine) {
    const RunResult r =
        run(abp("00000001") + "\r" + abp("00000002") + "\r\r\nOTAA\r" + abp("00000005") + "\r");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(received().size(), 2u);
    EXPECT_EQ(record(), "Error : Line 4 - format error\nOTAA\n\n");
    EXPECT_EQ(r.err,
              "nodelist-upload: line 4: DevEUI is missing (2 devices registered before it)\n");
}

TEST_F(UploadRunTest, BrokenByteOrderMarkIsPartOfTheLine) {
    const RunResult r = run("\xEF\xBB" + abp("00000001") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(record(), "Error : Line 1 - format error\n\xEF\xBB" + abp("00000001") + "\n\n");
}

TEST_F(UploadRunTest, LinesUpTo511CharactersAreSentWholeLongerOnesRefusedWhole) {
    const std::size_t fixed = abp("00000001", "").size();
    const std::string longest = abp("00000001", std::string(511 - fixed, 'x'));
    ASSERT_EQ(longest.size(), 511u);
    RunResult r = run(longest + "\r\n" + longest + "\n" + abp("00000002"));
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(received().size(), 3u);
    EXPECT_NE(received()[0].find(std::string(511 - fixed, 'x') + "\""), std::string::npos);

    const std::string too_long = abp("00000003", std::string(512 - fixed, 'y'));
    r = run(abp("00000004") + "\n" + too_long + "\n" + abp("00000005") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(received().size(), 4u) << "a piece of the long line or a later line was sent";
    EXPECT_EQ(record(), "Error : Line 2 - format error\n" + too_long.substr(0, 511) + "\n\n");
    EXPECT_EQ(r.err,
              "nodelist-upload: line 2: the line is longer than 511 characters "
              "(1 device registered before it)\n");

    // Far longer than any buffer: still one line, refused as a whole.
    r = run(std::string(100000, 'z') + "\n" + abp("00000006") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(received().size(), 4u);
    EXPECT_EQ(record(), "Error : Line 1 - format error\n" + std::string(511, 'z') + "\n\n");
}

TEST_F(UploadRunTest, RefusedAndUnreachableLinesLeaveTheirRecord) {
    NetServer full;
    ASSERT_EQ(full.start({.capacity = 1}), "");
    paths_.api_port = full.port();
    RunResult r = run(abp("00000001") + "\n" + abp("00000002") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(record(),
              "Error : Line 2 - Devaddr 00000002 format error or network server node "
              "list is full\n" +
                  abp("00000002") + "\n\n");
    EXPECT_EQ(r.err,
              "nodelist-upload: line 2: the network server refused the device with status 500: the "
              "device table is full "
              "(1 device registered before it)\n");

    full.stop();
    r = run(otaa("0000000000000001") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(record(),
              "Error : Line 1 - Devaddr 0000000000000001 not registered, network server "
              "unreachable\n" +
                  otaa("0000000000000001") + "\n\n");
    EXPECT_EQ(r.err.rfind("nodelist-upload: line 1: network server unreachable: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(0 devices registered before it)\n"), std::string::npos) << r.err;
}

TEST_F(UploadRunTest, RecordThatCannotBeWrittenIsReported) {
    paths_.error_record = dir_.file("missing/uploaderror");
    const RunResult r = run("OTAA\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err,
              "nodelist-upload: line 1: DevEUI is missing (0 devices registered before it)\n"
              "nodelist-upload: cannot write the error record " +
                  paths_.error_record + ": No such file or directory\n");
}

TEST_F(UploadRunTest, ReadErrorFails) {
    ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0755), 0);
    const RunResult r = run_file(dir_.file("folder"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "Error reading file: Is a directory\n");
}

}  // namespace
