/*
 * Checks how the LORA_LRWGW_ID line in a defaults file is read by look_defaults_id and replaced by
 * update_defaults_id, against real files in scratch folders. The table-driven tests build a
 * layout, look, update, and then compare the outcome, the cause, the wording and the folder's
 * whole content with what the row expects. The look always comes before the update, since it must
 * report the old state and change nothing. For the larger table, tree_of turns a folder into a map
 * of short descriptions, and tree_with derives the expected map from the one taken after setup.
 * The remaining tests cover what such a map can't show: name length, size limit, ACLs, locking,
 * the new file's mode while it is open, and failed writes.
 */
#include "defaults_update.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "idsync_messages.h"
#include "monotonic_clock.h"
#include "namespace.h"
#include "scratch_dir.h"

namespace {

// The expected file texts below spell these 16 digits out again, so a change here has to be made
// in each of them too.
constexpr char kEui[] = "021A2BFFFE3C4D5E";

// The bytes of a string literal, NUL bytes inside it included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the literal's terminating NUL, which is dropped: "B=\0\n" is an array of 5 and
    // gives the 4 bytes B, =, NUL and newline. Building the string from a plain pointer would stop
    // at the first NUL and lose the rest.
    return std::string(text, N - 1);
}

// Only the defaults path is set; the other fields, the size limit among them, keep the values that
// IdsyncPaths starts with.
IdsyncPaths paths_in(const ScratchDir& dir) {
    IdsyncPaths paths;
    paths.defaults_file = dir.file("defaults");
    return paths;
}

// One row: a file's content before and after an update. The same row also drives the look before
// the update, through `ids`.
struct UpdateCase {
    const char* name;
    const char* before;
    std::vector<std::string> ids;  // as look_defaults_id lists them before
    const char* after;
};

// The rows pin down one rule: all lines with the key go, and a single new line is added at the
// end, so the key may change its place. In the second row blanks around name and value are ignored
// and an empty value still counts, which gives "1", "2" and "". In the last row "B=2" has no
// newline, so one is added before the new line, while "A=1" keeps its carriage return.
const UpdateCase kUpdates[] = {
    {"key present once",
     "# Gateway defaults\nLORA_A=1\nLORA_LRWGW_ID=0000000000000000\nLORA_B=2\n",
     {"0000000000000000"},
     "# Gateway defaults\nLORA_A=1\nLORA_B=2\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"key present several times, with blanks",
     "LORA_LRWGW_ID=1\nA=1\n LORA_LRWGW_ID = 2 \nLORA_LRWGW_ID=\n",
     {"1", "2", ""},
     "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"key present twice, both with the identity",
     "LORA_LRWGW_ID=021A2BFFFE3C4D5E\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n",
     {kEui, kEui},
     "LORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"key absent", "A=1\n", {}, "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"empty file", "", {}, "LORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"comments, blank lines, look-alikes and order kept",
     "# LORA_LRWGW_ID=commented\n\nLORA_LRWGW_ID_OLD=x\nB=2\n\tjunk line\nA=1\n",
     {},
     "# LORA_LRWGW_ID=commented\n\nLORA_LRWGW_ID_OLD=x\nB=2\n\tjunk line\nA=1\n"
     "LORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"CRLF and no final newline",
     "A=1\r\nLORA_LRWGW_ID=old\r\nB=2",
     {"old"},
     "A=1\r\nB=2\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
};

TEST(UpdateDefaultsId, ReplacesTheKeyAndKeepsEveryOtherLine) {
    for (const auto& c : kUpdates) {
        SCOPED_TRACE(c.name);
        // The scratch folder needs a parent that the update accepts. Folders above the defaults
        // file are checked as well, and one with mode 1777 is refused, so a folder below a usual
        // /tmp would not do.
        ScratchDir dir(trusted_scratch_parent());
        ASSERT_TRUE(write_file(dir.file("defaults"), c.before));
        const DefaultsLook look = look_defaults_id(paths_in(dir));
        EXPECT_EQ(look.outcome, DefaultsLookOutcome::read);
        EXPECT_EQ(look.problem.cause, DefaultsCause::none);
        EXPECT_EQ(look.ids, c.ids);
        // Compared before the update runs; afterwards a write made by the look could not be told
        // from the update's own.
        EXPECT_EQ(read_file(dir.file("defaults")), c.before) << "the look wrote";

        const DefaultsResult result = update_defaults_id(paths_in(dir), kEui);
        EXPECT_EQ(result.outcome, DefaultsOutcome::updated);
        EXPECT_EQ(result.problem.cause, DefaultsCause::none);
        EXPECT_EQ(read_file(dir.file("defaults")), c.after);
        // Comparing the full listing catches a leftover under whatever name, not just the expected
        // temporary one.
        EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"defaults"}) << "temporary file left";
        // Reads the new file back through the look: one entry proves that no old key line survived
        // beside the new one.
        EXPECT_EQ(look_defaults_id(paths_in(dir)).ids, std::vector<std::string>{kEui});
    }
}

// What a scratch folder holds, each path (relative to it) with what is there:
// "f <mode> <content>", "l <target>", "p <mode>" (a FIFO) or "d <mode>".
using Tree = std::map<std::string, std::string>;

