// The shortcut past check_device against check_device itself, for node-list
// lines and for CSV rows: a device it calls plainly good must pass with
// nothing to warn about, and the common good lines and rows must take it.
// Anything else is left to check_device, whose messages stay the only ones.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "csv_source.h"
#include "node_line.h"
#include "node_lines.h"

namespace {

using namespace std::string_literals;

using node_lines::kAppKey;
using node_lines::kAppSKey;
using node_lines::kNwkSKey;

const std::string kDevAddr = "26011F2A";
const std::string kDevEui = "70B3D57ED0001234";
const std::string kAppEui = "70B3D57ED0000001";
// Thirty-two digits with lower-case letters among them, so the cases that use it hold only if
// lower-case hex counts as plain too.
const std::string kLowerKey = "0f0e0d0c0b0a09080706050403020100";

// The shortcut's verdict on `fields` (views into `text`, whose byte sets are
// `classes`) is `plain`, and a plainly good device passes check_device
// without a warning.
void expect_verdict(const char* name, const DeviceFields& fields, std::string_view text,
                    const byte_scan::Classes& classes, bool plain) {
    const bool taken = plainly_good(fields, text, classes);
    EXPECT_EQ(taken, plain) << name;
    std::string warning;
    const auto failure = check_device(fields, warning);
    // Only this direction is judged. After a false verdict the device may be good or bad, so what
    // check_device said is left alone; a true verdict demands both no failure and an empty
    // warning.
    if (taken) {
        EXPECT_FALSE(failure.has_value()) << name;
        EXPECT_EQ(warning, "") << name;
    }
}

// Puts each line through cut_line and split_node_line first, because plainly_good needs the fields
// together with the byte classes that the split fills in. The false cases cover wrong lengths,
// wrong bytes, missing or misplaced fields and a line too long for one span.
TEST(PlainlyGood, NodeListLines) {
    const std::string abp = "ABP," + kDevAddr + ",class-a,none," + kNwkSKey + "," + kAppSKey;
    // Ends in a comma, so that a case appends the AppEUI and AppKey. Appending the key alone puts
    // it in the AppEUI's place and leaves no sixth field.
    const std::string otaa_head = "OTAA," + kDevEui + ",class-a,port=2,";
    // The NUL case needs the s suffix on its literal: a plain "\0" would append nothing and leave
    // a key of 31 digits. With it the key is 32 characters long, so its length alone cannot give
    // it away.
    const struct {
        const char* name;
        std::string line;
        bool plain;  // the shortcut is taken
    } cases[] = {
        {"abp", abp, true},
        {"abp with CRLF", abp + "\r\n", true},
        {"runs of commas", "ABP,,," + kDevAddr + ",class-a,,,none,," + kNwkSKey + ",,," + kAppSKey,
         true},
        {"lower-case hex", "ABP,26011f2a,p,a," + kLowerKey + "," + kLowerKey, true},
        {"keys where profile and appargs belong",
         "ABP," + kDevAddr + "," + kNwkSKey + "," + kAppSKey, false},
        {"otaa with appeui", otaa_head + kAppEui + "," + kAppKey, true},
        {"otaa with '-' for appeui", otaa_head + "-," + kAppKey, false},
        {"otaa with a mistyped appeui", otaa_head + kAppEui.substr(1) + "," + kAppKey, false},
        {"otaa without appkey", otaa_head + kAppKey, false},
        {"UTF-8 profile", "ABP," + kDevAddr + ",caf\xc3\xa9,none," + kNwkSKey + "," + kAppSKey,
         false},
        {"appargs not UTF-8", "ABP," + kDevAddr + ",p,\xff," + kNwkSKey + "," + kAppSKey, false},
        {"non-ASCII after the sixth field", abp + ",\xc3\xa9", false},
        {"DevAddr of 9 digits", "ABP,26011F2A0,p,a," + kNwkSKey + "," + kAppSKey, false},
        {"DevAddr with 'g'", "ABP,26011F2g,p,a," + kNwkSKey + "," + kAppSKey, false},
        {"DevAddr with a digit's top bit set", "ABP,26011F2\xb0,p,a," + kNwkSKey + "," + kAppSKey,
         false},
        {"NUL in NwkSKey",
         "ABP," + kDevAddr + ",p,a," + kNwkSKey.substr(0, 31) + "\0"s + "," + kAppSKey, false},
        {"AppSKey of 33 digits", abp + "0", false},
        {"AppSKey missing", "ABP," + kDevAddr + ",p,a," + kNwkSKey, false},
        {"a line of 511 characters",
         "ABP," + kDevAddr + "," + std::string(511 - 81, 'p') + ",a," + kNwkSKey + "," + kAppSKey,
         true},
        {"a line longer than one span",
         "ABP," + kDevAddr + ",p," + std::string(600, 'a') + "," + kNwkSKey + "," + kAppSKey,
         false},
    };
    for (const auto& c : cases) {
        // The fields become views into this text, so it has to outlive the verdict; the string in
        // the table does.
        const std::string_view line = cut_line(c.line);
        DeviceFields fields;
        byte_scan::Classes classes;
        // Even a line that lacks a key must split without a failure, since the shortcut is what is
        // judged here. ASSERT ends the test before a verdict could rest on fields that were not
        // filled.
        ASSERT_FALSE(split_node_line(line, fields, classes).has_value()) << c.name;
        // Going through string_view compares the characters; two plain pointers would compare
        // addresses.
        if (c.name == std::string_view("a line of 511 characters")) {
            // The fixed part is 4 for "ABP,", 8 for the DevAddr, 1 for a comma, 3 for ",a," and 65
            // for two keys and their comma: 81, so 430 letters make 511. The check catches a
            // changed constant that would shift the length.
            ASSERT_EQ(line.size(), 511U);
        }
        expect_verdict(c.name, fields, line, classes, c.plain);
    }
}

// Here the header decides which column is which, so the OTAA rows can have their keys ahead of the
// profile. An empty JoinEUI is still plain, unlike the '-' for an AppEUI in a node list.
TEST(PlainlyGood, CsvRows) {
    const std::string abp = "DevAddr,profile,appargs,NwkSKey,AppSKey";
    const std::string otaa = "DevEUI,JoinEUI,AppKey,profile,appargs";
    const struct {
        const char* name;
        std::string header, row;
        bool plain;
    } cases[] = {
        {"abp", abp, "26011F22,p,a," + kNwkSKey + "," + kAppSKey, true},
        {"lower-case hex", abp, "26011f22,p,a," + kNwkSKey + "," + kLowerKey, true},
        {"empty profile and appargs", abp, "26011F22,,," + kNwkSKey + "," + kAppSKey, true},
        {"otaa, empty JoinEUI", otaa, kDevEui + ",," + kAppKey + ",p,a", true},
        {"otaa, JoinEUI", otaa, kDevEui + "," + kAppEui + "," + kAppKey + ",p,a", true},
        {"hex with separators", abp, "26-01-1F-22,p,a," + kNwkSKey + "," + kAppSKey, false},
        {"blanks around a key", abp, "26011F22 ,p,a," + kNwkSKey + "," + kAppSKey, false},
        {"quoted fields", abp, R"("26011F22","p",a,)" + kNwkSKey + "," + kAppSKey, false},
        {"UTF-8 profile", abp, "26011F22,caf\xc3\xa9,a," + kNwkSKey + "," + kAppSKey, false},
        {"a row longer than one span", abp + ",notes",
         "26011F22,p,a," + kNwkSKey + "," + kAppSKey + "," + std::string(600, 'n'), false},
        {"DevAddr of 9 digits", abp, "26011F220,p,a," + kNwkSKey + "," + kAppSKey, false},
        {"NUL in AppSKey", abp, "26011F22,p,a," + kNwkSKey + "," + kAppSKey.substr(1) + "\0"s,
         false},
        {"short JoinEUI", otaa, kDevEui + "," + kAppEui.substr(2) + "," + kAppKey + ",p,a", false},
    };
    for (const auto& c : cases) {
        // Found from the header alone and then used for the row as well, so both are cut the same
        // way.
        const char d = csv_delimiter(c.header);
        CsvRow header;
        header.text = c.header;
        split_csv_row(header, d);
        const CsvHeader h = read_csv_header(header);
        ASSERT_EQ(h.error, "") << c.name;
        CsvRow row;
        row.text = c.row;
        // Set by hand, before the split, because this row is built from a literal.
        row.quoted = c.row.find('"') != std::string::npos;
        split_csv_row(row, d);
        DeviceFields fields;
        ASSERT_FALSE(csv_device(h.columns, row, fields).has_value()) << c.name;
        // Text and classes must come from the same row. With 600 characters of notes that text
        // exceeds one span, although the device's own fields are short.
        expect_verdict(c.name, fields, row.line(), row.classes, c.plain);
    }
}

}  // namespace
