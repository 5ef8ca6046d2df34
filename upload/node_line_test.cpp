/*
 * Runs device lines through parse_node_line and check_node_line and holds both to the same
 * expected results. A line put together from the shared key constants must become either a
 * DeviceRequest, compared by path, body, key field and warning, or a LineFailure, compared by
 * form, key field and message. check_node_line then gets the same line and must reach the same
 * verdict, so a change to one function that misses the other shows up here. Two smaller tables
 * feed check_hex_field and json_escape directly with boundary bytes. The tests share only
 * constants, so they can run in any order.
 */
#include "node_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node_lines.h"

namespace {

using namespace std::string_literals;

using node_lines::kAppKey;
using node_lines::kNwkSKey;

// The expected bodies repeat this value as literal text, so a change here has to be made there as
// well.
const std::string kDevAddr = "26011F2A";
// In lower case: hex digits are sent as written.
const std::string kAppSKey = "0f0e0d0c0b0a09080706050403020100";
const std::string kDevEui = "70B3D57ED0001234";
// Sixteen hex digits. The tests get 15 with substr(1) and 17 by appending "0", and the character
// counts in the expected warnings rest on that length.
const std::string kAppEui = "70B3D57ED0000001";

// Stands below the constants it joins, because objects in one source file are initialised from top
// to bottom. Some cases swap its mode word through substr(3), which relies on a mode word of three
// letters: "ABPX" + kAbp.substr(3) gives "ABPX,26011F2A,...".
const std::string kAbp = "ABP," + kDevAddr + ",class-a,none," + kNwkSKey + "," + kAppSKey;
// Pins the member order and the absence of whitespace as well as the values.
const std::string kAbpBody = R"({"devaddr":"26011F2A","profile":"class-a","appargs":"none",)"
                             R"("nwkskey":"000102030405060708090A0B0C0D0E0F",)"
                             R"("appskey":"0f0e0d0c0b0a09080706050403020100"})";

// A line that must be accepted. Its body is checked twice: as exact text, which pins order and
// escaping, and parsed against the members, which shows that the escaped text decodes back to the
// field values.
struct AcceptedCase {
    const char* name;
    std::string line;
    std::string api_path;
    std::string body;  // exact text
    nlohmann::json members;
};

TEST(ParseNodeLine, AcceptedLinesGiveExactBodies) {
    // Shared by the cases that vary only the layout of kAbp, since they must give the same request
    // as kAbp itself.
    const nlohmann::json abp_members = {{"devaddr", kDevAddr},
                                        {"profile", "class-a"},
                                        {"appargs", "none"},
                                        {"nwkskey", kNwkSKey},
                                        {"appskey", kAppSKey}};
    // The layout cases show that a run of commas separates like a single one, that text after the
    // first CR or LF is dropped, and that fields after the sixth are ignored. An AppEUI of "-" or
    // of 15 digits leaves the appeui member out but still sends the device. In the NUL case the s
    // suffix keeps the bytes after \0, which a plain literal would lose on conversion to
    // std::string, and "c" is a literal of its own because \x1f would otherwise take it in as
    // another hex digit.
    const std::vector<AcceptedCase> cases = {
        {"abp", kAbp, "api/nodes", kAbpBody, abp_members},
        {"abp with CRLF", kAbp + "\r\n", "api/nodes", kAbpBody, abp_members},
        {"abp, LF then more text", kAbp + "\nOTAA,x", "api/nodes", kAbpBody, abp_members},
        {"mode word ABPX", "ABPX" + kAbp.substr(3), "api/nodes", kAbpBody, abp_members},
        {"runs of commas", "ABP,,," + kDevAddr + ",class-a,,,none,," + kNwkSKey + ",,," + kAppSKey,
         "api/nodes", kAbpBody, abp_members},
        {"trailing comma and fields after the sixth", kAbp + ",extra,more,", "api/nodes", kAbpBody,
         abp_members},
        {"otaa with appeui",
         "OTAA," + kDevEui + ",class-c,app=1," + kAppEui + "," + kAppKey,
         "api/devices",
         R"({"deveui":"70B3D57ED0001234","profile":"class-c","appargs":"app=1",)"
         R"("appeui":"70B3D57ED0000001","appkey":"2B7E151628AED2A6ABF7158809CF4F3C"})",
         {{"deveui", kDevEui},
          {"profile", "class-c"},
          {"appargs", "app=1"},
          {"appeui", kAppEui},
          {"appkey", kAppKey}}},
        {"otaa with placeholder appeui",
         "OTAA," + kDevEui + ",p,a,-," + kAppKey,
         "api/devices",
         R"({"deveui":"70B3D57ED0001234","profile":"p","appargs":"a",)"
         R"("appkey":"2B7E151628AED2A6ABF7158809CF4F3C"})",
         {{"deveui", kDevEui}, {"profile", "p"}, {"appargs", "a"}, {"appkey", kAppKey}}},
        {"otaa with 15-digit appeui left out",
         "OTAA," + kDevEui + ",p,a," + kAppEui.substr(1) + "," + kAppKey,
         "api/devices",
         R"({"deveui":"70B3D57ED0001234","profile":"p","appargs":"a",)"
         R"("appkey":"2B7E151628AED2A6ABF7158809CF4F3C"})",
         {{"deveui", kDevEui}, {"profile", "p"}, {"appargs", "a"}, {"appkey", kAppKey}}},
        {"lowercase hex kept",
         "OTAA,70b3d57ed0001234,p,a,70b3d57ed0000001,2b3f4c92420bce57e3989dce43c2c7c5",
         "api/devices",
         R"({"deveui":"70b3d57ed0001234","profile":"p","appargs":"a",)"
         R"("appeui":"70b3d57ed0000001","appkey":"2b7e151628aed2a6abf7158809cf4f3c"})",
         {{"deveui", "70b3d57ed0001234"},
          {"profile", "p"},
          {"appargs", "a"},
          {"appeui", "70b3d57ed0000001"},
          {"appkey", "2b3f4c92420bce57e3989dce43c2c7c5"}}},
        {"blanks kept, tab escaped",
         "ABP," + kDevAddr + ", class a \t, x=1 y=2 ," + kNwkSKey + "," + kAppSKey,
         "api/nodes",
         R"({"devaddr":"26011F2A","profile":" class a \u0009","appargs":" x=1 y=2 ",)"
         R"("nwkskey":"000102030405060708090A0B0C0D0E0F",)"
         R"("appskey":"0f0e0d0c0b0a09080706050403020100"})",
         {{"devaddr", kDevAddr},
          {"profile", " class a \t"},
          {"appargs", " x=1 y=2 "},
          {"nwkskey", kNwkSKey},
          {"appskey", kAppSKey}}},
        {"profile that tries to add members stays one string",
         "ABP," + kDevAddr + R"(,x"}{"devaddr":"00000000,a\")" + "," + kNwkSKey + "," + kAppSKey,
         "api/nodes",
         R"({"devaddr":"26011F2A","profile":"x\"}{\"devaddr\":\"00000000","appargs":"a\\\"",)"
         R"("nwkskey":"000102030405060708090A0B0C0D0E0F",)"
         R"("appskey":"0f0e0d0c0b0a09080706050403020100"})",
         {{"devaddr", kDevAddr},
          {"profile", R"(x"}{"devaddr":"00000000)"},
          {"appargs", R"(a\")"},
          {"nwkskey", kNwkSKey},
          {"appskey", kAppSKey}}},
        {"NUL byte and control characters in appargs",
         "ABP," + kDevAddr +
             ",p,a\0b\x1f"s
             "c," +
             kNwkSKey + "," + kAppSKey,
         "api/nodes",
         R"({"devaddr":"26011F2A","profile":"p","appargs":"a\u0000b\u001fc",)"
         R"("nwkskey":"000102030405060708090A0B0C0D0E0F",)"
         R"("appskey":"0f0e0d0c0b0a09080706050403020100"})",
         {{"devaddr", kDevAddr},
          {"profile", "p"},
          {"appargs",
           "a\0b\x1f"s
           "c"},
          {"nwkskey", kNwkSKey},
          {"appskey", kAppSKey}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedLine parsed = parse_node_line(c.line);
        // get_if gives a null pointer when the variant holds the other alternative, so a wrong
        // outcome reaches the assertion below instead of throwing.
        const auto* request = std::get_if<DeviceRequest>(&parsed);
        // Has to be an ASSERT, because the pointer is dereferenced below. The streamed std::get is
        // evaluated only when the assertion fails, which is when the variant does hold a
        // LineFailure; otherwise it would throw.
        ASSERT_NE(request, nullptr) << std::get<LineFailure>(parsed).message;
        EXPECT_EQ(request->api_path, c.api_path);
        EXPECT_EQ(request->body, c.body);
        // With exceptions switched off, malformed text comes back as a discarded value, so the
        // next line can print the body.
        const auto json = nlohmann::json::parse(request->body, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << request->body;
        // Object comparison ignores member order; the text comparison above covers that.
        EXPECT_EQ(json, c.members);
        // The members are const, and operator[] on a const object must not be given a missing key,
        // so contains picks the name first.
        EXPECT_EQ(request->key_field,
                  c.members.contains("devaddr") ? c.members["devaddr"] : c.members["deveui"]);
        // Starts non-empty so that a check_node_line that leaves the string alone, instead of
        // clearing it for a line without a warning, fails the comparison below.
        std::string warning = "untouched";
        EXPECT_FALSE(check_node_line(c.line, warning).has_value());
        EXPECT_EQ(warning, request->warning);
    }
}

// A line that must be refused. The key field is expected exactly as written, with a leading blank
// or quotes kept, and is empty for a format error.
struct RefusedCase {
    const char* name;
    std::string line;
    RecordForm form;
    std::string key_field;
    std::string message;
};

TEST(ParseNodeLine, RefusedLinesNameTheFieldAndTheFault) {
    // In this table A goes with lines that yield no DevAddr or DevEUI, and B with lines where one
    // was read but it or a later key fails.
    const auto A = RecordForm::format_error;
    const auto B = RecordForm::device_error;
    const std::string neither = "the line begins with neither ABP nor OTAA";
    // Positions in messages count from 1: the X of "2601XF2A" is at 5. Only the first fault is
    // told, and an absent profile or appargs is not one, so a line that ends after DevAddr reports
    // NwkSKey. Because ",," separates like ",", an empty AppEUI field does not hold its place: in
    // "OTAA,<DevEUI>,p,a,,<AppKey>" the AppKey lands in the AppEUI slot and AppKey is reported
    // missing, just as when the column is left out.
    const std::vector<RefusedCase> cases = {
        {"lower-case mode word", "abp" + kAbp.substr(3), A, "", neither},
        {"blank before the mode word", " " + kAbp, A, "", neither},
        {"comma before the mode word", "," + kAbp, A, "", neither},
        {"column titles", "Mode,DevAddr,Profile,AppArgs,NwkSKey,AppSKey", A, "", neither},
        {"empty line", "", A, "", neither},
        {"carriage return only", "\r", A, "", neither},
        {"OTAA alone", "OTAA", A, "", "DevEUI is missing"},
        {"ABP and commas", "ABP,,,", A, "", "DevAddr is missing"},
        {"7-digit DevAddr", "ABP,2601F2A,p,a," + kNwkSKey + "," + kAppSKey, B, "2601F2A",
         "DevAddr must be 8 hex digits, got 7 characters"},
        {"blank before DevAddr", "ABP, " + kDevAddr + ",p,a," + kNwkSKey + "," + kAppSKey, B,
         " " + kDevAddr, "DevAddr must be 8 hex digits, got 9 characters"},
        {"non-hex DevAddr", "ABP,2601XF2A,p,a," + kNwkSKey + "," + kAppSKey, B, "2601XF2A",
         "DevAddr has a non-hex character at position 5"},
        {"31-digit NwkSKey", "ABP," + kDevAddr + ",p,a," + kNwkSKey.substr(1) + "," + kAppSKey, B,
         kDevAddr, "NwkSKey must be 32 hex digits, got 31 characters"},
        {"non-hex NwkSKey", "ABP," + kDevAddr + ",p,a,0001G" + kNwkSKey.substr(5) + "," + kAppSKey,
         B, kDevAddr, "NwkSKey has a non-hex character at position 5"},
        {"31-digit AppSKey", "ABP," + kDevAddr + ",p,a," + kNwkSKey + "," + kAppSKey.substr(1), B,
         kDevAddr, "AppSKey must be 32 hex digits, got 31 characters"},
        {"AppSKey missing", "ABP," + kDevAddr + ",p,a," + kNwkSKey, B, kDevAddr,
         "AppSKey is missing"},
        {"profile and appargs missing", "ABP," + kDevAddr, B, kDevAddr, "NwkSKey is missing"},
        {"CR cuts the line before the keys", "ABP," + kDevAddr + "\r,p,a," + kNwkSKey, B, kDevAddr,
         "NwkSKey is missing"},
        {"quoted DevEUI", "OTAA,\"" + kDevEui + "\",p,a," + kAppEui + "," + kAppKey, B,
         "\"" + kDevEui + "\"", "DevEUI must be 16 hex digits, got 18 characters"},
        {"empty AppEUI field moves AppKey forward", "OTAA," + kDevEui + ",p,a,," + kAppKey, B,
         kDevEui, "AppKey is missing"},
        {"AppEUI column left out", "OTAA," + kDevEui + ",p,a," + kAppKey, B, kDevEui,
         "AppKey is missing"},
        {"31-digit AppKey", "OTAA," + kDevEui + ",p,a,-," + kAppKey.substr(1), B, kDevEui,
         "AppKey must be 32 hex digits, got 31 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedLine parsed = parse_node_line(c.line);
        const auto* failure = std::get_if<LineFailure>(&parsed);
        ASSERT_NE(failure, nullptr) << std::get<DeviceRequest>(parsed).body;
        EXPECT_EQ(failure->form, c.form);
        EXPECT_EQ(failure->key_field, c.key_field);
        EXPECT_EQ(failure->message, c.message);
        std::string warning;
        const auto checked = check_node_line(c.line, warning);
        // Stops the test before the empty optional would be dereferenced.
        ASSERT_TRUE(checked.has_value()) << "check_node_line passed a refused line";
        EXPECT_EQ(checked->form, c.form);
        EXPECT_EQ(checked->key_field, c.key_field);
        EXPECT_EQ(checked->message, c.message);
    }
}

// An AppEUI that is left out is worth a word when it looks like a slip of the
// keyboard, not when it is a placeholder; the device is sent either way.
TEST(ParseNodeLine, MistypedAppEuiIsLeftOutWithAWarning) {
    const std::string left_out = "; it is left out of the request";
    // A warning is expected in two situations: hex digits only but the wrong number of them, or 16
    // characters with exactly one that is not hex. "70B3D57ED00O0001" has a letter O at position
    // 12 and is told; a second O at position 15 makes it pass silently, as do "-" and "none".
    const struct {
        std::string appeui;
        std::string warning;
    } cases[] = {
        {kAppEui, ""},
        {"-", ""},
        {"none", ""},
        {"xxxxxxxxxxxxxxxx", ""},  // 16 characters, none of them hex: a placeholder
        {kAppEui.substr(1), "AppEUI must be 16 hex digits, got 15 characters" + left_out},
        {kAppEui + "0", "AppEUI must be 16 hex digits, got 17 characters" + left_out},
        {"0", "AppEUI must be 16 hex digits, got 1 character" + left_out},
        {"70B3D57ED00O0001", "AppEUI has a non-hex character at position 12" + left_out},
        {"70B3D57ED00O00O1", ""},  // two: not one slip
    };
    const std::string head = "OTAA," + kDevEui + ",p,a,";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appeui);
        std::string line = head;
        line += c.appeui;
        line += ',';
        line += kAppKey;
        const ParsedLine parsed = parse_node_line(line);
        const auto* request = std::get_if<DeviceRequest>(&parsed);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->warning, c.warning);
        // Only the well-formed AppEUI may appear in the body. The placeholders must be left out
        // too, although they give no warning.
        EXPECT_EQ(request->body.find("appeui") != std::string::npos, c.appeui == kAppEui);
        std::string warning;
        EXPECT_FALSE(check_node_line(line, warning).has_value());
        EXPECT_EQ(warning, c.warning);
    }
}

// JSON text must be UTF-8: a profile or appargs that is not gets a warning
// naming the field and the first bad byte, and is sent as it stands.
TEST(ParseNodeLine, ProfileOrAppargsThatIsNotUtf8IsSentWithAWarning) {
    const std::string tail = ": it is sent as it stands, and the network server may refuse it";
    // Byte positions count from 1 within the field and name the start of the bad sequence: "port"
    // followed by the cut E2 82 gives byte 5, not the place where the third byte is lacking. C0 AF
    // is an overlong "/", ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000. When both
    // fields are bad, the two findings are joined by "; " and the tail follows once.
    const struct {
        const char* name;
        std::string profile;
        std::string appargs;
        std::string warning;
    } cases[] = {
        {"ASCII", "class-a", "port=2", ""},
        {"two-, three- and four-byte sequences", "caf\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
        {"a lone continuation byte", "caf\xA9", "a", "profile is not valid UTF-8 (byte 4)" + tail},
        {"a cut sequence at the end", "p", "port\xE2\x82",
         "appargs is not valid UTF-8 (byte 5)" + tail},
        {"an overlong form", "\xC0\xAF", "a", "profile is not valid UTF-8 (byte 1)" + tail},
        {"a surrogate", "p", "\xED\xA0\x80", "appargs is not valid UTF-8 (byte 1)" + tail},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "a", "profile is not valid UTF-8 (byte 1)" + tail},
        {"both fields", "\xFF", "ok\xFE",
         "profile is not valid UTF-8 (byte 1); appargs is not valid UTF-8 (byte 3)" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "ABP,26011F2A,";
        line.append(c.profile).append(",").append(c.appargs).append(",");
        line.append(kNwkSKey).append(",").append(kAppSKey);
        const ParsedLine parsed = parse_node_line(line);
        const auto* request = std::get_if<DeviceRequest>(&parsed);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->warning, c.warning);
        // Searches for the raw bytes, since a JSON parser would reject the ill-formed bodies. This
        // works because no profile in the table holds a character that json_escape changes.
        EXPECT_NE(request->body.find(c.profile), std::string::npos) << "not sent as it stands";
        std::string warning;
        EXPECT_FALSE(check_node_line(line, warning).has_value());
        EXPECT_EQ(warning, c.warning);
    }
    // With a mistyped AppEUI too, both are told.
    std::string warning;
    // The AppEUI warning comes first, although the profile stands earlier in the line.
    EXPECT_FALSE(check_node_line("OTAA," + kDevEui + ",\xFF,a,0," + kAppKey, warning));
    EXPECT_EQ(warning,
              "AppEUI must be 16 hex digits, got 1 character; it is left out of the "
              "request; profile is not valid UTF-8 (byte 1)" +
                  tail);
}

TEST(CheckHexField, DigitsLengthAndAbsence) {
    // The high-byte case holds A, a, F and f with the top bit set, which a check that masks that
    // bit would let through. In the last case the explicit length 4 keeps the NUL inside the view,
    // and the literal is split because \0 followed directly by 2 would be read as the single octal
    // escape \02.
    const struct {
        std::optional<std::string_view> text;
        std::size_t length;
        int expected;
    } cases[] = {
        {"0123456789abcdefABCDEF", 22, 0},
        {"0aF9", 3, -1},
        {"0aF9", 5, -1},
        {std::nullopt, 4, -1},
        {"0aFg", 4, -1},
        {"0aFG", 4, -1},
        {"0a F", 4, -1},
        {"@`:/", 4, -1},  // neighbours of the digits and letters, also with bit 0x20 cleared
        {"\xC1\xE1\xC6\xE6", 4, -1},
        {std::string_view("01\0"
                          "2",
                          4),
         4, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_hex_field(c.text, c.length), c.expected)
            << (c.text ? std::string(*c.text) : "(absent)") << " length " << c.length;
    }
}

TEST(JsonEscape, OnlyQuoteBackslashAndControlCharactersChange) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"a\"b", R"(a\"b)"},
        {"a\\b", R"(a\\b)"},
        {"\0\x01\x1f"s, R"(\u0000\u0001\u001f)"},
        {"\n\r\t", R"(\u000a\u000d\u0009)"},
        {"\x7f \xc3\xa9 \xff", "\x7f \xc3\xa9 \xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_escape(c.in), c.out) << c.in;
    }
}

}  // namespace
