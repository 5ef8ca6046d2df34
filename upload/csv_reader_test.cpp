// The CSV reader over real files: where rows begin and end, what their
// fields hold, and the byte-order marks.
#include "csv_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handles.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// An owned copy of one row. The defaulted == compares the number as well as the fields, so a wrong
// line count fails a case even when the text is right.
struct Row {
    std::int64_t number;
    std::vector<std::string> fields;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.number << " " << testing::PrintToString(r.fields);
}

class CsvReaderTest : public ::testing::Test {
protected:
    // The rows of `content`, split at `delimiter`; `reader_out` sees the reader at the end.
    std::vector<Row> rows(const std::string& content, char delimiter = ',',
                          std::int64_t* lines = nullptr, bool* utf16 = nullptr) {
        // EXPECT rather than ASSERT, because an ASSERT can only return from a void function.
        EXPECT_TRUE(write_file(dir_.file("in.csv"), content));
        const UniqueFd fd(::open(dir_.file("in.csv").c_str(), O_RDONLY | O_CLOEXEC));
        CsvReader reader(fd.get());
        reader.set_delimiter(delimiter);
        CsvRow row;
        std::vector<Row> seen;
        // Any result other than a line ends the loop, so the helper hands back the rows read up to
        // that point.
        while (reader.read(row) == ReadResult::line) {
            split_csv_row(row, delimiter);
            Row r{row.number, {}};
            for (std::size_t i = 0; i < row.count; ++i) {
                // Copied into a string of its own, since the next read refills the same CsvRow.
                r.fields.emplace_back(row.field(i));
            }
            seen.push_back(r);
            // Kept so that a test can look at the raw text and the flags of the last row returned.
            last_ = row;
        }
        // Taken after the loop, so the count includes blank lines that follow the last returned
        // row.
        if (lines != nullptr) {
            *lines = reader.lines_read();
        }
        if (utf16 != nullptr) {
            *utf16 = reader.utf16();
        }
        return seen;
    }

    ScratchDir dir_;
    CsvRow last_;
};

// Row numbers are those of the line a row starts on. In the blank-row case three line ends, LF,
// CRLF and a lone CR, come before "a", which makes it row 4.
TEST_F(CsvReaderTest, RowsAndFields) {
    const struct {
        const char* name;
        std::string content;
        char delimiter;
        std::vector<Row> expected;
    } cases[] = {
        {"plain", "a,b,c\nd,e,f\n", ',', {{1, {"a", "b", "c"}}, {2, {"d", "e", "f"}}}},
        {"empty fields stay", "a,,c,\n,,", ',', {{1, {"a", "", "c", ""}}, {2, {"", "", ""}}}},
        {"semicolons, the comma is text", "a,1;b\n", ';', {{1, {"a,1", "b"}}}},
        {"tabs", "a\tb c\n", '\t', {{1, {"a", "b c"}}}},
        {"quoted separator and doubled quotes",
         "\"a,b\",\"say \"\"hi\"\"\",\"\"\n",
         ',',
         {{1, {"a,b", "say \"hi\"", ""}}}},
        {"blanks around a quoted field", "x, \"a b\" ,y\n", ',', {{1, {"x", "a b", "y"}}}},
        {"line breaks inside quotes: the next row's line number counts them",
         "\"one\ntwo\r\nthree\rfour\",x\nnext\n",
         ',',
         {{1, {"one\ntwo\r\nthree\rfour", "x"}}, {5, {"next"}}}},
        {"a quote inside an unquoted field is text",
         "5\" screen,b\nc\n",
         ',',
         {{1, {"5\" screen", "b"}}, {2, {"c"}}}},
        {"text after a closing quote is kept", "\"a\"b,c\n", ',', {{1, {"ab", "c"}}}},
        {"CRLF, lone CR, no end at the end",
         "a\r\nb\rc",
         ',',
         {{1, {"a"}}, {2, {"b"}}, {3, {"c"}}}},
        {"blank rows are counted, not returned", "\n \t\r\n\ra\n\n", ',', {{4, {"a"}}}},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBFh1,h2\n", ',', {{1, {"h1", "h2"}}}},
        {"half a byte-order mark is text", "\xEF\xBBh\n", ',', {{1, {"\xEF\xBBh"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows(c.content, c.delimiter), c.expected);
    }
}

TEST_F(CsvReaderTest, RowTextLineCountAndOpenQuote) {
    std::int64_t lines = 0;
    EXPECT_EQ(rows("a,\"b\r\nc\"\r\nd\n\n", ',', &lines).size(), 2u);
    EXPECT_EQ(lines, 4);

    // The text keeps every byte as read, and the line end is told apart.
    rows("x,\"1\n2\"\r\n");
    EXPECT_EQ(last_.text, "x,\"1\n2\"\r\n");
    EXPECT_EQ(last_.line(), "x,\"1\n2\"");
    EXPECT_FALSE(last_.open_quote);

    rows("a\n\"never closed,\nb\n", ',', &lines);
    EXPECT_TRUE(last_.open_quote);
    EXPECT_EQ(last_.number, 2);
    EXPECT_EQ(lines, 3);
}

TEST_F(CsvReaderTest, LongRowsAreReadToTheirEndAndMarked) {
    const std::string big(kMaxCsvRowBytes + 100, 'x');
    const auto seen = rows("\"" + big + "\n" + big + "\",b\nnext\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Row{3, {"next"}}));
    // The mark belongs to one row: the short row after a long one does not inherit it.
    EXPECT_FALSE(last_.too_long);
    rows("a\n" + big + "\n");
    EXPECT_TRUE(last_.too_long);
    EXPECT_EQ(last_.text.size(), kMaxCsvRowBytes);
}

TEST_F(CsvReaderTest, Utf16ByteOrderMarksAreNoted) {
    for (const std::string& mark : {"\xFF\xFE"s, "\xFE\xFF"s}) {
        bool utf16 = false;
        // The s suffix keeps the NUL bytes, where a plain literal would end at the first one.
        rows(mark + "D\0e\0v\0"s, ',', nullptr, &utf16);
        EXPECT_TRUE(utf16);
    }
    // Starts as true, so the check passes only if the reader's answer is written over it.
    bool utf16 = true;
    rows("DevEUI\n", ',', nullptr, &utf16);
    EXPECT_FALSE(utf16);
}

TEST(CsvDelimiter, FirstSeparatorOutsideQuotes) {
    EXPECT_EQ(csv_delimiter("DevEUI;AppKey,x"), ';');
    // The semicolon comes first but stands inside quotes, so the comma is chosen.
    EXPECT_EQ(csv_delimiter("\"a;b\",c"), ',');
    EXPECT_EQ(csv_delimiter("DevEUI\tAppKey"), '\t');
    EXPECT_EQ(csv_delimiter("DevEUI"), ',');
}

}  // namespace
