/*
 * Runs patch_gateway_db and look_gateway_db on real files in a scratch folder and compares the
 * outcome, the named path and the bytes left on disk with what each case expects. The fixture
 * points the settings file, the internal base and the card into that folder; a test then writes a
 * settings line, builds one or both tables with make_table, makes the call and reads the files
 * back. Cases that share a test rebuild their files on each pass, because an earlier pass may have
 * patched or replaced them. The last test works on the card's real path and so needs mounts of its
 * own.
 */
#include "gateway_db.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_settings.h"
#include "namespace.h"
#include "scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A gateway table file of `size` bytes with a recognisable pattern.
std::string table_bytes(size_t size) {
    // The byte at offset i is (i * 7 + 3) modulo 256, so neighbouring bytes differ and a write
    // that lands one place off shows up. Offset 117 gives 822, which is 0x36 in its low byte;
    // offset 118 gives 0x3D.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    }
    return bytes;
}

// `base` must end in a slash, as the names are joined as they stand, and its parent must exist.
// The mkdir results are ignored because the folders are often there from an earlier pass; if one
// is really missing, write_file fails and the caller's assertion stops the test.
bool make_table(const std::string& base, const IdsyncPaths& paths, const std::string& content) {
    const std::string folder = base + "Mnesia." + paths.ns_node_name;
    ::mkdir(base.c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    return write_file(folder + "/gateways.DCD", content);
}

// Must name the same file as make_table writes, or the tests would read back something other than
// what they built.
std::string table_path(const std::string& base, const IdsyncPaths& paths) {
    return base + "Mnesia." + paths.ns_node_name + "/gateways.DCD";
}

class PatchGatewayDb : public ::testing::Test {
protected:
    // The two bases get their trailing slash here because make_table and table_path add "Mnesia."
    // directly to them. No settings file or table is written yet, so each test decides what
    // exists.
    void SetUp() override {
        paths_.settings_file = dir_.file("settings");
        paths_.internal_db_base = dir_.file("internal") + "/";
        paths_.sd_dir = dir_.file("card") + "/";
        paths_.ns_node_name = "lorawan@testhost";
    }
    // An ASSERT ends only the function it stands in: when the write fails, the failure is recorded
    // but the calling test goes on.
    void set_storage(const std::string& line) {
        ASSERT_TRUE(write_file(dir_.file("settings"), line));
    }

    ScratchDir dir_;
    IdsyncPaths paths_;
};

// One row of the patch test. For a refused text or a file that is too short `id` is empty, which
// makes the expected content equal to the old one.
struct PatchCase {
    const char* name;
    const char* text;
    size_t size;
    TableOutcome outcome;
    Bytes id;  // what bytes 117.. hold afterwards, as far as the file reaches
};

constexpr TableOutcome kWritten = TableOutcome::written;

// The bytes of the text "021A2BFFFE3C4D5E", which most tests pass in; the two must be changed
// together.
const Bytes kEuiBytes = {0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E};

// The sizes stand on both sides of the limits. A 117-byte file ends at offset 116 and has no room
// for the identifier, 118 bytes take one byte of it, 124 take seven, and 125 is the smallest size
// that takes all eight.
const PatchCase kPatches[] = {
    {"16-digit text", "021A2BFFFE3C4D5E", 200, kWritten, kEuiBytes},
    {"12-digit text: last two bytes zero",
     "021A2B3C4D5E",
     200,
     kWritten,
     {2, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0}},
    {"empty text: all zero", "", 200, kWritten, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"odd text", "021A2BFFFE3C4D5", 200, TableOutcome::bad_text, {}},
    {"18-digit text", "021A2BFFFE3C4D5E00", 200, TableOutcome::bad_text, {}},
    {"non-hex text", "021A2BFFFE3C4D5G", 200, TableOutcome::bad_text, {}},
    {"117-byte file", "021A2BFFFE3C4D5E", 117, TableOutcome::short_file, {}},
    {"empty file", "021A2BFFFE3C4D5E", 0, TableOutcome::short_file, {}},
    {"118-byte file: one byte", "021A2BFFFE3C4D5E", 118, kWritten, {0x02}},
    {"124-byte file: seven bytes",
     "021A2BFFFE3C4D5E",
     124,
     kWritten,
     {2, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D}},
    {"125-byte file", "021A2BFFFE3C4D5E", 125, kWritten, kEuiBytes},
    {"1025-byte file", "021A2BFFFE3C4D5E", 1025, kWritten, kEuiBytes},
};

TEST_F(PatchGatewayDb, WritesOnlyTheIdentifierBytesInsideTheFile) {
    set_storage("LORA_NS_DB_TO_SD=0\n");
    for (const auto& c : kPatches) {
        SCOPED_TRACE(c.name);
        const std::string before = table_bytes(c.size);
        ASSERT_TRUE(make_table(paths_.internal_db_base, paths_, before));
        EXPECT_EQ(patch_gateway_db(paths_, c.text).outcome, c.outcome);
        std::string expected = before;
        // Lays the expected bytes over the old content. A row may list no more bytes than its file
        // reaches, since 117 + i indexes the string directly: the 118-byte row lists one byte, for
        // offset 117.
        for (size_t i = 0; i < c.id.size(); ++i) {
            expected[117 + i] = static_cast<char>(c.id[i]);
        }
        const std::string after = read_file(table_path(paths_.internal_db_base, paths_));
        // The size is compared by itself so that a file that was extended or cut is reported with
        // both numbers.
        EXPECT_EQ(after.size(), before.size());
        EXPECT_TRUE(after == expected) << "the file differs from what was expected";
    }
}

TEST_F(PatchGatewayDb, ChoosesStorageBySetting) {
    // `card` says which of the two tables must change; the other one must stay as it was.
    struct StorageCase {
        const char* name;
        const char* settings;  // nullptr: no settings file
        bool card;
    };
    // The rows show that the value counts by its leading number: " -0" and "yes" give 0 and
    // internal storage, while "+2x" gives 2 and "-1" a negative number, both non-zero and so the
    // card.
    const StorageCase cases[] = {
        {"no settings file", nullptr, false},
        {"no such key", "OTHER=1\n", false},
        {"empty value", "LORA_NS_DB_TO_SD=\n", false},
        {"zero", "LORA_NS_DB_TO_SD=0\n", false},
        {"not a number", "LORA_NS_DB_TO_SD=yes\n", false},
        {"minus zero", "LORA_NS_DB_TO_SD= -0\n", false},
        {"one", "LORA_NS_DB_TO_SD=1\n", true},
        {"sign and trailing text", "LORA_NS_DB_TO_SD=+2x\n", true},
        {"negative", "LORA_NS_DB_TO_SD=-1\n", true},
    };
    const std::string before = table_bytes(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(paths_.settings_file.c_str());
        // The settings file of the pass before is gone by now, so a null entry really runs without
        // one.
        if (c.settings != nullptr) {
            set_storage(c.settings);
        }
        // The card's folder exists (not mounted here): its path is used.
        ASSERT_TRUE(make_table(paths_.internal_db_base, paths_, before));
        // Both tables exist on each pass, so a wrong choice of storage shows as a patch in the
        // wrong file and not merely as a failed open.
        ASSERT_TRUE(make_table(paths_.sd_dir, paths_, before));
        EXPECT_EQ(patch_gateway_db(paths_, "021A2BFFFE3C4D5E").outcome, kWritten);
        const std::string patched =
            read_file(table_path(c.card ? paths_.sd_dir : paths_.internal_db_base, paths_));
        const std::string untouched =
            read_file(table_path(c.card ? paths_.internal_db_base : paths_.sd_dir, paths_));
        // The end of the range is exclusive: offsets 117 to 124 are the eight identifier bytes.
        EXPECT_EQ(Bytes(patched.begin() + 117, patched.begin() + 125), kEuiBytes);
        EXPECT_TRUE(untouched == before);
    }
}

TEST_F(PatchGatewayDb, RefusesATablePathLongerThan127Characters) {
    set_storage("LORA_NS_DB_TO_SD=0\n");
    // The node name alone has 8 + 120 = 128 characters, so the path is too long whatever the
    // scratch folder is called. No table is built: a check made after the open would give
    // open_failed instead.
    paths_.ns_node_name = "lorawan@" + std::string(120, 'h');
    EXPECT_EQ(patch_gateway_db(paths_, "021A2BFFFE3C4D5E").outcome, TableOutcome::path_too_long);
}

// What is at the table's or the settings file's path is refused unless it is
// a regular file; a symbolic link is not followed. None of these may block.
TEST_F(PatchGatewayDb, RefusesAnythingButARegularFile) {
    // One thing put in place of a regular file, and the refusal it must cause.
    struct FormCase {
        const char* name;
        bool settings;  // the settings file is replaced, else the table
        enum { fifo, folder, symlink } form;
        TableOutcome outcome;
    };
    const FormCase cases[] = {
        {"FIFO at the table", false, FormCase::fifo, TableOutcome::not_regular},
        {"folder at the table", false, FormCase::folder, TableOutcome::not_regular},
        {"symbolic link at the table", false, FormCase::symlink, TableOutcome::symlink},
        {"FIFO at the settings file", true, FormCase::fifo, TableOutcome::settings_refused},
        {"folder at the settings file", true, FormCase::folder, TableOutcome::settings_refused},
    };
    const std::string before = table_bytes(300);
    const std::string target = dir_.file("elsewhere");
    const std::string table = table_path(paths_.internal_db_base, paths_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Table, settings and link target are all made afresh as regular files, and then a single
        // one is replaced, so the refusal can come from that one alone.
        ASSERT_TRUE(make_table(paths_.internal_db_base, paths_, before));
        set_storage("LORA_NS_DB_TO_SD=0\n");
        ASSERT_TRUE(write_file(target, before));
        const std::string& replaced = c.settings ? paths_.settings_file : table;
        // The name must be free first: mkfifo, mkdir and symlink fail with EEXIST on an existing
        // one.
        ASSERT_EQ(::unlink(replaced.c_str()), 0);
        switch (c.form) {
            case FormCase::fifo:
                ASSERT_EQ(::mkfifo(replaced.c_str(), 0644), 0);
                break;
            case FormCase::folder:
                ASSERT_EQ(::mkdir(replaced.c_str(), 0755), 0);
                break;
            case FormCase::symlink:
                ASSERT_EQ(::symlink(target.c_str(), replaced.c_str()), 0);
                break;
        }
        // Set up after the replacement is in place and just before the call, so that the opens
        // made while preparing the case are not counted.
        OpenCounter opened(replaced);
        ASSERT_TRUE(opened.watching()) << std::strerror(errno);
        const TableResult result = patch_gateway_db(paths_, "021A2BFFFE3C4D5E");
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.path, replaced);
        // A FIFO or folder must be recognised without an open of it being counted. The row with
        // the link is left out of this check; for it the unchanged target is what matters.
        if (c.form != FormCase::symlink) {
            EXPECT_EQ(opened.opens(), 0) << "opened before it was refused";
        }
        EXPECT_TRUE(read_file(target) == before) << "a symbolic link was followed";
        if (c.settings) {
            // A refused settings file must not be taken as "internal storage": the table there is
            // valid and would have been patched.
            EXPECT_TRUE(read_file(table) == before) << "the table was written without its setting";
        }
        // The replacement may be a folder, which unlink cannot remove. The name has to be free
        // again before the next pass writes a regular file there.
        remove_tree(replaced);
    }
}

