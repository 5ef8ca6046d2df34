/*
 * Exercises the host configuration table and its parser through their C interface, with real files
 * in a scratch directory. Most tests follow one path: write a file, parse it, perhaps remove or
 * put entries, save, and compare the bytes and the entries read back. The remaining ones give bad
 * paths, formats or values and check that the call fails and that the table or file is unharmed.
 * Tables are held in QconfigTablePtr, so a test that stops early still frees them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qconfig_table_ptr.h"
#include "qlibc_host.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Collects the entries in line order through the indexed lookup. It also probes the index just
// past the end, so each use checks that boundary, and that a null `value` pointer is accepted.
Entries entries_of(const qconfig_table* table) {
    Entries out;
    for (int32_t i = 0; i < qconfig_table_entry_count(table); ++i) {
        const char* name = nullptr;
        const char* value = nullptr;
        EXPECT_EQ(qconfig_table_entry(table, i, &name, &value), 0);
        out.emplace_back(name, value);
    }
    const char* name = nullptr;
    EXPECT_EQ(qconfig_table_entry(table, qconfig_table_entry_count(table), &name, nullptr), -1);
    return out;
}

// The null table asks for a new one, which the returned pointer owns; it is empty when the parse
// fails.
QconfigTablePtr parse(const std::string& path, int32_t flags = QCONFIG_TRIM_BLANKS) {
    return QconfigTablePtr(qconfig_parse_file_2(nullptr, path.c_str(), '=', flags));
}

// `text` is both the input and the expected output of the save, while `entries` is what the parser
// should see in it.
struct RoundTripCase {
    const char* name;
    std::string text;
    int32_t flags;
    Entries entries;
};

// Lines that are no entries must still survive the save. The NUL row needs its `s` suffix, as a
// plain literal would end at the NUL when turned into a string. One text appears with and without
// trimming, to show that the flag changes the entries and not the saved bytes.
const RoundTripCase kRoundTrips[] = {
    {"comments, blanks, unparseable and repeated lines",
     "# gateway defaults\n\nLORA_A=1\nnot an entry\n  # K=commented\nLORA_A=2\n=no name\nB=\n",
     QCONFIG_TRIM_BLANKS,
     {{"LORA_A", "1"}, {"LORA_A", "2"}, {"B", ""}}},
    {"CRLF endings are not part of values",
     "A=1\r\nB = two words \r\n\r\n",
     QCONFIG_TRIM_BLANKS,
     {{"A", "1"}, {"B", "two words"}}},
    {"last line without newline", "A=1\nB=2", QCONFIG_TRIM_BLANKS, {{"A", "1"}, {"B", "2"}}},
    {"last line a lone CR", "A=1\n\r", QCONFIG_TRIM_BLANKS, {{"A", "1"}}},
    {"NUL byte makes a line no entry",
     "A=1\nB=x\0y\nC=3\n"s,
     QCONFIG_TRIM_BLANKS,
     {{"A", "1"}, {"C", "3"}}},
    {"separator inside the value", "URL=a=b=c\n", QCONFIG_TRIM_BLANKS, {{"URL", "a=b=c"}}},
    {"without trimming blanks stay", " K = v \n\tT\t=x\n", 0, {{" K ", " v "}, {"\tT\t", "x"}}},
    {"with trimming blanks go",
     " K = v \n\tT\t=x\n",
     QCONFIG_TRIM_BLANKS,
     {{"K", "v"}, {"T", "x"}}},
    {"empty file", "", QCONFIG_TRIM_BLANKS, {}},
    {"only line endings", "\n\r\n\n", QCONFIG_TRIM_BLANKS, {}},
};

TEST(QconfigTable, SaveWritesBackEveryLineByteForByte) {
    ScratchDir dir;
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir.file("in"), c.text));
        QconfigTablePtr table = parse(dir.file("in"), c.flags);
        ASSERT_TRUE(table);
        EXPECT_EQ(entries_of(table.get()), c.entries);
        // The save takes flags 0 even for a table parsed with trimming; other flags are refused.
        ASSERT_EQ(qconfig_table_save(table.get(), dir.file("out").c_str(), '=', 0), 0);
        EXPECT_EQ(read_file(dir.file("out")), c.text);
        // Parsing the saved file again shows that the entries, and not just the bytes, come
        // through.
        QconfigTablePtr again = parse(dir.file("out"), c.flags);
        ASSERT_TRUE(again);
        EXPECT_EQ(entries_of(again.get()), c.entries);
    }
}

TEST(QconfigTable, RemoveDropsEveryEntryOfANameAndPutAppends) {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("in"), "# ids\nID=old\nOTHER=1\n ID = older \nIDX=2\nlast=z"));
    QconfigTablePtr table = parse(dir.file("in"));
    ASSERT_TRUE(table);
    // Trimming makes " ID = older " an entry named "ID", so two go. "IDX" stays because names are
    // compared whole.
    EXPECT_EQ(qconfig_table_remove(table.get(), "ID"), 2);
    // A name that is not there gives 0; -1 is kept for null arguments.
    EXPECT_EQ(qconfig_table_remove(table.get(), "ID"), 0);
    EXPECT_EQ(qconfig_table_get_str(table.get(), "ID"), nullptr);
    ASSERT_EQ(qconfig_table_put_str(table.get(), "ID", "021A2BFFFE3C4D5E"), 0);
    ASSERT_EQ(qconfig_table_put_str(table.get(), "EMPTY", ""), 0);
    EXPECT_STREQ(qconfig_table_get_str(table.get(), "ID"), "021A2BFFFE3C4D5E");
    ASSERT_EQ(qconfig_table_save(table.get(), dir.file("out").c_str(), '=', 0), 0);
    // "last=z" had no line ending in the input and gains one, so that the new "ID" entry starts on
    // its own line.
    EXPECT_EQ(read_file(dir.file("out")),
              "# ids\nOTHER=1\nIDX=2\nlast=z\nID=021A2BFFFE3C4D5E\nEMPTY=\n");
    QconfigTablePtr again = parse(dir.file("out"));
    ASSERT_TRUE(again);
    EXPECT_EQ(entries_of(again.get()), (Entries{{"OTHER", "1"},
                                                {"IDX", "2"},
                                                {"last", "z"},
                                                {"ID", "021A2BFFFE3C4D5E"},
                                                {"EMPTY", ""}}));
}

TEST(QconfigTable, PutRefusesWhatWouldNotReadBack) {
    ScratchDir dir;
    const std::string text = "A=1\n";
    ASSERT_TRUE(write_file(dir.file("in"), text));
    QconfigTablePtr trimming = parse(dir.file("in"));
    QconfigTablePtr exact = parse(dir.file("in"), 0);
    ASSERT_TRUE(trimming && exact);
    // Each pair would read back as something else: an empty name, a separator in the name, a
    // comment, a line ending that splits or is stripped, or outer blanks that trimming removes.
    const std::pair<const char*, const char*> refused[] = {
        {"", "v"},     {"a=b", "v"}, {"#K", "v"}, {" #K", "v"}, {"K\n", "v"}, {"K\r", "v"},
        {"K", "a\nb"}, {"K", "v\r"}, {" K", "v"}, {"K ", "v"},  {"K", " v"},  {"K", "v\t"},
    };
    for (const auto& [name, value] : refused) {
        SCOPED_TRACE(std::string("name '") + name + "' value '" + value + "'");
        EXPECT_EQ(qconfig_table_put_str(trimming.get(), name, value), -1);
    }
    // Blanks are kept exactly where the table does not trim them.
    EXPECT_EQ(qconfig_table_put_str(exact.get(), " K", " v"), 0);
    // Only a CR at the end of the line is stripped, so one inside the value is kept.
    EXPECT_EQ(qconfig_table_put_str(exact.get(), "K", "a\rb"), 0);
    ASSERT_EQ(qconfig_table_save(trimming.get(), dir.file("out").c_str(), '=', 0), 0);
    // The file equals the input, so none of the refused puts left a line behind.
    EXPECT_EQ(read_file(dir.file("out")), text);
    ASSERT_EQ(qconfig_table_save(exact.get(), dir.file("out").c_str(), '=', 0), 0);
    QconfigTablePtr again = parse(dir.file("out"), 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(entries_of(again.get()), (Entries{{"A", "1"}, {" K", " v"}, {"K", "a\rb"}}));
}

// The defaults update hands the library "/proc/self/fd/N" of files it opened
// itself: the parse reads that very file, and the save truncates and fills it
// without changing its mode, whatever has become of their names.
TEST(QconfigTable, ParseAndSaveThroughAnOpenDescriptor) {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("in"), "A=1\nB = 2\n"));
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> in(
        std::fopen(dir.file("in").c_str(), "re"), &std::fclose);
    ASSERT_TRUE(in);
    // The open descriptor keeps the content alive after the name is gone, so the parse can succeed
    // only through the descriptor.
    ASSERT_EQ(::unlink(dir.file("in").c_str()), 0);
    QconfigTablePtr table = parse("/proc/self/fd/" + std::to_string(::fileno(in.get())));
    ASSERT_TRUE(table);
    EXPECT_EQ(entries_of(table.get()), (Entries{{"A", "1"}, {"B", "2"}}));

    // The old text is longer than the new, so a save that did not truncate would leave a tail.
    // Mode 0600 differs from what a newly created file would usually get.
    ASSERT_TRUE(write_file(dir.file("out"), "a longer text than the table's, to be cut\n", 0600));
    // "r+" opens without truncating, which leaves the cutting to the save.
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> out(
        std::fopen(dir.file("out").c_str(), "r+e"), &std::fclose);
    ASSERT_TRUE(out);
    ASSERT_EQ(::rename(dir.file("out").c_str(), dir.file("moved").c_str()), 0);
    const std::string out_path = "/proc/self/fd/" + std::to_string(::fileno(out.get()));
    ASSERT_EQ(qconfig_table_save(table.get(), out_path.c_str(), '=', 0), 0);
    EXPECT_EQ(read_file(dir.file("moved")), "A=1\nB = 2\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("moved").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The single name proves that the save did not create "out" again or leave a second file.
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"moved"});
}

TEST(QconfigParse, ReturnsNoTableWhenTheFileCannotBeRead) {
    ScratchDir dir;
    EXPECT_FALSE(parse(dir.file("absent")));
    // A directory can be opened for reading but not read, so this reaches the read failure, where
    // the absent file stops at the open.
    EXPECT_FALSE(parse(dir.path()));
    ASSERT_TRUE(write_file(dir.file("in"), "A=1\n"));
    // The file is readable here; the table is refused for its unknown flag.
    EXPECT_FALSE(parse(dir.file("in"), 2));

    // Into an existing table: lines are added; on failure it stays as it was.
    QconfigTablePtr table = parse(dir.file("in"));
    ASSERT_TRUE(table);
    ASSERT_TRUE(write_file(dir.file("more"), "B=2\n"));
    // The result is the same table, still owned by `table`; giving it a second owner would free it
    // twice.
    EXPECT_EQ(qconfig_parse_file_2(table.get(), dir.file("more").c_str(), '=', QCONFIG_TRIM_BLANKS),
              table.get());
    EXPECT_EQ(
        qconfig_parse_file_2(table.get(), dir.file("absent").c_str(), '=', QCONFIG_TRIM_BLANKS),
        nullptr);
    // The separator differs from the table's, which is found before the file is read.
    EXPECT_EQ(qconfig_parse_file_2(table.get(), dir.file("more").c_str(), ':', QCONFIG_TRIM_BLANKS),
              nullptr);
    // "B=2" appears once, so neither failed call added anything.
    EXPECT_EQ(entries_of(table.get()), (Entries{{"A", "1"}, {"B", "2"}}));
}

TEST(QconfigTable, SaveReportsFailure) {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("in"), "A=1\n"));
    QconfigTablePtr table = parse(dir.file("in"));
    ASSERT_TRUE(table);
    EXPECT_EQ(qconfig_table_save(table.get(), dir.file("no/such/folder").c_str(), '=', 0), -1);
    EXPECT_EQ(qconfig_table_save(table.get(), dir.path().c_str(), '=', 0), -1);
    // /dev/full opens normally and fails each write for lack of space, so this covers the write
    // path and not the open.
    EXPECT_EQ(qconfig_table_save(table.get(), "/dev/full", '=', 0), -1) << "write error unseen";
    EXPECT_EQ(qconfig_table_save(table.get(), dir.file("out").c_str(), ':', 0), -1);
    // The wrong separator was refused before the open, so no empty file appears.
    EXPECT_FALSE(path_exists(dir.file("out")));
}

}  // namespace
