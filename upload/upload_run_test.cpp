// The driver over real files and the real stand-in: how physical lines are
// read, numbered, skipped or refused, and what a failing line leaves behind.
#include "upload_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "check_regions.h"
#include "messages.h"
#include "netserver.h"
#include "node_lines.h"
#include "scratch_dir.h"

namespace {

using namespace node_lines;

// What one run showed the outside world. rc folds the outcome into 0 for all_through and -1 for
// anything else, so a test that must tell the failures apart calls run_upload() itself.
struct RunResult {
    int rc;
    std::string err;
};

// GoogleTest builds a new fixture for each test, so a test starts with its own directory, an empty
// request log and no error record. Within one test all three persist from run to run, and several
// tests below rely on that or allow for it.
class UploadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_program_name("nodelist-upload");
        // A fatal failure in SetUp() keeps the test body from running, so no test works on a
        // missing directory or a server that did not start.
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(server_.start(), "");
        ASSERT_TRUE(write_file(dir_.file("settings"),
                               "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=secret\n"));
        // This has to follow start(), because the server's port is read here. The members are
        // given in order: settings file, error record, host, port.
        paths_ = {dir_.file("settings"), dir_.file("uploaderror"), "127.0.0.1", server_.port()};
    }

    // Writes content over nodes.csv and uploads it with default options. The check is EXPECT_TRUE
    // because the fatal ASSERT macros return without a value and so do not compile in a function
    // that returns a RunResult.
    RunResult run(const std::string& content) {
        EXPECT_TRUE(write_file(dir_.file("nodes.csv"), content));
        return run_file(dir_.file("nodes.csv"));
    }
    RunResult run_file(const std::string& file, UploadOptions options = {},
                       std::int64_t lines_before = 0) {
        options.file = file;
        // The capture spans just the call to run_upload(). GetCapturedStderr() ends it, and
        // GoogleTest allows one stderr capture at a time, so a test must not hold its own while it
        // calls this.
        testing::internal::CaptureStderr();
        const RunOutcome outcome = run_upload(paths_, options, lines_before);
        return {outcome == RunOutcome::all_through ? 0 : -1,
                testing::internal::GetCapturedStderr()};
    }
    // The bodies the server received, in order.
    std::vector<std::string> received() {
        // The log covers the whole life of server_, not just the last run. A test with several
        // runs must subtract the earlier count or skip the earlier bodies.
        std::vector<std::string> bodies;
        // The last argument turns exceptions off: a reply that is not JSON gives a discarded value
        // instead of a parse error thrown here.
        auto requests = nlohmann::json::parse(server_.get("/api/requests"), nullptr, false);
        for (const auto& r : requests) {
            bodies.push_back(r["body"]);
        }
        return bodies;
    }
    [[nodiscard]] std::string record() const { return read_file(paths_.error_record); }

    ScratchDir dir_;
    NetServer server_;
    // Handed to run_upload() on each run, so a test can redirect one member, such as api_port or
    // error_record, before it calls run().
    UploadPaths paths_;
};