// The card may be writable by anyone (a card mounted with umask 0): the table
// on it is written, but only when no link leads there and it has one name.
TEST_F(PatchGatewayDb, ReachesTheCardsTableWithoutLinks) {
    // `change` turns a good card into the layout under test. `path` is the place where the walk
    // stops: the folder when the folder is wrong, the table when the table is.
    struct LayoutCase {
        const char* name;
        void (*change)(const std::string& card, const std::string& elsewhere);
        TableOutcome outcome;
        const char* path;  // what the result names, below the card
    };
    const LayoutCase cases[] = {
        {"a card writable by all", [](const std::string&, const std::string&) {},
         TableOutcome::written, "Mnesia.lorawan@testhost/gateways.DCD"},
        {"the database folder a link",
         [](const std::string& card, const std::string& elsewhere) {
             remove_tree(card + "Mnesia.lorawan@testhost");
             ASSERT_EQ(::symlink(elsewhere.c_str(), (card + "Mnesia.lorawan@testhost").c_str()), 0);
         },
         TableOutcome::symlink, "Mnesia.lorawan@testhost"},
        {"the database folder a file",
         [](const std::string& card, const std::string&) {
             remove_tree(card + "Mnesia.lorawan@testhost");
             ASSERT_TRUE(write_file(card + "Mnesia.lorawan@testhost", "x"));
         },
         TableOutcome::not_folder, "Mnesia.lorawan@testhost"},
        {"the table a link",
         [](const std::string& card, const std::string& elsewhere) {
             const std::string table = card + "Mnesia.lorawan@testhost/gateways.DCD";
             ASSERT_EQ(::unlink(table.c_str()), 0);
             ASSERT_EQ(::symlink((elsewhere + "/gateways.DCD").c_str(), table.c_str()), 0);
         },
         TableOutcome::symlink, "Mnesia.lorawan@testhost/gateways.DCD"},
        {"the table a hard link",
         [](const std::string& card, const std::string& elsewhere) {
             const std::string table = card + "Mnesia.lorawan@testhost/gateways.DCD";
             ASSERT_EQ(::unlink(table.c_str()), 0);
             ASSERT_EQ(::link((elsewhere + "/gateways.DCD").c_str(), table.c_str()), 0);
         },
         TableOutcome::hard_linked, "Mnesia.lorawan@testhost/gateways.DCD"},
    };
    set_storage("LORA_NS_DB_TO_SD=1\n");
    const std::string before = table_bytes(300);
    const std::string elsewhere = dir_.file("private");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees go before anything is built. A link left on the card by the pass before would
        // lead make_table into the private folder.
        remove_tree(paths_.sd_dir);
        remove_tree(elsewhere);
        ASSERT_TRUE(make_table(paths_.sd_dir, paths_, before));
        // The mode is set with chmod because the umask would take bits away from a mode given to
        // mkdir.
        ASSERT_EQ(::chmod(paths_.sd_dir.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        // The private table has the same valid content as the card's, so a patch that followed a
        // link would succeed and show in this file.
        ASSERT_TRUE(write_file(elsewhere + "/gateways.DCD", before, 0600));
        // A failed ASSERT inside `change` leaves only that function; this wrapper ends the test as
        // well, so no case runs on a half-built layout.
        ASSERT_NO_FATAL_FAILURE(c.change(paths_.sd_dir, elsewhere));
        const TableResult result = patch_gateway_db(paths_, "021A2BFFFE3C4D5E");
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.path, paths_.sd_dir + c.path);
        // In the hard link row this is the very file that the card's name leads to, so a write on
        // the card would show here too.
        EXPECT_TRUE(read_file(elsewhere + "/gateways.DCD") == before) << "written through a link";
        if (c.outcome == TableOutcome::hard_linked) {
            // The two names are the one in the private folder and the one on the card.
            EXPECT_EQ(result.links, 2u);
        }
    }
}