// The mask drops the file type bits but keeps setuid, setgid and sticky, so 01777 gives "1777" and
// 0640 gives "0640". Four octal digits and the NUL fit the 8 bytes.
std::string mode_text(mode_t mode) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// An empty `folder` stands for the top of the tree, so that keys read "etc/defaults" and not
// "/etc/defaults".
std::string below(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Walks the folder depth first and adds one entry for each name, with paths relative to `root`. It
// returns void and fills a reference because the ASSERT macros return from the function they stand
// in; a failed one ends only this level and leaves the tree incomplete, with the test marked as
// failed.
void add_tree(const std::string& root, const std::string& relative, Tree& tree) {
    for (const auto& name : list_dir(below(root, relative))) {
        const std::string path = below(relative, name);
        const std::string full = below(root, path);
        struct stat st {};
        // lstat describes a symlink itself. With stat, a dangling link would fail here and a link
        // to a file would look like a copy of it.
        ASSERT_EQ(::lstat(full.c_str(), &st), 0) << full;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlink(full.c_str(), target, sizeof target);
            ASSERT_GT(length, 0) << full;
            // readlink adds no terminating NUL, so the length it returned marks the end of the
            // target.
            tree[path] = "l " + std::string(target, static_cast<size_t>(length));
        } else if (S_ISDIR(st.st_mode)) {
            tree[path] = "d " + mode_text(st.st_mode);
            add_tree(root, path, tree);
        } else if (S_ISFIFO(st.st_mode)) {
            // A FIFO is told by its mode alone. Opening it to read would wait for a writer.
            tree[path] = "p " + mode_text(st.st_mode);
        } else {
            // The content is part of the description, so a changed byte shows up in the comparison
            // just as a changed mode does.
            tree[path] = "f " + mode_text(st.st_mode) + " " + read_file(full);
        }
    }
}

// Takes a snapshot by value, which stays valid for comparison after the folder has changed.
Tree tree_of(const std::string& root) {
    Tree tree;
    add_tree(root, "", tree);
    return tree;
}

// One thing in a scratch folder: kind 'd' (a folder), 'f' (a file with `text`),
// 'l' (a symlink to `text`) or 'p' (a FIFO); `owner` >= 0 is given to it.
struct Node {
    std::string path;
    char kind;
    // For a symlink this is the target and is stored as it stands; the placeholders are replaced
    // in `path` only.
    std::string text;
    // Has no effect on a symlink; for the other kinds it is the exact mode wanted, whatever the
    // umask.
    mode_t mode = 0;
    // Giving a node to another user needs root, so rows that set this also set needs_root. The
    // group becomes 0 along with it.
    int owner = -1;
};

// Replaces "{pid}" in `text` with this process's id, "{etc}" with `etc` and
// "{uid}" with the effective user's id.
std::string filled(std::string text, const std::string& etc) {
    // {root} is `etc` without its last component: "/s/etc" gives "/s". With an empty `etc`, as for
    // node paths, both {etc} and {root} become empty, so those paths can use only {pid} and {uid}.
    const std::pair<std::string, std::string> fields[] = {
        {"{pid}", std::to_string(::getpid())},
        {"{etc}", etc},
        {"{uid}", std::to_string(::geteuid())},
        {"{root}", etc.substr(0, etc.rfind('/'))},
    };
    for (const auto& [field, value] : fields) {
        for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at)) {
            text.replace(at, field.size(), value);
            // Going on behind the inserted value keeps the loop from searching it again, so a
            // value that contained its own field could not make it run forever.
            at += value.size();
        }
    }
    return text;
}

// Creates one node and returns "" or the reason it could not. The folder that holds the node must
// exist already, which is why a setup lists parents before their content.
std::string make_node(const std::string& root, const Node& node) {
    const std::string path = root + "/" + filled(node.path, "");
    bool made = false;
    switch (node.kind) {
        case 'd':
            // mkdir's mode is cut by the umask, so chmod sets the exact one: under umask 022, a
            // folder asked for as 0777 would otherwise be 0755 and would not test what its row
            // says.
            made = ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), node.mode) == 0;
            break;
        case 'f':
            made = write_file(path, node.text, node.mode);
            break;
        case 'l':
            made = ::symlink(node.text.c_str(), path.c_str()) == 0;
            break;
        case 'p':
            // The same two steps as for a folder, since the umask applies to mkfifo too.
            made = ::mkfifo(path.c_str(), 0600) == 0 && ::chmod(path.c_str(), node.mode) == 0;
            break;
        // An unknown kind leaves `made` false and is reported as a failure, so a typing mistake in
        // a table can't pass as an empty setup.
        default:
            break;
    }
    if (made && node.owner >= 0) {
        // lchown changes a symlink itself and not the file it leads to. It comes last, after the
        // mode has been set.
        made = ::lchown(path.c_str(), static_cast<uid_t>(node.owner), 0) == 0;
    }
    return made ? "" : "cannot make " + path + ": " + std::strerror(errno);
}

// Works out the expected snapshot without touching the disk: starting from the setup's tree,
// `changes` overwrite or add entries, then `gone` removes some. The texts must match those of
// add_tree exactly, for example "f 0640 A=1\n". What neither list names has to be unchanged.
Tree tree_with(Tree tree, const std::vector<Node>& changes, const std::vector<std::string>& gone) {
    for (const auto& node : changes) {
        const std::string path = filled(node.path, "");
        switch (node.kind) {
            case 'd':
                tree[path] = "d " + mode_text(node.mode);
                break;
            case 'f':
                tree[path] = "f " + mode_text(node.mode) + " " + node.text;
                break;
            case 'l':
                tree[path] = "l " + node.text;
                break;
            default:
                tree[path] = "p " + mode_text(node.mode);
                break;
        }
    }
    for (const auto& path : gone) {
        tree.erase(filled(path, ""));
    }
    return tree;
}