TEST_F(UploadRunTest, BlankLinesAreSkippedButCounted) {
    // The address has 7 digits, one short of the 8 that a DevAddr needs.
    const std::string bad = "ABP,2601F2A,p,a," + kNwkSKey + "," + kAppSKey;
    const RunResult r = run("\n" + abp("00000001") + "\n \t\r\n" + otaa("0000000000000002") +
                            "\r\n\r\n" + bad + "\r\n" + abp("00000003") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(received().size(), 2u);
    // The record repeats the bad line without its CR, although the file ends that line with CR LF.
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
    // devices is the number of bodies the case must add to the server's log. A file with nothing
    // to register is a success with 0 devices, not an error.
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
        // The cases share one server, so the count before the run is taken away from the count
        // after it.
        const std::size_t before = received().size();
        const RunResult r = run(c.content);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(received().size() - before, c.devices);
        // Success leaves no record file at all, not an empty one.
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
    // Just two of the mark's three bytes are there. They are not stripped, so the line does not
    // begin with ABP and fails, and the record gives the two bytes back unchanged.
    const RunResult r = run("\xEF\xBB" + abp("00000001") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(record(), "Error : Line 1 - format error\n\xEF\xBB" + abp("00000001") + "\n\n");
}

TEST_F(UploadRunTest, LinesUpTo511CharactersAreSentWholeLongerOnesRefusedWhole) {
    // The length of a line with an empty profile. Padding the profile with 511 - fixed characters
    // then makes a line of exactly 511, however long the other fields are.
    const std::size_t fixed = abp("00000001", "").size();
    const std::string longest = abp("00000001", std::string(511 - fixed, 'x'));
    ASSERT_EQ(longest.size(), 511u);
    // The line end does not count towards the limit: the first line takes 513 bytes in the file
    // with its CR LF and is still accepted.
    RunResult r = run(longest + "\r\n" + longest + "\n" + abp("00000002"));
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(received().size(), 3u);
    // The closing quote right after the last x shows that the profile reached the server uncut.
    EXPECT_NE(received()[0].find(std::string(511 - fixed, 'x') + "\""), std::string::npos);

    // One character over the limit, 512 in all.
    const std::string too_long = abp("00000003", std::string(512 - fixed, 'y'));
    r = run(abp("00000004") + "\n" + too_long + "\n" + abp("00000005") + "\n");
    EXPECT_EQ(r.rc, -1);
    // Three bodies come from the first run and one from device 4. Device 5 stands after the
    // refused line, so it is not sent.
    EXPECT_EQ(received().size(), 4u) << "a piece of the long line or a later line was sent";
    // The record holds just the first 511 characters of a line that is too long. It also starts
    // over with this run: the next check expects the new failure alone, without this one.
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
    // A second server with room for one device. It takes the place of server_ for this test once
    // api_port is changed, while the settings and the record stay the same.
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

    // The port stays in paths_ but nothing listens there any more, so the next run fails to
    // connect instead of being refused with a status.
    full.stop();
    r = run(otaa("0000000000000001") + "\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(record(),
              "Error : Line 1 - Devaddr 0000000000000001 not registered, network server "
              "unreachable\n" +
                  otaa("0000000000000001") + "\n\n");
    // The reason in the middle comes from the failed connection and its wording may vary, so only
    // the start and the end of the message are compared.
    EXPECT_EQ(r.err.rfind("nodelist-upload: line 1: network server unreachable: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(0 devices registered before it)\n"), std::string::npos) << r.err;
}

TEST_F(UploadRunTest, RecordThatCannotBeWrittenIsReported) {
    // The folder "missing" does not exist, so the record cannot be created. The line's own error
    // is still printed, and printed first.
    paths_.error_record = dir_.file("missing/uploaderror");
    const RunResult r = run("OTAA\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err,
              "nodelist-upload: line 1: DevEUI is missing (0 devices registered before it)\n"
              "nodelist-upload: cannot write the error record " +
                  paths_.error_record + ": No such file or directory\n");
}

// A report that cannot be written fails a run whose lines all went through,
// and says why.
TEST_F(UploadRunTest, ReportThatCannotBeWrittenFailsTheRun) {
    ASSERT_TRUE(write_file(dir_.file("nodes.csv"), abp(1) + "\n"));
    // The same good line is run twice, as an upload and as a check. The check still prints its
    // summary after the report has failed, and the result is -1 although no line is bad.
    const struct {
        const char* name;
        bool check;
        std::string err;
    } cases[] = {
        {"run", false,
         "nodelist-upload: cannot write the report /dev/full: No space left on device\n"},
        {"--check", true,
         "nodelist-upload: cannot write the report /dev/full: No space left on device\n"
         "nodelist-upload: 1 line checked, 0 bad\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadOptions options;
        options.check = c.check;
        // On Linux this device opens normally and fails writes with "No space left on device",
        // which gives a write error without filling a disk.
        options.report_file = "/dev/full";
        const RunResult r = run_file(dir_.file("nodes.csv"), options);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(UploadRunTest, ReadErrorFails) {
    // A folder can be opened for reading on Linux, and it is the read that fails. That reaches the
    // read error path rather than the one for a file that cannot be opened.
    ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0755), 0);
    const RunResult r = run_file(dir_.file("folder"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "Error reading file: Is a directory\n");
}

// The objects of a JSON Lines report.
std::vector<nlohmann::json> report_objects(const std::string& text) {
    std::vector<nlohmann::json> objects;
    // Only text that ends in a newline becomes an object: "{}\n{}" gives one, not two. A report
    // cut off in its last line therefore fails the size checks of the callers.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        objects.push_back(nlohmann::json::parse(text.substr(at, end - at), nullptr, false));
    }
    return objects;
}

// A CSV file and the node list that holds the same devices send the same
// bodies, in the same order, to the same paths.
TEST_F(UploadRunTest, CsvSendsWhatItsNodeListSends) {
    // The rows cover a byte-order mark, semicolons as separators, header names in other spellings,
    // and identifiers with dashes or colons. The row of bare separators is skipped. The last row
    // has no mode and is sent as OTAA, and its quoted profile contains a line break.
    const std::string csv =
        "\xEF\xBB\xBF"
        "Mode;Dev EUI;JoinEUI;AppKey;DevAddr;NwkSKey;AppSKey;Profile;AppArgs\r\n"
        "otaa;70-B3-D5-7E-D0-00-12-34;;" +
        kAppKey +
        ";;;;class-a;\"port=2\"\r\n"
        "ABP;;;;26:01:1F:22;" +
        kNwkSKey + ";" + kAppSKey +
        ";\"class;b\";x\r\n"
        ";;;;;;;;\r\n"
        ";70B3D57ED0001235;70B3D57ED0000001;" +
        kAppKey + ";;;;\"two\nlines\";a\r\n";
    ASSERT_TRUE(write_file(dir_.file("devices.csv"), csv));
    RunResult r = run_file(dir_.file("devices.csv"), {.csv = true});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> from_csv = received();
    ASSERT_EQ(from_csv.size(), 3u);
    // The literal is split after \x01 because b is a hex digit: written together, \x01b would be
    // read as one character.
    const std::string abp_line =
        "ABP,26011F22,class\x01"
        "b,x," +
        kNwkSKey + "," + kAppSKey;
    // The same three devices as node list lines. A dash stands where the first CSV row has an
    // empty JoinEUI.
    r = run("OTAA,70B3D57ED0001234,class-a,port=2,-," + kAppKey + "\n" + abp_line + "\n" +
            "OTAA,70B3D57ED0001235,two\x02"
            "lines,a,70B3D57ED0000001," +
            kAppKey + "\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> from_list = received();
    // The log still begins with the three bodies of the CSV run. They are dropped so that only
    // those of the node list remain.
    from_list.erase(from_list.begin(), from_list.begin() + 3);
    ASSERT_EQ(from_list.size(), 3u);
    // The node list cannot hold a separator or a line break in a field: \x01
    // and \x02 stand for them there.
    from_list[1].replace(from_list[1].find("\\u0001"), 6, ";");
    from_list[2].replace(from_list[2].find("\\u0002"), 6, "\\u000a");
    EXPECT_EQ(from_csv, from_list);
    // The first two requests are those of the CSV run: the OTAA device goes to /api/devices, the
    // ABP device to /api/nodes.
    const auto requests = nlohmann::json::parse(server_.get("/api/requests"));
    EXPECT_EQ(requests[0]["path"], "/api/devices");
    EXPECT_EQ(requests[1]["path"], "/api/nodes");
}

TEST_F(UploadRunTest, CsvHeaderThatCannotBeUsedStopsBeforeAnything) {
    using namespace std::string_literals;
    // The s suffix matters for the UTF-16 contents: it keeps the NUL bytes, while a plain literal
    // turned into a std::string would end at the first one.
    const struct {
        const char* name;
        std::string content;
        std::string err;
    } cases[] = {
        {"UTF-16 with its mark",
         "\xFF\xFE"
         "D\0e\0v\0E\0U\0I\0\n\0"s,
         "is UTF-16 text: save it as UTF-8 CSV (\"CSV UTF-8\") and try again\n"},
        {"UTF-16 without a mark", "D\0e\0v\0E\0U\0I\0\n\0"s,
         "is UTF-16 text: save it as UTF-8 CSV (\"CSV UTF-8\") and try again\n"},
        {"missing column", "DevAddr,NwkSKey,profile\n" + abp(1) + "\n",
         "line 1: the header has no column AppSKey\n"},
        {"no header at all", "\n\n", "has no header row: --csv needs one that names the columns\n"},
    };
    // There is no password here, so a run that got as far as reading the settings would print a
    // warning and break the count of one line below.
    ASSERT_TRUE(write_file(paths_.settings_file, "LORA_LRNTS_USERNAME=admin\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir_.file("devices.csv"), c.content));
        // Done by hand instead of through run_file(), whose -1 would not tell unusable_input from
        // a failed line.
        testing::internal::CaptureStderr();
        const RunOutcome outcome = run_upload(
            paths_,
            {.file = dir_.file("devices.csv"), .csv = true, .report_file = dir_.file("report")});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, RunOutcome::unusable_input);
        // One line; no settings warning: the settings were not read.
        EXPECT_EQ(lines_in(err), 1) << err;
        // Only the end is compared; what stands before it on the line is left open.
        EXPECT_TRUE(err.ends_with(c.err)) << err;
        EXPECT_TRUE(received().empty());
        EXPECT_FALSE(path_exists(paths_.error_record));
        EXPECT_FALSE(path_exists(dir_.file("report")));
    }
}

TEST_F(UploadRunTest, CsvFailingRowsGoToTheRecordAndBackAsCsv) {
    const std::string header = "DevAddr,NwkSKey,AppSKey,Profile,AppArgs,Note\n";
    const std::string bad1 = "2601F22," + kNwkSKey + "," + kAppSKey + ",p,a,\"seven\ndigits\"\n";
    const std::string bad2 = "26011F24,,,p,a,x\n";
    const std::string csv = header + "26011F21," + kNwkSKey + "," + kAppSKey + ",p,a,\n" + bad1 +
                            "26011F23," + kNwkSKey + "," + kAppSKey + ",p,a,\n" + bad2;
    ASSERT_TRUE(write_file(dir_.file("devices.csv"), csv));
    const RunResult r =
        run_file(dir_.file("devices.csv"),
                 {.keep_going = true, .failed_file = dir_.file("bad.csv"), .csv = true});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(received().size(), 2u);
    EXPECT_EQ(r.err,
              "nodelist-upload: warning: line 1: columns not used: Note\n"
              "nodelist-upload: line 3: DevAddr must be 8 hex digits, got 7 characters "
              "(1 device registered before it)\n"
              "nodelist-upload: line 6: NwkSKey is missing (2 devices registered before it)\n"
              "nodelist-upload: 2 devices registered, 2 lines failed\n");
    // With keep_going both failures of the run are in the record, in file order. substr() takes
    // off the row's final newline but leaves the one inside the quotes.
    EXPECT_EQ(record(), form_b(3, "2601F22", bad1.substr(0, bad1.size() - 1)) +
                            form_b(6, "26011F24", bad2.substr(0, bad2.size() - 1)));
    // The failed rows are copied as they were written, quotes and unused column included, under
    // the original header.
    EXPECT_EQ(read_file(dir_.file("bad.csv")), header + bad1 + bad2);

    // The file of failed rows is a CSV file again.
    const RunResult again = run_file(dir_.file("bad.csv"), {.check = true, .csv = true});
    EXPECT_EQ(again.rc, -1);
    EXPECT_NE(again.err.find("nodelist-upload: 2 lines checked, 2 bad\n"), std::string::npos)
        << again.err;
}

TEST_F(UploadRunTest, FirstLineThatLooksLikeAHeaderSuggestsCsv) {
    RunResult r = run("DevEUI,AppKey\n" + abp(1) + "\n");
    EXPECT_EQ(r.err,
              "nodelist-upload: line 1: the line begins with neither ABP nor OTAA (is this a CSV "
              "file with a header? try --csv) (0 devices registered before it)\n");
    // Only the first line: a later one is an ordinary bad line.
    r = run(abp(1) + "\nmode,DevAddr\n");
    EXPECT_EQ(r.err,
              "nodelist-upload: line 2: the line begins with neither ABP nor OTAA "
              "(1 device registered before it)\n");
}

// Every outcome in the report, in line order, with the summary; no key
// material in it nor in the --verbose lines.
TEST_F(UploadRunTest, ReportHoldsEveryLineAndNoKeys) {
    NetServer full;
    ASSERT_EQ(full.start({.capacity = 1}), "");
    paths_.api_port = full.port();
    // With from_line 2 the first device is skipped and does not use up the single place. Device 2
    // takes it, device 3 is refused, the fourth line is malformed, and the OTAA device still
    // registers because keep_going carries on.
    const std::string list =
        abp(1) + "\n" + abp(2) + "\n" + abp(3) + "\nABP,123\n" + otaa("70B3D57ED0001234") + "\n";
    ASSERT_TRUE(write_file(dir_.file("nodes.csv"), list));
    // The report name "-" means standard output, so stdout is captured here while run_file()
    // captures stderr; the two captures do not disturb each other.
    testing::internal::CaptureStdout();
    RunResult r =
        run_file(dir_.file("nodes.csv"),
                 {.keep_going = true, .from_line = 2, .report_file = "-", .verbose = true});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.rc, -1);
    const auto objects = report_objects(out);
    ASSERT_EQ(objects.size(), 6u) << out;
    // The summary's 5 lines include the skipped one: 2 registered, 2 failed, 0 not tried, and 1
    // skipped. The "1 device registered before it" in the messages leaves the skipped device out.
    const nlohmann::json expected[] = {
        {{"line", 1},
         {"mode", "ABP"},
         {"key", "00000001"},
         {"outcome", "skipped"},
         {"status", nullptr},
         {"message", nullptr}},
        {{"line", 2},
         {"mode", "ABP"},
         {"key", "00000002"},
         {"outcome", "registered"},
         {"status", 204},
         {"message", nullptr}},
        {{"line", 3},
         {"mode", "ABP"},
         {"key", "00000003"},
         {"outcome", "refused"},
         {"status", 500},
         {"message",
          "line 3: the network server refused the device with status 500: the device table is full "
          "(1 device "
          "registered before it)"}},
        {{"line", 4},
         {"mode", "ABP"},
         {"key", "123"},
         {"outcome", "bad"},
         {"status", nullptr},
         {"message",
          "line 4: DevAddr must be 8 hex digits, got 3 characters (1 device "
          "registered before it)"}},
        // The stand-in's capacity is per table: OTAA devices have room.
        {{"line", 5},
         {"mode", "OTAA"},
         {"key", "70B3D57ED0001234"},
         {"outcome", "registered"},
         {"status", 204},
         {"message", nullptr}},
        {{"summary", {{"lines", 5}, {"registered", 2}, {"failed", 2}, {"not_tried", 0}}}},
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(objects[i], expected[i]) << i;
    }
    // --verbose: each request with its status and time, the challenge first.
    const std::regex verbose(
        R"(nodelist-upload: POST /api/nodes: HTTP/1\.1 401 Unauthorized \(\d+ ms\)
nodelist-upload: POST /api/nodes: HTTP/1\.1 204 No Content \(\d+ ms\)
nodelist-upload: POST /api/nodes: HTTP/1\.1 500 Internal Server Error \(\d+ ms\)
)");
    EXPECT_TRUE(std::regex_search(r.err, verbose)) << r.err;
    // The last entry is the password from the settings file; the other three are device keys that
    // stand in the list.
    for (const std::string& key : {kNwkSKey, kAppSKey, kAppKey, std::string("secret")}) {
        EXPECT_EQ(out.find(key), std::string::npos) << key;
        EXPECT_EQ(r.err.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(r.err.find("Authorization"), std::string::npos);
    EXPECT_EQ(r.err.find('{'), std::string::npos) << "a body in the verbose lines";

    // A stop: the line that stopped, then the rest not tried. An unreachable
    // server stops even --keep-going.
    full.stop();
    r = run_file(dir_.file("nodes.csv"), {.report_file = dir_.file("report")});
    auto stopped = report_objects(read_file(dir_.file("report")));
    ASSERT_EQ(stopped.size(), 6u);
    EXPECT_EQ(stopped[0]["outcome"], "unreachable");
    EXPECT_EQ(stopped[0]["status"], nullptr);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(stopped[i]["outcome"], "not_tried") << i;
        EXPECT_EQ(stopped[i]["line"], i + 1);
    }
    // A line that was not tried is still read for its key, even this one, which would have failed.
    EXPECT_EQ(stopped[3]["key"], "123");
    EXPECT_EQ(stopped[5]["summary"],
              nlohmann::json::parse(R"({"lines":5,"registered":0,"failed":1,"not_tried":4})"));

    // The same with --keep-going: the lines not tried go to the --failed file too.
    r = run_file(dir_.file("nodes.csv"), {.keep_going = true,
                                          .failed_file = dir_.file("bad.csv"),
                                          .report_file = dir_.file("report")});
    stopped = report_objects(read_file(dir_.file("report")));
    ASSERT_EQ(stopped.size(), 6u);
    EXPECT_EQ(stopped[4]["outcome"], "not_tried");
    EXPECT_EQ(stopped[5]["summary"],
              nlohmann::json::parse(R"({"lines":5,"registered":0,"failed":1,"not_tried":4})"));
    // The line that met the dead server and the four after it make up the whole list again, so
    // this file can be used for the next attempt.
    EXPECT_EQ(read_file(dir_.file("bad.csv")), list);

    // --check: checked or bad, nothing sent.
    r = run_file(dir_.file("nodes.csv"), {.check = true, .report_file = dir_.file("report")});
    auto checked = report_objects(read_file(dir_.file("report")));
    ASSERT_EQ(checked.size(), 6u);
    EXPECT_EQ(checked[2]["outcome"], "checked");
    EXPECT_EQ(checked[3]["outcome"], "bad");
    EXPECT_EQ(checked[5]["summary"],
              nlohmann::json::parse(R"({"lines":5,"registered":0,"failed":1,"not_tried":0})"));
}

TEST_F(UploadRunTest, CsvReportKeysAreTheDigitsWithoutSeparators) {
    ASSERT_TRUE(write_file(dir_.file("devices.csv"),
                           "DevEUI,AppKey\n\"70:B3:D5:7E:D0:00:12:34\"," + kAppKey + "\n,\n"));
    const RunResult r =
        run_file(dir_.file("devices.csv"), {.csv = true, .report_file = dir_.file("report")});
    EXPECT_EQ(r.rc, 0) << r.err;
    const auto objects = report_objects(read_file(dir_.file("report")));
    // One object for the device and one for the summary. The row that is only a comma is blank and
    // gets no object.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["key"], "70B3D57ED0001234");
    EXPECT_EQ(objects[0]["line"], 2);
    EXPECT_EQ(objects[0]["outcome"], "registered");
}

// --check over a regular file shares the file among threads in parts, and
// reads only the parts that hold a line with something to say: whatever the
// parts' size, a run says, exits and leaves exactly what a run that reads
// every line itself does.
TEST_F(UploadRunTest, CheckInPartsSaysWhatCheckLineByLineSays) {
    if (usable_processors() < 2) {
        GTEST_SKIP() << "one processor: --check reads every line itself";
    }
    // The 600 characters of the profile alone put this line over the limit of 511.
    const std::string long_line = abp("00000010", std::string(600, 'p'));
    const std::string warned = "OTAA,70B3D57ED0001234,class-a,port=2,70B3D57E," + kAppKey;
    const struct {
        const char* name;
        bool csv;
        std::string content;
    } cases[] = {
        {"good lines only", false, abp_lines(40)},
        {"bad lines here and there", false,
         "OTAA\n" + abp_lines(5) + "ABP,1234\n" + abp_lines(7) + "\n\n  \n" + warned + "\n" +
             abp_lines(3) + "ABP,0000000G," + kNwkSKey + "," + kAppSKey},
        {"line ends of every kind", false,
         "\xEF\xBB\xBF" + abp(1) + "\r\n" + abp(2) + "\r" + abp(3) + "\n\r\n\r" + abp(4) +
             "\r\rOTAA\r\n" + abp(5)},
        {"a byte-order mark before a bad line", false,
         "\xEF\xBB\xBF"
         "OTAA\n" +
             abp_lines(9)},
        {"lines that look like a header", false,
         "\n\n \nDevAddr,NwkSKey\n" + abp_lines(3) + "DevEUI,AppKey\n"},
        {"a good first line, then one that looks like a header", false,
         abp_lines(3) + "DevEUI,AppKey\n"},
        {"long lines", false,
         abp_lines(4) + long_line + "\n" + abp_lines(4) + std::string(3000, 'x') + "\n" + abp(9) +
             "\n" + long_line},
        {"non-UTF-8 profile", false, abp_lines(6) + abp(7, "caf\xE9") + "\n" + abp_lines(6)},
        {"CSV rows", true,
         "\xEF\xBB\xBF"
         "Mode,DevAddr,Profile,AppArgs,NwkSKey,AppSKey\r\n" +
             [] {
                 std::string rows;
                 for (int n = 1; n <= 30; ++n) {
                     for (const std::string& field :
                          {"ABP," + devaddr(n) + ",p,a,", kNwkSKey + ",", kAppSKey}) {
                         rows += field;
                     }
                     rows += n % 7 == 0 ? "\r\n" : "\n";
                     if (n == 11) {
                         rows += ",,,,,\n\nABP,123,p,a,,\n";
                     }
                 }
                 return rows;
             }()},
        {"CSV rows with quotes", true,
         "DevAddr;NwkSKey;AppSKey;Profile\n" + devaddr(1) + ";" + kNwkSKey + ";" + kAppSKey +
             ";p\n" + devaddr(2) + ";" + kNwkSKey + ";" + kAppSKey + ";\"two\nlines\"\n" +
             devaddr(3) + ";" + kNwkSKey + ";" + kAppSKey + ";\"x;\"\"y\"\"\"\nZZ;;;\n" +
             devaddr(4) + ";" + kNwkSKey + ";" + kAppSKey + ";\"open\n" + devaddr(5) + "\n"},
    };
    // Puts everything a run leaves into one string: exit code, messages, failed lines and record.
    // The labels keep text that moved from one part to another from comparing equal.
    const auto outcome = [this](const std::string& file, UploadOptions options) {
        ::unlink(dir_.file("failed").c_str());
        ::unlink(paths_.error_record.c_str());
        // The run must be over before the files are read below. options is a copy, so moving from
        // it leaves the caller's set intact for the next part size.
        const RunResult r = run_file(file, std::move(options));
        return std::to_string(r.rc) + "\n" + r.err + "--failed:\n" +
               read_file(dir_.file("failed")) + "record:\n" + record();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir_.file("list"), c.content));
        for (const bool keep : {false, true}) {
            UploadOptions options{.check = true, .keep_going = keep, .csv = c.csv};
            if (keep) {
                options.failed_file = dir_.file("failed");
            }
            // A size of 0 gives the reference run, the one that reads each line itself. The
            // results for the other sizes are compared with it.
            options.check_region_bytes = 0;
            const std::string line_by_line = outcome(dir_.file("list"), options);
            // With parts of 1 byte a boundary falls between any two bytes, also inside the
            // byte-order mark, between a CR and its LF, and within quotes. The larger sizes move
            // the boundaries to other places in the lines.
            for (const std::int64_t part : {1, 2, 5, 64, 101, 250, 4096}) {
                SCOPED_TRACE(part);
                options.check_region_bytes = part;
                EXPECT_EQ(outcome(dir_.file("list"), options), line_by_line);
            }
        }
    }
    // After all those runs the log is still empty: a check sends no device.
    EXPECT_TRUE(received().empty());
}

// --server and --settings take the place of the build's API address and
// settings file.
TEST_F(UploadRunTest, ServerAndSettingsOptions) {
    // This server has other credentials than the fixture's settings file, so the run passes only
    // if both options take effect. The password contains a space and is therefore quoted in the
    // settings file.
    NetServer other;
    ASSERT_EQ(other.start({.user = "operator", .password = "pw 2"}), "");
    ASSERT_TRUE(write_file(dir_.file("laptop-settings"),
                           "LORA_LRNTS_USERNAME=operator\nLORA_LRNTS_PASSWORD=\"pw 2\"\n"));
    ASSERT_TRUE(write_file(dir_.file("nodes.csv"), abp(1) + "\n"));
    // paths_ still names server_ and its settings. The address ends in a slash, and the device
    // must still arrive under /api/nodes.
    const RunResult r = run_file(
        dir_.file("nodes.csv"), {.server = "http://127.0.0.1:" + std::to_string(other.port()) + "/",
                                 .settings_file = dir_.file("laptop-settings")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(received().empty()) << "sent to the build's address";
    EXPECT_NE(other.get("/api/nodes").find("00000001"), std::string::npos);
}

}  // namespace