// A settings file that cannot be read says nothing about the storage: no
// table is written, neither the card's nor the internal one. /proc/self/mem
// is a regular file whose first bytes cannot be read (EIO).
TEST_F(PatchGatewayDb, RefusesSettingsThatCannotBeRead) {
    paths_.settings_file = "/proc/self/mem";
    const std::string before = table_bytes(300);
    // Both tables are valid, so taking the failed read for 0 or for non-zero would change one of
    // them.
    ASSERT_TRUE(make_table(paths_.internal_db_base, paths_, before));
    ASSERT_TRUE(make_table(paths_.sd_dir, paths_, before));
    const TableResult result = patch_gateway_db(paths_, "021A2BFFFE3C4D5E");
    EXPECT_EQ(result.outcome, TableOutcome::settings_refused);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.path, "/proc/self/mem");
    EXPECT_TRUE(read_file(table_path(paths_.internal_db_base, paths_)) == before);
    EXPECT_TRUE(read_file(table_path(paths_.sd_dir, paths_)) == before);
}

// Modification time of `path`, to tell whether anything wrote to it.
timespec modified(const std::string& path) {
    // Zeroed first: if stat fails, the time is 0, which differs from the time the test sets, and
    // the comparison fails.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// A table that already holds the identifier is not written, and a look never
// writes; both give what the table held.
TEST_F(PatchGatewayDb, WritesNothingWhenTheTableHoldsTheIdentifier) {
    set_storage("LORA_NS_DB_TO_SD=0\n");
    const std::string table = table_path(paths_.internal_db_base, paths_);
    const std::string old_id(8, '\x11');
    const std::string eui(kEuiBytes.begin(), kEuiBytes.end());
    // Each row makes one call, a patch or a look, and uses the matching one of the last two
    // members; the other is left at {} and not compared.
    struct HoldCase {
        const char* name;
        bool look;
        std::string held;  // bytes 117..124 before
        size_t size;
        TableOutcome patched;     // what the patch gives
        TableLookOutcome looked;  // what the look gives
    };
    // In the 120-byte file only offsets 117 to 119 exist, so holding 02 1A 2B there is enough to
    // count as unchanged.
    const HoldCase cases[] = {
        {"patch, same identifier", false, eui, 300, TableOutcome::unchanged, {}},
        {"patch, same identifier in a 120-byte file", false, eui, 120, TableOutcome::unchanged, {}},
        {"look, other identifier", true, old_id, 300, {}, TableLookOutcome::would_write},
        {"look, same identifier", true, eui, 300, {}, TableLookOutcome::holds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identifier goes in at full size and the cut comes afterwards. The other way round,
        // replacing 8 bytes at 117 in a 120-byte string would take out 3, put in 8 and grow it to
        // 125.
        std::string before = table_bytes(300);
        before.replace(117, 8, c.held);
        before.resize(c.size);
        ASSERT_TRUE(make_table(paths_.internal_db_base, paths_, before));
        // Access and modification time are set far back, so a write would move the time by years;
        // with the time of creation, a write within the same second would go unnoticed.
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, table.c_str(), long_ago, 0), 0);
        std::string path;
        std::string id;
        if (c.look) {
            const TableLook look = look_gateway_db(paths_, "021A2BFFFE3C4D5E");
            EXPECT_EQ(look.outcome, c.looked);
            path = look.path;
            id = look.id;
        } else {
            const TableResult patch = patch_gateway_db(paths_, "021A2BFFFE3C4D5E");
            EXPECT_EQ(patch.outcome, c.patched);
            path = patch.path;
            id = patch.id;
        }
        EXPECT_EQ(path, table);
        // For the 120-byte file the range ends at 120 and three bytes are expected; for the others
        // it ends at 125 and gives eight.
        EXPECT_EQ(Bytes(id.begin(), id.end()),
                  Bytes(before.begin() + 117, before.begin() + std::min<size_t>(125, c.size)));
        EXPECT_TRUE(read_file(table) == before);
        EXPECT_EQ(modified(table).tv_sec, 1000000000) << "the table was written";
    }
}

