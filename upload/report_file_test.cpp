// The report's objects, exactly, for each outcome; its JSON stays valid
// whatever bytes a line holds; and the file is replaced, not written through.
#include "report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

TEST(ReportObject, EachOutcome) {
    const struct {
        LineOutcomeRecord record;
        std::string expected;
    } cases[] = {
        {{1, DeviceMode::abp, "26011F22", LineResult::registered, 204, ""},
         R"({"line":1,"mode":"ABP","key":"26011F22","outcome":"registered","status":204,"message":null})"},
        {{2, DeviceMode::otaa, "70B3D57ED0001234", LineResult::refused, 500,
          "line 2: the network server refused the device with status 500"},
         R"({"line":2,"mode":"OTAA","key":"70B3D57ED0001234","outcome":"refused","status":500,)"
         R"("message":"line 2: the network server refused the device with status 500"})"},
        {{3, std::nullopt, std::nullopt, LineResult::bad, 0, "line 3: x"},
         R"({"line":3,"mode":null,"key":null,"outcome":"bad","status":null,"message":"line 3: x"})"},
        {{4, DeviceMode::abp, "1", LineResult::unreachable, 0, "m"},
         R"({"line":4,"mode":"ABP","key":"1","outcome":"unreachable","status":null,"message":"m"})"},
        {{5, DeviceMode::abp, "1", LineResult::interrupted, 0, ""},
         R"({"line":5,"mode":"ABP","key":"1","outcome":"interrupted","status":null,"message":null})"},
        {{6, DeviceMode::otaa, "2", LineResult::not_tried, 0, ""},
         R"({"line":6,"mode":"OTAA","key":"2","outcome":"not_tried","status":null,"message":null})"},
        {{7, std::nullopt, std::nullopt, LineResult::skipped, 0, ""},
         R"({"line":7,"mode":null,"key":null,"outcome":"skipped","status":null,"message":null})"},
        {{8589934592, DeviceMode::abp, "3", LineResult::checked, 0, ""},
         R"({"line":8589934592,"mode":"ABP","key":"3","outcome":"checked","status":null,"message":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_object(c.record), c.expected);
    }
    // The four counts differ from one another, so a swapped pair would show. They need not add up:
    // 4 + 3 + 2 is 9 of 10 lines.
    EXPECT_EQ(report_summary({10, 4, 3, 2}),
              R"({"summary":{"lines":10,"registered":4,"failed":3,"not_tried":2}})");
}

TEST(JsonText, AnyBytesGiveValidJson) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"q\"b\\", R"(q\"b\\)"},
        {"\n\t\x01\x7f", R"(\u000a\u0009\u0001\u007f)"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF\xC3(\xE2\x82 \xC0\xAF \xED\xA0\x80",
         "\\ufffd\\ufffd(\\ufffd\\ufffd \\ufffd\\ufffd "
         "\\ufffd\\ufffd\\ufffd"},
    };
    for (const auto& c : cases) {
        const std::string text = json_text(c.in);
        EXPECT_EQ(text, c.out) << testing::PrintToString(c.in);
        // json_text gives only the inside of a string, so the quotes are added here before an
        // independent parser judges it.
        EXPECT_TRUE(nlohmann::json::accept("\"" + text + "\"")) << text;
    }
}

TEST(ReportFileTest, ObjectsThenSummaryInAPrivateFileReplacedWhole) {
    ScratchDir dir;
    const std::string path = dir.file("report.jsonl");
    ASSERT_TRUE(write_file(dir.file("target"), "old"));
    // The link's target is relative, so it resolves inside the scratch directory to the file
    // written just above.
    ASSERT_EQ(symlink("target", path.c_str()), 0);
    {
        ReportFile report(path);
        // open comes before the first add, as ReportFile requires. The status must be "replaced"
        // although a symlink stands at the path.
        ASSERT_EQ(report.file().open(nullptr), OperatorFileStatus::replaced);
        report.add({1, DeviceMode::abp, "26011F22", LineResult::registered, 204, ""});
        report.add({2, std::nullopt, std::nullopt, LineResult::bad, 0, "line 2: x"});
        report.add({3, DeviceMode::abp, "26011F23", LineResult::not_tried, 0, ""});
        // Three short objects stay far below the size that triggers a flush, and the link's target
        // must be untouched both now and after finish().
        EXPECT_EQ(read_file(dir.file("target")), "old") << "written before finish";
        ASSERT_EQ(report.finish(), 0);
    }
    EXPECT_EQ(read_file(dir.file("target")), "old") << "the symlink was followed";
    const std::string text = read_file(path);
    std::vector<nlohmann::json> objects;
    // Takes the text up to each newline, so a last line without one would be missed and the count
    // of four, three records and the summary, would fail.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        objects.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    }
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[1]["outcome"], "bad");
    // Compared as parsed values, so key order does not matter here. The bad line is the one
    // counted as failed.
    EXPECT_EQ(objects[3],
              nlohmann::json::parse(
                  R"({"summary":{"lines":3,"registered":1,"failed":1,"not_tried":1}})"));
    struct stat st {};
    // lstat looks at the path itself, which must now be a regular file and no longer the link.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
