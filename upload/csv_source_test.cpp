// CSV rows against the requests they give: each must equal, byte for byte,
// the request of the node-list line that holds the same device.
#include "csv_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_lines.h"

namespace {

using node_lines::kAppKey;
using node_lines::kAppSKey;
using node_lines::kNwkSKey;

// Builds a row without a reader: the text and the quoted flag are set by hand before the split,
// and the other members keep their defaults.
CsvRow make_row(const std::string& text, char delimiter) {
    CsvRow row;
    row.text = text;
    row.quoted = text.find('"') != std::string::npos;
    split_csv_row(row, delimiter);
    return row;
}

// The device of `row` under `header`, both split at the header's separator.
std::variant<DeviceFields, LineFailure> device(const std::string& header, const std::string& row,
                                               CsvRow& kept) {
    const char d = csv_delimiter(header);
    // The temporary header row may go away after this call, because CsvHeader holds indexes and
    // strings of its own.
    const CsvHeader h = read_csv_header(make_row(header, d));
    EXPECT_EQ(h.error, "") << header;
    // The row lives with the caller, since the returned fields are views into it and would dangle
    // if it were a local here.
    kept = make_row(row, d);
    DeviceFields fields;
    if (auto failure = csv_device(h.columns, kept, fields)) {
        return *failure;
    }
    return fields;
}

const std::string kDevEui = "70B3D57ED0001234";
const std::string kJoinEui = "70B3D57ED0000001";

// Takes each device down two paths, from the CSV row and from the node-list line, and compares the
// requests at the end. A "-" in the node-list line stands where the CSV row has no JoinEUI.
TEST(CsvDevice, RowsGiveTheRequestsOfTheirNodeListLines) {
    const struct {
        const char* name;
        std::string header;
        std::string row;
        std::string node_line;  // the same device as a node-list line
    } cases[] = {
        {"otaa, commas", "DevEUI,JoinEUI,AppKey,profile,appargs",
         kDevEui + "," + kJoinEui + "," + kAppKey + ",class-a,port=2",
         "OTAA," + kDevEui + ",class-a,port=2," + kJoinEui + "," + kAppKey},
        {"abp, semicolons, other column order", "NwkSKey;DevAddr;AppSKey;appargs;profile",
         kNwkSKey + ";26011F22;" + kAppSKey + ";port=2;class-a",
         "ABP,26011F22,class-a,port=2," + kNwkSKey + "," + kAppSKey},
        {"tabs, names in other spellings", "dev_eui\tApp-EUI\tAPP KEY\tProfile\tAppArgs",
         kDevEui + "\t" + kJoinEui + "\t" + kAppKey + "\tp\ta",
         "OTAA," + kDevEui + ",p,a," + kJoinEui + "," + kAppKey},
        {"empty JoinEUI is left out", "DevEUI,JoinEUI,AppKey,profile,appargs",
         kDevEui + ",," + kAppKey + ",p,a", "OTAA," + kDevEui + ",p,a,-," + kAppKey},
        {"no JoinEUI column", "DevEUI,AppKey,profile,appargs", kDevEui + "," + kAppKey + ",p,a",
         "OTAA," + kDevEui + ",p,a,-," + kAppKey},
        {"quoted hex and profile with the separator", "DevEUI,AppKey,profile,appargs",
         "\"" + kDevEui + "\",\"" + kAppKey + R"(","class,a","x=""1""")",
         "OTAA," + kDevEui +
             ",class\x01"
             "a,x=\"1\",-," +
             kAppKey},
        {"hex with separators and blanks", "DevEUI,JoinEUI,AppKey,profile,appargs",
         " 70-B3-D5-7E-D0-00-12-34 ,70:B3:D5:7E:D0:00:00:01,2B7E 1516 28AE D2A6 ABF7 1588 09CF "
         "4F3C,p,a",
         "OTAA," + kDevEui + ",p,a," + kJoinEui + "," + kAppKey},
        {"lower-case hex kept", "DevAddr,NwkSKey,AppSKey,profile,appargs",
         "26011f22," + kNwkSKey + "," + kAppSKey + ",p,a",
         "ABP,26011f22,p,a," + kNwkSKey + "," + kAppSKey},
        {"mode column in lower case, both key sets in the header",
         "mode,DevEUI,AppKey,DevAddr,NwkSKey,AppSKey,profile,appargs",
         "abp,," + kAppKey + ",26011F22," + kNwkSKey + "," + kAppSKey + ",p,a",
         "ABP,26011F22,p,a," + kNwkSKey + "," + kAppSKey},
        {"activation column, OTAA",
         "Activation,DevEUI,AppKey,DevAddr,NwkSKey,AppSKey,profile,appargs",
         "Otaa," + kDevEui + "," + kAppKey + ",26011F22,,,p,a",
         "OTAA," + kDevEui + ",p,a,-," + kAppKey},
        {"without a mode, a DevEUI makes it OTAA",
         "DevEUI,AppKey,DevAddr,NwkSKey,AppSKey,profile,appargs",
         kDevEui + "," + kAppKey + ",26011F22," + kNwkSKey + "," + kAppSKey + ",p,a",
         "OTAA," + kDevEui + ",p,a,-," + kAppKey},
        {"without a mode or DevEUI, a DevAddr makes it ABP",
         "DevEUI,AppKey,DevAddr,NwkSKey,AppSKey,profile,appargs",
         ",,26011F22," + kNwkSKey + "," + kAppSKey + ",p,a",
         "ABP,26011F22,p,a," + kNwkSKey + "," + kAppSKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before `read` in the same scope, so it outlives the views that check_device and
        // build_device_request use.
        CsvRow row;
        const auto read = device(c.header, c.row, row);
        // Has to stop the case here, as std::get throws when the variant holds the failure.
        ASSERT_TRUE(std::holds_alternative<DeviceFields>(read));
        std::string warning;
        ASSERT_EQ(check_device(std::get<DeviceFields>(read), warning), std::nullopt);
        const DeviceRequest from_csv = build_device_request(std::get<DeviceFields>(read));
        const ParsedLine from_line = parse_node_line(c.node_line);
        // The line is printed because a failure here points to the expected node-list line and not
        // to the CSV code.
        ASSERT_TRUE(std::holds_alternative<DeviceRequest>(from_line)) << c.node_line;
        const auto& expected = std::get<DeviceRequest>(from_line);
        // The separator-free node line of the quoted case holds \x01 for the comma.
        std::string body = expected.body;
        if (const auto at = body.find("\\u0001"); at != std::string::npos) {
            body.replace(at, 6, ",");
        }
        EXPECT_EQ(from_csv.body, body);
        EXPECT_EQ(from_csv.api_path, expected.api_path);
        EXPECT_EQ(from_csv.key_field, expected.key_field);
    }
}

// Compares with the literal text, where the test above only compares two builders with each other.
// The two commas at the end of the row give an empty profile and an empty appargs, and both must
// appear in the body as "" rather than be left out.
TEST(CsvDevice, ExactBodyOfARowWithEmptyProfileAndAppargs) {
    CsvRow row;
    const auto read = device("DevAddr,NwkSKey,AppSKey,profile,appargs",
                             "26011F22," + kNwkSKey + "," + kAppSKey + ",,", row);
    const DeviceRequest r = build_device_request(std::get<DeviceFields>(read));
    EXPECT_EQ(r.body, "{\"devaddr\":\"26011F22\",\"profile\":\"\",\"appargs\":\"\",\"nwkskey\":\"" +
                          kNwkSKey + "\",\"appskey\":\"" + kAppSKey + "\"}");
    EXPECT_EQ(r.api_path, "api/nodes");
}

// The first two cases fail in csv_device, which finds no usable mode. The others yield fields and
// fail in check_device. In the case with the dash, three digits come before it, so strip_hex keeps
// it and the length is 16 + 1 = 17. For NwkSKey one digit is dropped and a G added, so the length
// stays right and the G is found at position 32, counted from one.
TEST(CsvDevice, RowsThatFail) {
    // Holds both key sets, so the cells of each row alone decide the mode. There is no profile or
    // appargs column, and csv_device gives "" for both.
    const std::string header = "mode,DevEUI,JoinEUI,AppKey,DevAddr,NwkSKey,AppSKey";
    const struct {
        const char* name;
        std::string row;
        RecordForm form;
        std::string key;
        std::string message;
    } cases[] = {
        {"unknown mode", "LoRa," + kDevEui + ",," + kAppKey + ",,,", RecordForm::format_error, "",
         "mode must be ABP or OTAA, got 'LoRa'"},
        {"no key at all", ",,," + kAppKey + ",,,", RecordForm::format_error, "",
         "the row has neither a DevEUI nor a DevAddr"},
        {"ABP without its DevAddr", "ABP," + kDevEui + ",,,," + kNwkSKey + "," + kAppSKey,
         RecordForm::format_error, "", "DevAddr is missing"},
        {"empty AppKey", "," + kDevEui + ",,,,,", RecordForm::device_error, kDevEui,
         "AppKey is missing"},
        {"short DevAddr", ",,,,2601F22," + kNwkSKey + "," + kAppSKey, RecordForm::device_error,
         "2601F22", "DevAddr must be 8 hex digits, got 7 characters"},
        {"separator not between pairs stays, and fails", ",70B-3D57ED0001234,," + kAppKey + ",,,",
         RecordForm::device_error, "70B-3D57ED0001234",
         "DevEUI must be 16 hex digits, got 17 characters"},
        {"non-hex in NwkSKey", ",,,,26011F22," + kNwkSKey.substr(1) + "G," + kAppSKey,
         RecordForm::device_error, "26011F22", "NwkSKey has a non-hex character at position 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CsvRow row;
        auto read = device(header, c.row, row);
        std::optional<LineFailure> failure;
        // Either stage may produce the failure, so both are brought into one optional and the
        // checks below need not know which it was.
        if (auto* f = std::get_if<LineFailure>(&read)) {
            failure = *f;
        } else {
            std::string warning;
            failure = check_device(std::get<DeviceFields>(read), warning);
        }
        // Stops before the dereferences below, which are undefined on an empty optional.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->form, c.form);
        EXPECT_EQ(failure->key_field, c.key);
        EXPECT_EQ(failure->message, c.message);
    }
}

// Where columns of both sets are present but neither set is complete, the message lists the gaps
// of each: "DevEUI,DevAddr" lacks AppKey for OTAA, and NwkSKey and AppSKey for ABP.
TEST(CsvHeaderRow, ColumnsFoundOrNamed) {
    const struct {
        const char* name;
        std::string header;
        std::string error;
        std::string unknown;
    } cases[] = {
        {"OTAA set", "DevEUI,AppKey", "", ""},
        {"ABP set, unknown columns named", "Device Name,DevAddr,NwkSKey,AppSKey,Comment", "",
         "Device Name, Comment"},
        {"ABP without AppSKey", "DevAddr,NwkSKey,profile", "the header has no column AppSKey", ""},
        {"OTAA without AppKey", "DevEUI,JoinEUI", "the header has no column AppKey", ""},
        {"half of each", "DevEUI,DevAddr",
         "the header has no column AppKey (for OTAA) nor NwkSKey and AppSKey (for ABP)", ""},
        {"no key column", "name,profile", "the header names neither DevEUI nor DevAddr", "name"},
        {"a column twice", "DevEUI,AppKey,dev_eui", "the header names the column DevEUI twice", ""},
        {"AppEUI and JoinEUI both", "DevEUI,AppKey,AppEUI,JoinEUI",
         "the header names the column JoinEUI twice", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CsvHeader h = read_csv_header(make_row(c.header, ','));
        EXPECT_EQ(h.error, c.error);
        // The unknown names are compared only for a usable header. When a column is named twice,
        // reading stops there and later names are not collected.
        if (c.error.empty()) {
            EXPECT_EQ(h.unknown, c.unknown);
        }
    }
    // The unknown "x" takes position 0, so the known columns start at 1: an index is the place of
    // a field in the row, not a count of known columns.
    const CsvHeader h = read_csv_header(make_row("x, App_S-Key ,DEVADDR,nwkskey", ','));
    EXPECT_EQ(h.columns.at(CsvColumn::app_s_key), 1);
    EXPECT_EQ(h.columns.at(CsvColumn::dev_addr), 2);
    EXPECT_EQ(h.columns.at(CsvColumn::nwk_s_key), 3);
    EXPECT_EQ(h.columns.at(CsvColumn::dev_eui), -1);
}

// "70B3-D57E" loses its dash because a run of four digits is even too, so groups longer than a
// pair also work. "70-" keeps its dash as no digit follows, and blanks alone are trimmed to
// nothing.
TEST(StripHex, SeparatorsBetweenPairsOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"70-B3-D5-7E-D0-00-12-34", "70B3D57ED0001234"},
        {"70:b3:d5:7e", "70b3d57e"},
        {"  70 B3 D5 7E\t", "70B3D57E"},
        {"70B3-D57E", "70B3D57E"},
        {"7-0B3", "7-0B3"},
        {"70--B3", "70--B3"},
        {"70-", "70-"},
        {"-", "-"},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        // Must outlive the comparison, since the result may be a view into it.
        std::string scratch;
        EXPECT_EQ(strip_hex(c.in, scratch), c.out) << c.in;
    }
}

TEST(LooksLikeCsvHeader, NamesDevEuiOrDevAddr) {
    EXPECT_TRUE(looks_like_csv_header("mode,DevAddr,profile"));
    EXPECT_TRUE(looks_like_csv_header("dev_eui;app_key"));
    // A node-list line carries the address itself but not the name of the column, so it is not
    // taken for a header.
    EXPECT_FALSE(looks_like_csv_header("ABP,26011F22,p,a,k,k"));
}

}  // namespace