// The card at the gateway's own path, inside a private mount namespace whose
// card parent folder is a fresh tmpfs.
TEST_F(PatchGatewayDb, CardMountedOrNotAtTheGatewaysPath) {
    ENTER_PRIVATE_NAMESPACES_OR_SKIP();
    std::string card = gw_settings::sd_dir;
    // The search starts before the trailing slash, so that one is not found: for "/a/b/" it starts
    // at the "b" and gives "/a".
    const std::string parent = card.substr(0, card.find_last_of('/', card.size() - 2));
    ASSERT_EQ(mount_tmpfs(parent), "");
    paths_.sd_dir = card;
    set_storage("LORA_NS_DB_TO_SD=1\n");
    const std::string before = table_bytes(300);
    ASSERT_TRUE(make_table(paths_.internal_db_base, paths_, before));

    // Not mounted and no folder: nothing is written anywhere.
    EXPECT_EQ(patch_gateway_db(paths_, "021A2BFFFE3C4D5E").outcome, TableOutcome::no_card);
    // With the card chosen but absent there is no falling back to internal storage.
    EXPECT_TRUE(read_file(table_path(paths_.internal_db_base, paths_)) == before);

    // Mounted: the card's table is patched, internal storage is not.
    ASSERT_EQ(::mkdir(card.c_str(), 0755), 0);
    // Mounted over the folder just made, so the card's path is now a mount point and no longer
    // merely an existing folder.
    ASSERT_EQ(mount_tmpfs(card), "");
    ASSERT_TRUE(make_table(card, paths_, before));
    EXPECT_EQ(patch_gateway_db(paths_, "021A2BFFFE3C4D5E").outcome, kWritten);
    const std::string patched = read_file(table_path(card, paths_));
    EXPECT_EQ(Bytes(patched.begin() + 117, patched.begin() + 125), kEuiBytes);
    EXPECT_TRUE(read_file(table_path(paths_.internal_db_base, paths_)) == before);

    // Mounted, but the table file is not there.
    ::umount2(card.c_str(), MNT_DETACH);
    ASSERT_EQ(mount_tmpfs(card), "");
    // The fresh tmpfs is empty, so even the database folder is missing. The result must still name
    // the full path of the table.
    const TableResult missing = patch_gateway_db(paths_, "021A2BFFFE3C4D5E");
    EXPECT_EQ(missing.outcome, TableOutcome::open_failed);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(missing.path, table_path(card, paths_));
}

}  // namespace