// A hostile or careless layout around the defaults file "etc/defaults".
struct HostileCase {
    // Also becomes part of the test's name, with other characters than letters and digits turned
    // into '_', so it must stay unique after that.
    const char* name;
    std::vector<Node> setup;
    // What the update returns. The look's expected outcome is derived from it and has no field of
    // its own.
    DefaultsOutcome outcome;
    DefaultsCause cause;
    const char* reason;             // how it is told, after "<etc>/defaults: not stored: "
    // Given as whole nodes, so a row states the mode after the update as well as the text. An
    // empty list means that nothing was altered.
    std::vector<Node> changed;      // what differs from the setup afterwards
    std::vector<std::string> gone;  // what is no longer there
    // Set where a node belongs to another user; without root such a row is skipped, not failed.
    bool needs_root = false;
    const char* defaults = "etc/defaults";  // the defaults path given, below the scratch folder
};

// Pieces shared by many rows. Mode 0755 without an owner means a folder of the current user that
// others can't write to, which the update accepts, so a row fails only for the one thing it
// changes.
const Node kEtc{"etc", 'd', "", 0755};
// Serves as the target of planted links: if the update or its sweep followed one, the text or mode
// here would differ in the final snapshot.
const Node kSecret{"secret", 'f', "root's own\n", 0600};
const Node kPlainDefaults{"etc/defaults", 'f', "A=1\n", 0640};
// Differs from kPlainDefaults in its text only; the 0640 says that an update keeps the old mode.
const Node kUpdatedDefaults{"etc/defaults", 'f', "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n", 0640};
const Node kReal{"real", 'd', "", 0755};
const Node kRealDefaults{"real/defaults.conf", 'f', "A=1\n", 0600};

// The update runs inside the test process, so a name with {pid} is the temporary name it will use
// itself. The sweep rows fix its shape: "defaults.station-id-sync-", digits, ".tmp", and a regular
// file; "1x2", no digits, an added ".bak" or a symlink are kept. A regular leftover with the own
// id is swept first, so the update succeeds, while a symlink there stays and makes it fail. A NUL
// counts as damage only in a line with the full key name: "LORA_LRWGW_\0ID" is another line and is
// kept.
const HostileCase kHostile[] = {
    {"a symlink planted at the temporary name is not followed",
     {kEtc, kSecret, kPlainDefaults, {"etc/defaults.station-id-sync-{pid}.tmp", 'l', "../secret"}},
     DefaultsOutcome::failed,
     DefaultsCause::cannot_create,
     "cannot create {etc}/defaults.station-id-sync-{pid}.tmp: File exists",
     {},
     {}},
    {"backups and look-alikes are kept, leftover temporary files removed",
     {kEtc,
      kSecret,
      kPlainDefaults,
      {"etc/defaults.1", 'f', "LORA_LRWGW_ID=1\n", 0600},
      {"etc/defaults.20240101", 'f', "LORA_LRWGW_ID=2\n", 0600},
      {"etc/defaults.{pid}", 'l', "../secret"},
      {"etc/defaults.station-id-sync-.tmp", 'f', "x", 0600},
      {"etc/defaults.station-id-sync-12.tmp.bak", 'f', "x", 0600},
      {"etc/defaults.station-id-sync-1x2.tmp", 'f', "x", 0600},
      {"etc/defaults.station-id-sync-77.tmp", 'l', "../secret"},
      {"etc/other.station-id-sync-12.tmp", 'f', "x", 0600},
      {"etc/defaults.station-id-sync-4194303.tmp", 'f', "LORA_LRWGW_ID=torn", 0600},
      {"etc/defaults.station-id-sync-{pid}.tmp", 'f', "left by an earlier boot", 0600}},
     DefaultsOutcome::updated,
     DefaultsCause::none,
     "",
     {kUpdatedDefaults},
     {"etc/defaults.station-id-sync-4194303.tmp", "etc/defaults.station-id-sync-{pid}.tmp"}},
    {"a FIFO at the defaults path is refused without blocking",
     {kEtc, {"etc/defaults", 'p', "", 0644}},
     DefaultsOutcome::refused,
     DefaultsCause::not_regular,
     "it is not a regular file",
     {},
     {}},
    {"a folder at the defaults path is refused",
     {kEtc, {"etc/defaults", 'd', "", 0755}},
     DefaultsOutcome::refused,
     DefaultsCause::not_regular,
     "it is not a regular file",
     {},
     {}},
    {"a symlinked defaults file is updated where the links lead, the links stay",
     {kEtc,
      kReal,
      kRealDefaults,
      {"etc/defaults", 'l', "second"},
      {"etc/second", 'l', "../real/defaults.conf"}},
     DefaultsOutcome::updated,
     DefaultsCause::none,
     "",
     {{"real/defaults.conf", 'f', "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n", 0600}},
     {}},
    {"a link to a FIFO is refused",
     {kEtc, {"fifo", 'p', "", 0600}, {"etc/defaults", 'l', "../fifo"}},
     DefaultsOutcome::refused,
     DefaultsCause::not_regular,
     "its link leads to {root}/fifo, which is not a regular file",
     {},
     {}},
    {"a dangling link creates nothing",
     {kEtc, {"etc/defaults", 'l', "gone"}},
     DefaultsOutcome::missing,
     DefaultsCause::no_file,
     "its link leads to {etc}/gone, which does not exist",
     {},
     {}},
    {"a missing defaults file is not created",
     {kEtc},
     DefaultsOutcome::missing,
     DefaultsCause::no_file,
     "there is no such file",
     {},
     {}},
    {"a link loop is refused",
     {kEtc, {"etc/defaults", 'l', "defaults"}},
     DefaultsOutcome::refused,
     DefaultsCause::too_many_links,
     "more than 8 symbolic links lead to it",
     {},
     {}},
    {"already holding the identity once, it is not rewritten",
     {kEtc, {"etc/defaults", 'f', "A=1\n LORA_LRWGW_ID = 021A2BFFFE3C4D5E \nB=2", 0640}},
     DefaultsOutcome::unchanged,
     DefaultsCause::none,
     "",
     {},
     {}},
    {"an old key line damaged by a NUL byte is refused",
     {kEtc, {"etc/defaults", 'f', bytes("A=1\nLORA_LRWGW_ID=00AA\0BB\n"), 0640}},
     DefaultsOutcome::refused,
     DefaultsCause::damaged_line,
     "its line 2 holds LORA_LRWGW_ID and a NUL byte: the configuration-table library cannot "
     "replace it, and a reader would still find the old value there",
     {},
     {}},
    {"a NUL byte after the key's name is damage too",
     {kEtc, {"etc/defaults", 'f', bytes(" LORA_LRWGW_ID =\0\nA=1\n"), 0640}},
     DefaultsOutcome::refused,
     DefaultsCause::damaged_line,
     "its line 1 holds LORA_LRWGW_ID and a NUL byte: the configuration-table library cannot "
     "replace it, and a reader would still find the old value there",
     {},
     {}},
    {"a NUL byte in another line is kept",
     {kEtc, {"etc/defaults", 'f', bytes("B=\0\nLORA_LRWGW_\0ID=1\n"), 0640}},
     DefaultsOutcome::updated,
     DefaultsCause::none,
     "",
     {{"etc/defaults", 'f', bytes("B=\0\nLORA_LRWGW_\0ID=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"),
       0640}},
     {}},
    {"a folder writable by others is refused",
     {{"etc", 'd', "", 0777}, kPlainDefaults},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {etc} could be written by other users (mode 0777, owner {uid})",
     {},
     {}},
    {"a folder writable by its group is refused",
     {{"etc", 'd', "", 0775}, kPlainDefaults},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {etc} could be written by other users (mode 0775, owner {uid})",
     {},
     {}},
    {"a sticky folder writable by all is refused",
     {{"etc", 'd', "", 01777}, kPlainDefaults},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {etc} could be written by other users (mode 1777, owner {uid})",
     {},
     {}},
    {"a link in a folder writable by others is refused",
     {{"etc", 'd', "", 0757}, kReal, kRealDefaults, {"etc/defaults", 'l', "../real/defaults.conf"}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {etc} could be written by other users (mode 0757, owner {uid})",
     {},
     {}},
    {"a link to a file in a folder writable by others is refused",
     {kEtc, {"real", 'd', "", 0777}, kRealDefaults, {"etc/defaults", 'l', "../real/defaults.conf"}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/real could be written by other users (mode 0777, owner {uid})",
     {},
     {}},
    {"a folder writable by others above the defaults folder is refused",
     {{"up", 'd', "", 0777}, {"up/etc", 'd', "", 0755}, {"up/etc/defaults", 'f', "A=1\n", 0640}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/up could be written by other users (mode 0777, owner {uid})",
     {},
     {},
     false,
     "up/etc/defaults"},
    {"a sticky folder above the defaults folder is refused",
     {{"up", 'd', "", 01777}, {"up/etc", 'd', "", 0755}, {"up/etc/defaults", 'f', "A=1\n", 0640}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/up could be written by other users (mode 1777, owner {uid})",
     {},
     {},
     false,
     "up/etc/defaults"},
    {"a linked folder in the middle is followed through trusted folders",
     {kReal, {"real/defaults", 'f', "A=1\n", 0640}, {"etc", 'l', "real"}},
     DefaultsOutcome::updated,
     DefaultsCause::none,
     "",
     {{"real/defaults", 'f', "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n", 0640}},
     {}},
    {"a linked folder in the middle, in a folder writable by others, is refused",
     {kReal,
      {"real/defaults", 'f', "A=1\n", 0640},
      {"up", 'd', "", 0777},
      {"up/etc", 'l', "../real"}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/up could be written by other users (mode 0777, owner {uid})",
     {},
     {},
     false,
     "up/etc/defaults"},
    {"a linked folder that leads below a folder writable by others is refused",
     {{"up", 'd', "", 0777},
      {"up/real", 'd', "", 0755},
      {"up/real/defaults", 'f', "A=1\n", 0640},
      {"etc", 'l', "up/real"}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/up could be written by other users (mode 0777, owner {uid})",
     {},
     {}},
    {"a root folder inside another user's folder is refused",
     {{"user", 'd', "", 0755, 1234},
      {"user/etc", 'd', "", 0755, 0},
      {"user/etc/defaults", 'f', "A=1\n", 0640}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/user could be written by other users (mode 0755, owner 1234)",
     {},
     {},
     true,
     "user/etc/defaults"},
    {"a link to a root folder inside another user's folder is refused",
     {{"user", 'd', "", 0755, 1234},
      {"user/etc", 'd', "", 0755, 0},
      {"user/etc/defaults", 'f', "A=1\n", 0640},
      {"etc", 'l', "user/etc"}},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {root}/user could be written by other users (mode 0755, owner 1234)",
     {},
     {},
     true},
    {"a folder owned by another user is refused",
     {{"etc", 'd', "", 0755, 1234}, kPlainDefaults},
     DefaultsOutcome::refused,
     DefaultsCause::unsafe_folder,
     "the folder {etc} could be written by other users (mode 0755, owner 1234)",
     {},
     {},
     true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileCase. Without it a failure would print the row as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// Adds nothing to the base class; each row becomes a test of its own, so one failing layout
// doesn't stop the others.
class Hostile : public testing::TestWithParam<HostileCase> {};

// Has nothing to do but exist: SIGALRM without a handler ends the process, while with one a
// blocked system call returns with EINTR.
void on_alarm(int /*signal*/) {}

// Each case runs under a repeating alarm whose handler does not restart
// system calls: a call that blocks (an open of a FIFO, say) is cut short, so
// that its case fails instead of stalling the test run.
class AlarmGuard {
public:
    // The handler is installed before the timer starts, so no alarm can arrive while the default
    // action would still end the process.
    explicit AlarmGuard(long seconds) {
        // Zeroed flags leave SA_RESTART out; with it the kernel would resume a blocked call after
        // the handler and the alarm would change nothing.
        struct sigaction action {};
        action.sa_handler = on_alarm;
        ::sigaction(SIGALRM, &action, &old_action_);
        // The second pair is the first delay and the first pair the interval: with 10, an alarm
        // after 10 s and another one each 10 s after that, so a second blocking call is cut short
        // as well.
        const itimerval every{{seconds, 0}, {seconds, 0}};
        ::setitimer(ITIMER_REAL, &every, &old_timer_);
    }
    // Undoes the constructor in reverse: the timer goes back first, so this guard's alarm can't
    // fire once the old handler is in place.
    ~AlarmGuard() {
        ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
        ::sigaction(SIGALRM, &old_action_, nullptr);
    }
    // A copy would put the old timer and handler back a second time, so there is none.
    AlarmGuard(const AlarmGuard&) = delete;
    AlarmGuard& operator=(const AlarmGuard&) = delete;

private:
    // What was in force before, filled in by the constructor and handed back by the destructor.
    struct sigaction old_action_ {};
    itimerval old_timer_{};
};

// Runs one row: build the layout, snapshot it, look, check that nothing changed, update, and
// compare the result with the expected tree.
TEST_P(Hostile, OutcomeReasonAndFiles) {
    const HostileCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    ScratchDir dir(trusted_scratch_parent());
    for (const auto& node : c.setup) {
        // make_node returns its reason as text, so comparing with "" prints that reason when the
        // setup fails.
        ASSERT_EQ(make_node(dir.path(), node), "");
    }
    const std::string etc = dir.file("etc");
    IdsyncPaths paths;
    paths.defaults_file = dir.file(c.defaults);
    // An old time on the file that the links lead to, so that a rewrite in
    // place would show as well as a new file.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, paths.defaults_file.c_str(), past, 0);
    struct stat before {};
    // stat follows the links, so this is false for a missing file, a dangling link and a link
    // loop; those rows have no inode to compare later.
    const bool existed = ::stat(paths.defaults_file.c_str(), &before) == 0;
    // Must come after the whole setup, because both comparisons below start from it.
    const Tree setup = tree_of(dir.path());

    // A call that blocks is cut short by the alarm after 10 s: long enough
    // that a loaded machine does not cut short a call that would not block.
    const AlarmGuard guard(10);
    // The look and the update share this one starting point, so the bound below covers their sum.
    const long long start = now_ms();
    const DefaultsLook look = look_defaults_id(paths);
    // The look reads the file for the outcomes updated, unchanged and failed. The row that fails
    // does so on creating the temporary file, a step the look doesn't have, so its look still
    // succeeds.
    const bool look_reads =
        c.outcome != DefaultsOutcome::missing && c.outcome != DefaultsOutcome::refused;
    EXPECT_EQ(look.outcome, look_reads                              ? DefaultsLookOutcome::read
                            : c.outcome == DefaultsOutcome::missing ? DefaultsLookOutcome::missing
                                                                    : DefaultsLookOutcome::refused);
    EXPECT_EQ(look.problem.cause, look_reads ? DefaultsCause::none : c.cause);
    // The look and the update must word the same problem alike, so the row's one reason serves for
    // both. Where the look succeeds, the text is empty even if the update later fails.
    EXPECT_EQ(defaults_problem_text(paths.defaults_file, kEui, look.problem),
              look_reads ? "" : filled(c.reason, etc));
    EXPECT_EQ(tree_of(dir.path()), setup) << "the look changed files";

    const DefaultsResult result = update_defaults_id(paths, kEui);
    // The alarm cuts a blocking call short: a case that blocked would fail
    // on its outcome; this bound only names the cause, with room for a busy
    // machine.
    EXPECT_LT(now_ms() - start, 10000) << "blocked";
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.problem.cause, c.cause);
    EXPECT_EQ(defaults_problem_text(paths.defaults_file, kEui, result.problem),
              filled(c.reason, etc));
    // Compares the whole folder, so it also finds stray files, a replaced link and a changed link
    // target, not just the defaults file.
    EXPECT_EQ(tree_of(dir.path()), tree_with(setup, c.changed, c.gone));
    struct stat after {};
    // Catches a rewrite with the same bytes, which the tree comparison can't see: a replacement
    // would have a new inode, and a write in place would move the time on from 1000000000. Updated
    // rows are left out, as their file is meant to be new.
    if (existed && c.outcome != DefaultsOutcome::updated) {
        ASSERT_EQ(::stat(paths.defaults_file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "a new file";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "written in place";
    }
}

// GoogleTest accepts only letters, digits and '_' in a parameter's name, so the other characters
// are replaced: "a FIFO at" becomes "a_FIFO_at".
INSTANTIATE_TEST_SUITE_P(UpdateDefaultsId, Hostile, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 // The cast matters where char is signed: isalnum has no defined
                                 // result for a negative value other than EOF.
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                             }
                             return name;
                         });

// A long defaults name gets a shortened temporary name that still fits
// NAME_MAX, and the sweep knows that shape too.
TEST(UpdateDefaultsId, LongNameGetsATemporaryNameThatFits) {
    ScratchDir dir(trusted_scratch_parent());
    // 250 characters are valid as a name, but adding the 23 of ".station-id-sync-77.tmp" would
    // make 273, over the NAME_MAX of 255.
    const std::string name(250, 'd');
    IdsyncPaths paths;
    paths.defaults_file = dir.file(name);
    ASSERT_TRUE(write_file(paths.defaults_file, "A=1\n"));
    // 224 characters of the name, 17 of ".station-id-sync-" and 4 of ".tmp" make 245, which leaves
    // 10 of the 255 for the process id. This leftover must be cut at the same place as the update
    // cuts, or the sweep won't recognise it.
    const std::string leftover = name.substr(0, 224) + ".station-id-sync-77.tmp";
    ASSERT_TRUE(write_file(dir.file(leftover), "torn", 0600));
    const DefaultsResult result = update_defaults_id(paths, kEui);
    EXPECT_EQ(result.outcome, DefaultsOutcome::updated)
        << defaults_problem_text(paths_in(dir).defaults_file, kEui, result.problem);
    EXPECT_EQ(read_file(paths.defaults_file), "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n");
    // Shows both that the leftover was swept and that the update's own temporary file became the
    // defaults file.
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{name});
}

// A defaults file longer than the limit is neither read nor rewritten.
TEST(UpdateDefaultsId, RefusesAFileOverTheSizeLimit) {
    ScratchDir dir(trusted_scratch_parent());
    IdsyncPaths paths = paths_in(dir);
    paths.defaults_size_limit = 16;
    // The two contents are 16 and 17 bytes long: 13 for the key, then "=1\n" or "=12\n". They
    // stand on either side of the limit and show that a file of exactly the limit is still
    // accepted.
    for (const std::string content : {"LORA_LRWGW_ID=1\n", "LORA_LRWGW_ID=12\n"}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(write_file(paths.defaults_file, content));
        const bool over = content.size() > 16;
        const DefaultsLook look = look_defaults_id(paths);
        EXPECT_EQ(look.outcome, over ? DefaultsLookOutcome::refused : DefaultsLookOutcome::read);
        const DefaultsResult result = update_defaults_id(paths, kEui);
        EXPECT_EQ(result.outcome, over ? DefaultsOutcome::refused : DefaultsOutcome::updated);
        if (over) {
            EXPECT_EQ(defaults_problem_text(paths.defaults_file, kEui, result.problem),
                      "it holds 17 bytes, more than the 16 allowed");
            EXPECT_EQ(read_file(paths.defaults_file), content);
        } else {
            // The new line is 31 bytes long, so the limit of 16 applies to the file as found and
            // not to what is written.
            EXPECT_EQ(read_file(paths.defaults_file), "LORA_LRWGW_ID=021A2BFFFE3C4D5E\n");
        }
    }
}

// A descriptor of the test's own, closed when it goes out of scope.
struct TestFd {
    // A negative value means that nothing is open and nothing gets closed, so the result of a
    // failed open can be stored here directly. The struct owns the descriptor, so it should not be
    // copied.
    int fd;
    ~TestFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A POSIX ACL as the kernel keeps it in an extended attribute: version 2,
// then (tag, permissions, id) entries in the order of their tags.
std::string acl_bytes(const std::vector<std::array<uint32_t, 3>>& entries) {
    std::string bytes;
    // Appends the lowest byte first, as the attribute is little-endian on every machine: 1234,
    // which is 0x04D2, in 4 bytes gives D2 04 00 00.
    const auto put = [&bytes](uint32_t value, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    // The header takes 4 bytes and each entry 2 + 2 + 4, so the five entries used below give 4 +
    // 40 = 44 bytes. The test compares these bytes directly, so order and widths must match what
    // the kernel returns.
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return bytes;
}

// Returns "" when the attribute can't be read, a missing one included. That is also how the ACL
// rows write "none", so the two compare equal.
std::string xattr_of(const std::string& path, const char* name) {
    char value[256];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "" : std::string(value, static_cast<size_t>(size));
}

// The new file gets the old one's access ACL, or none when it had none, even
// where the folder's default ACL would give it one.
TEST(UpdateDefaultsId, KeepsTheAccessAclOfTheFile) {
    // Fills the id of those entries that name no particular user or group.
    constexpr uint32_t kNone = 0xFFFFFFFF;
    // user::rw- user:1234:r-- group::r-- mask::r-- other::---
    const std::string named_reader = acl_bytes(
        {{0x01, 6, kNone}, {0x02, 4, 1234}, {0x04, 4, kNone}, {0x10, 4, kNone}, {0x20, 0, kNone}});
    struct AclCase {
        const char* name;
        std::string file_acl;    // "" for none
        std::string folder_acl;  // the folder's default ACL, "" for none
    };
    // The rows fail for opposite mistakes: the first if the ACL is not copied to the new file, the
    // second if one that the new file inherited is not removed.
    const AclCase cases[] = {
        {"a named user's access is kept", named_reader, ""},
        {"no ACL stays none under a folder's default ACL", "", named_reader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(trusted_scratch_parent());
        const std::string defaults = dir.file("defaults");
        ASSERT_TRUE(write_file(defaults, "A=1\n", 0640));
        if (!c.file_acl.empty() && ::setxattr(defaults.c_str(), "system.posix_acl_access",
                                              c.file_acl.data(), c.file_acl.size(), 0) != 0) {
            // A skip returns from the whole test, so the remaining row isn't tried either.
            GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
        }
        // Set after the defaults file has been written, so that file doesn't inherit it; only
        // files created from here on do, the update's temporary file among them.
        if (!c.folder_acl.empty() && ::setxattr(dir.path().c_str(), "system.posix_acl_default",
                                                c.folder_acl.data(), c.folder_acl.size(), 0) != 0) {
            GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
        }
        // Taken after the ACLs are set, because setting an access ACL can change the file's mode
        // bits as well.
        struct stat before {};
        ASSERT_EQ(::stat(defaults.c_str(), &before), 0);
        const DefaultsResult result = update_defaults_id(paths_in(dir), kEui);
        EXPECT_EQ(result.outcome, DefaultsOutcome::updated)
            << defaults_problem_text(paths_in(dir).defaults_file, kEui, result.problem);
        struct stat after {};
        ASSERT_EQ(::stat(defaults.c_str(), &after), 0);
        // The old file still exists while the new one is written, so the numbers must differ. This
        // makes sure the ACL was carried over to a new file and wasn't just left on the old one.
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_TRUE(xattr_of(defaults, "system.posix_acl_access") == c.file_acl)
            << "the access ACL differs";
    }
}

// While another run holds the folder's lock, an update waits, then gives up
// and leaves every file alone, the other run's temporary file included; once
// the lock is free, the update is made and the leftover swept.
TEST(UpdateDefaultsId, WaitsForAnotherRunsLockThenLeavesTheFilesAlone) {
    ScratchDir dir(trusted_scratch_parent());
    ASSERT_TRUE(write_file(dir.file("defaults"), "A=1\n"));
    const std::string other = dir.file("defaults.station-id-sync-77.tmp");
    // Has the full shape that the sweep removes, so it survives only if the update stops before
    // sweeping.
    ASSERT_TRUE(write_file(other, "A=1\nLORA_LRWGW_ID=0000000000000001\n", 0600));
    const Tree before = tree_of(dir.path());
    {
        // A flock lock belongs to the open file description and not to the process, so the
        // update's own open of the folder conflicts with this one, just as if another process held
        // it.
        const TestFd held{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        // LOCK_NB makes the test fail at once, not hang, should the lock be taken already.
        ASSERT_EQ(::flock(held.fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        const long long start = now_ms();
        const DefaultsResult result = update_defaults_id(paths_in(dir), kEui);
        // A little below the 2 s that the message names, to leave room for rounding and timers.
        EXPECT_GE(now_ms() - start, 1900) << "it did not wait for the lock";
        EXPECT_EQ(result.outcome, DefaultsOutcome::busy);
        EXPECT_EQ(defaults_problem_text(dir.file("defaults"), kEui, result.problem),
                  "another run holds the lock on its folder " + dir.path() +
                      " for more than 2 s; it is left alone");
        EXPECT_EQ(tree_of(dir.path()), before);
        // A look takes no lock.
        EXPECT_EQ(look_defaults_id(paths_in(dir)).outcome, DefaultsLookOutcome::read);
    }
    // Leaving the block closed `held`, which released the lock. The same call now succeeds and
    // also sweeps the "77" file it had to leave alone before.
    const DefaultsResult result = update_defaults_id(paths_in(dir), kEui);
    EXPECT_EQ(result.outcome, DefaultsOutcome::updated)
        << defaults_problem_text(paths_in(dir).defaults_file, kEui, result.problem);
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"defaults"});
}

// The mode of every file at the moment it is opened in a folder: a fanotify
// listener holds each open of a file there until it has looked at the file.
class OpenWatch {
public:
    /// "" when the folder is watched, else why it cannot be here.
    std::string start(const std::string& folder) {
        // Permission events, which make the opener wait for an answer, need the content class; the
        // default class only reports opens after the fact.
        fan_.fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fan_.fd < 0 ||
            ::fanotify_mark(fan_.fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            folder.c_str()) != 0) {
            return std::string("no fanotify permission events here: ") + std::strerror(errno);
        }
        // Started only once the folder is marked, so a failed start leaves no thread behind. From
        // here on opens in the folder wait for this thread, those of the test itself included.
        listener_ = std::thread([this] { listen(); });
        return "";
    }
    /// Stops the listener; then the opens seen: inode and mode of each.
    std::vector<std::pair<ino_t, mode_t>> stop() {
        // Tells the loop to end, then waits for it. The join must come before `opens_` is read,
        // since only the thread's end makes the plain vector free to use here.
        done_ = true;
        if (listener_.joinable()) {
            listener_.join();
        }
        return opens_;
    }
    // Covers an early return from the test: destroying a thread that is still joinable ends the
    // process. After an earlier stop() the thread is no longer joinable and this does nothing
    // more. The descriptor closes later, when the members are destroyed.
    ~OpenWatch() { stop(); }

private:
    // Handles one batch of events at a time: note the inode and mode of the file, allow the open,
    // close the event's descriptor.
    void listen() {
        while (!done_) {
            pollfd ready{fan_.fd, POLLIN, 0};
            // The 20 ms limit lets the loop see `done_` even if no file is opened; a read without
            // it could wait forever and stop() with it.
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            // The buffer is read as event structures, so it needs their alignment.
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t length = ::read(fan_.fd, buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            // A failed read gives -1, for which FAN_EVENT_OK is false, so the loop body is then
            // not entered.
            for (ssize_t left = length; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                struct stat st {};
                // The event's descriptor refers to the file itself, so the mode is right even if
                // its name changes. It is read before the answer is sent, while the opener is
                // still waiting and can't have changed the mode through that open.
                if (event->fd >= 0 && ::fstat(event->fd, &st) == 0) {
                    opens_.emplace_back(st.st_ino, st.st_mode & 07777);
                }
                // Each event needs an answer, even if fstat failed: without one the process that
                // opens the file stays blocked.
                const fanotify_response allow{event->fd, FAN_ALLOW};
                const ssize_t written = ::write(fan_.fd, &allow, sizeof allow);
                (void)written;  // a lost answer is allowed when the listener closes
                ::close(event->fd);
            }
        }
    }

    TestFd fan_{-1};
    std::thread listener_;
    // Set by the test's thread and polled by the listener, hence atomic.
    std::atomic<bool> done_{false};
    // Written only by the listener while it runs; others read it after the join.
    std::vector<std::pair<ino_t, mode_t>> opens_;
};

// The new file is created private, even at umask 000, and written while it is;
// only then does it take the old file's owner, group and mode, whatever they
// are, so that a service user that owned the file can still read it.
TEST(UpdateDefaultsId, NewFileIsPrivateUntilItTakesTheOldOwnerGroupAndMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to other users and to watch opens";
    }
    struct Kept {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // The cases differ in what has to be restored: another user as owner, only another group, and
    // a file that stays private to root.
    for (const Kept kept : {Kept{0644, 1234, 5678}, Kept{0660, 0, 1234}, Kept{0600, 0, 0}}) {
        SCOPED_TRACE(mode_text(kept.mode) + " " + std::to_string(kept.uid) + ":" +
                     std::to_string(kept.gid));
        ScratchDir dir(trusted_scratch_parent());
        ASSERT_TRUE(write_file(dir.file("defaults"), "A=1\n", kept.mode));
        ASSERT_EQ(::chown(dir.file("defaults").c_str(), kept.uid, kept.gid), 0);
        struct stat old_st {};
        ASSERT_EQ(::stat(dir.file("defaults").c_str(), &old_st), 0);
        OpenWatch watch;
        // Started after the file has been prepared, so the opens of the setup are not among those
        // recorded.
        const std::string watching = watch.start(dir.path());
        if (!watching.empty()) {
            GTEST_SKIP() << watching;
        }
        // With umask 0 the kernel removes no bits, so the new file is private only if the update
        // asks for that itself. The umask belongs to the whole process and is therefore put back
        // right after the call.
        const mode_t umask_before = ::umask(0);
        const DefaultsResult result = update_defaults_id(paths_in(dir), kEui);
        ::umask(umask_before);
        // Stops the listener before the checks, so the list is complete and no later open depends
        // on an answer.
        const auto opens = watch.stop();

        EXPECT_EQ(result.outcome, DefaultsOutcome::updated)
            << defaults_problem_text(paths_in(dir).defaults_file, kEui, result.problem);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("defaults").c_str(), &st), 0);
        EXPECT_NE(st.st_ino, old_st.st_ino);
        EXPECT_EQ(st.st_mode & 07777, kept.mode);
        EXPECT_EQ(st.st_uid, kept.uid);
        EXPECT_EQ(st.st_gid, kept.gid);
        int new_file_opens = 0;
        for (const auto& [ino, mode] : opens) {
            // The new file keeps its inode when it is renamed, so the final file's number picks
            // out the opens of the temporary one. Opens of the old file, which may well be 0644,
            // are passed over.
            if (ino == st.st_ino) {
                ++new_file_opens;
                // 077 covers the group's and the others' bits. An open after the final mode was
                // set would show 0644 or 0660 and fail here.
                EXPECT_EQ(mode & 077, 0u) << "the new file was open with mode " << mode_text(mode);
            }
        }
        // Without this the loop could pass without having compared a single mode.
        EXPECT_GE(new_file_opens, 1) << "no open of the new file was seen";
    }
}

// A save that fails half-way (the folder's file system is full) or at once
// (it is read-only): the defaults file stays as it was, nothing is left.
TEST(UpdateDefaultsId, FailedSaveLeavesTheFileAndNoTemporaryFile) {
    ENTER_PRIVATE_NAMESPACES_OR_SKIP();
    ScratchDir dir(trusted_scratch_parent());
    const std::string folder = dir.file("etc");
    ASSERT_TRUE(::mkdir(folder.c_str(), 0755) == 0);
    // 64 KiB holds the defaults file of about 40000 bytes once but not twice, so the temporary
    // copy can be created and then runs out of room while it is written.
    ASSERT_EQ(mount_tmpfs(folder, "size=64k,mode=0755"), "");
    std::string before = "# gateway defaults\n";
    while (before.size() < 40000) {
        // The current length serves as a number that grows with each line: the first is
        // LORA_FILLER_19, after the 19 bytes of the heading, and no name repeats.
        before += "LORA_FILLER_" + std::to_string(before.size()) + "=value\n";
    }
    before += "LORA_LRWGW_ID=0000000000000000\n";
    IdsyncPaths paths;
    paths.defaults_file = folder + "/defaults";
    ASSERT_TRUE(write_file(paths.defaults_file, before));
    // Built with this process's id, as the update runs in the same process and names its file
    // after it.
    const std::string temp =
        folder + "/defaults.station-id-sync-" + std::to_string(::getpid()) + ".tmp";

    DefaultsResult result = update_defaults_id(paths, kEui);
    EXPECT_EQ(result.outcome, DefaultsOutcome::failed);
    // The cause separates the two failures: here the file could be created and the write failed,
    // while on the read-only mount below creating it already fails.
    EXPECT_EQ(result.problem.cause, DefaultsCause::cannot_write);
    EXPECT_EQ(result.problem.path, temp);
    EXPECT_EQ(result.problem.error, ENOSPC);
    // Compared with == inside EXPECT_TRUE, so a failure prints the short message and not 40000
    // bytes twice.
    EXPECT_TRUE(read_file(paths.defaults_file) == before) << "defaults changed by a full disk";
    EXPECT_EQ(list_dir(folder), std::set<std::string>{"defaults"}) << "temporary file left";

    // Remounts the same tmpfs read-only, so the defaults file stays in place for the second half.
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr,
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k"),
              0);
    result = update_defaults_id(paths, kEui);
    EXPECT_EQ(result.outcome, DefaultsOutcome::failed);
    EXPECT_EQ(result.problem.cause, DefaultsCause::cannot_create);
    EXPECT_EQ(result.problem.path, temp);
    EXPECT_EQ(result.problem.error, EROFS);
    EXPECT_TRUE(read_file(paths.defaults_file) == before)
        << "defaults changed on a read-only folder";
    EXPECT_EQ(list_dir(folder), std::set<std::string>{"defaults"});
    ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
