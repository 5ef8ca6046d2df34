// Whole-program runs of the installed station-id-sync, each inside its own
// private mount and network namespace laid out as a gateway: fresh /opt and
// /tmp, a writable /etc, an "eth0" of a chosen address, and a storage card or
// not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_settings.h"
#include "namespace.h"
#include "path_text.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

// Each test builds a gateway, runs the program as a child process and compares its exit status,
// stdout, stderr and the bytes of the defaults file and the gateway table. StationIdSync's SetUp
// makes the starting state; some tests alter it by hand, while the tables kHostile, kOptions and
// kLooks feed parameterised tests with one row per run. Expected file contents come from small
// builders such as defaults_with and with_id, so a rewritten file and one left alone can be told
// apart. The fake boot printer leaves a marker file, by which a test knows whether it was started.
constexpr char kBootEui[] = "021A2BFFFE3C4D5E";       // ethaddr=02:1a:2b:3c:4d:5e
constexpr char kInterfaceEui[] = "0A1122FFFE334455";  // eth0 at 0a:11:22:33:44:55
// The raw form of kBootEui as the table stores it: the six address bytes with FF FE put between
// the third and the fourth, and no bit flipped, so 02 stays 02. It holds no zero byte, so building
// the string from a plain literal keeps all 8 bytes.
const std::string kBootEuiBytes = "\x02\x1A\x2B\xFF\xFE\x3C\x4D\x5E";
// The identifier stands on the second line here, but defaults_with puts it last. A stored file
// therefore differs from this one in line order as well as in value.
const std::string kDefaults =
    "# Gateway defaults, written at the factory\n"
    "LORA_LRWGW_ID=00000000000000AA\n"
    "\n"
    "LORA_REGION=EU868\n";

std::string ip_tool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "ip";
}

// "" when `ip args...` succeeded, else what it said.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = run_process(argv);
    if (result.started && result.exit_code == 0) {
        // Empty means success, which lets callers write ASSERT_EQ(ip(...), "") and see the tool's
        // own words on failure. The fixed prefix below keeps a failure non-empty even when the
        // tool printed nothing.
        return "";
    }
    return "ip failed: " + result.err;
}

// Creates the folder and its missing parents: for "/a/b/c" the loop makes /a and /a/b, and the
// last call makes /a/b/c. The search starts at 1 to pass over the leading slash. Results in the
// loop are ignored because a parent that exists already makes mkdir fail; only the final path
// decides, and an existing folder there counts as success.
bool make_folders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    struct stat st {};
    return ::mkdir(path.c_str(), 0755) == 0 ||
           (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// The base is joined as it stands, with no slash added, so it has to bring its own separator.
std::string table_path(const std::string& base) {
    return base + "Mnesia." + gw_settings::ns_node_name + "/gateways.DCD";
}

// A table of 300 bytes in a pattern where neighbouring bytes differ, so an identifier written one
// place off, or a byte changed elsewhere, shows up in a comparison. Byte 117, for example, is 117
// * 13 + 5 = 1526, and 1526 & 0xFF = 0xF6.
std::string table_bytes() {
    std::string bytes(300, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    }
    return bytes;
}

// The table as it looks once the 8 bytes from offset 117 hold the identifier. `id` must be exactly
// 8 bytes long: replace would otherwise lengthen or shorten the table and shift what follows.
std::string with_id(std::string table, const std::string& id) {
    table.replace(117, 8, id);
    return table;
}

// Counts newlines, not pieces of text: "a\nb" counts as 1 here, while lines_of returns two
// entries. A last line without its newline therefore makes the two disagree.
int count_lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // A missing final newline makes find return npos, which min turns into the text's size, so the
    // last piece is still taken. "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and an
    // empty text gives no lines.
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The file that install_tool's script touches before it prints anything. It exists after a run
// only if the script was started, even if its output was then thrown away.
std::string marker() {
    return std::string(gw_settings::fw_printenv) + ".ran";
}

// A boot-environment printer that leaves a mark when it runs.
void install_tool(mode_t mode = 0755) {
    ASSERT_TRUE(write_file(gw_settings::fw_printenv,
                           "#!/bin/sh\ntouch " + marker() +
                               "\necho bootdelay=3\necho ethaddr=02:1a:2b:3c:4d:5e\n"
                               "echo ipaddr=192.168.1.10\n",
                           mode));
}

// The fake printer does not read this file, so for these tests it matters through its presence:
// the program has to see both the printer and its settings file before it starts the printer.
void install_tool_config() {
    ASSERT_TRUE(write_file(gw_settings::fw_env_config, "/dev/mtd1 0x0000 0x4000 0x4000\n"));
}

std::string program() {
    return gateway_stage_dir() + "/bin/station-id-sync";
}

// Runs the program with `args` passed as they are, without a shell. The limit of 30 s is shorter
// than the 60 s that some fake printers sleep, so a program that waited for them to end would be
// caught as timed out.
ProcessResult run(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout_ms = 30000;
    return run_process(argv, options);
}

// What kDefaults becomes after a store: the old identifier line is gone, the comment, the empty
// line and the region keep their order, and the new identifier is the last line.
std::string defaults_with(const char* eui) {
    return "# Gateway defaults, written at the factory\n\nLORA_REGION=EU868\nLORA_LRWGW_ID=" +
           std::string(eui) + "\n";
}

// Declared ahead of its definition because tests above the row helpers use it too.
void expect_stderr(const std::string& err, const std::vector<std::string>& texts);

class StationIdSync : public ::testing::Test {
protected:
    // The gateway of a row: the boot printer and its settings file in place,
    // then what the row changes.
    static void prepare(void (*change)()) {
        // The printer and its settings file come first so that `change` can delete, replace or
        // relink them. A row's function run before these calls would have its work overwritten.
        install_tool();
        install_tool_config();
        // A failed ASSERT inside `change` only leaves that function. This macro passes the failure
        // on by leaving prepare as well, and the tests wrap their call of prepare in the same way,
        // so the program is not run on a half-built gateway.
        ASSERT_NO_FATAL_FAILURE(change());
    }

    void SetUp() override {
        // This has to come first: what follows mounts file systems, creates network links and
        // writes under system folders, which would otherwise happen to the machine that runs the
        // tests.
        ENTER_PRIVATE_NAMESPACES_OR_SKIP();
        // These helpers return an empty string on success and an error text otherwise, so
        // comparing with "" puts the reason into the failure message.
        ASSERT_EQ(make_gateway_sandbox(), "");
        ASSERT_EQ(overlay_writable("/etc"), "");
        // A veth pair needs no hardware. The new end gets a random address from the kernel, which
        // the next step replaces by a fixed one; without that the expected EUI would not be known.
        ASSERT_EQ(ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}), "");
        ASSERT_EQ(ip({"link", "set", "eth0", "address", "0a:11:22:33:44:55"}), "");
        // This namespace's own interfaces, with their addr_assign_type.
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
            << std::strerror(errno);
        // An address set by hand: the interface's EUI is the gateway's.
        ASSERT_EQ(read_file("/sys/class/net/eth0/addr_assign_type"), "3\n");
        for (const char* file : {gw_settings::defaults_file, gw_settings::settings_file,
                                 gw_settings::fw_printenv, gw_settings::fw_env_config}) {
            ASSERT_TRUE(make_folders(folder_of(file))) << file;
        }
        ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
        // With 0 the program uses the table under internal_db_base. The storage card test writes 1
        // here to send it to the card.
        ASSERT_TRUE(write_file(gw_settings::settings_file, "LORA_NS_DB_TO_SD=0\n"));
        ASSERT_TRUE(make_folders(folder_of(table_path(gw_settings::internal_db_base))));
        ASSERT_TRUE(write_file(table_path(gw_settings::internal_db_base), table_bytes()));
    }

    // The run printed `eui`, stored it in the defaults and in the table at `base`.
    static void expect_synced(const ProcessResult& r, const char* eui, const std::string& id_bytes,
                              const std::string& base) {
        // Stderr is not looked at here, because some callers expect a warning along with a full
        // store; a caller that wants silence checks r.err itself.
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "mac = " + std::string(eui) + "\n");
        EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_with(eui));
        // Comparing inside EXPECT_TRUE keeps 300 raw bytes out of the failure message, which
        // EXPECT_EQ would print in full.
        EXPECT_TRUE(read_file(table_path(base)) == with_id(table_bytes(), id_bytes))
            << "gateway table not patched as expected";
    }
};

TEST_F(StationIdSync, BootEnvironmentGivesTheEui) {
    // eth0 has a usable address here as well, so getting kBootEui shows that the boot environment
    // is preferred over the interface.
    install_tool();
    install_tool_config();
    ProcessResult r = run();
    expect_synced(r, kBootEui, kBootEuiBytes, gw_settings::internal_db_base);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(path_exists(marker()));
    // No temporary file is left beside the defaults.
    const std::string folder = folder_of(gw_settings::defaults_file);
    // The -A option lists names that begin with a dot too, so a hidden temporary file would also
    // be seen. The settings file lives in the same folder, hence the two names expected.
    ProcessResult listing = run_process({"/bin/ls", "-A", folder});
    EXPECT_EQ(listing.out, "defaults\nsettings\n");
}

TEST_F(StationIdSync, WithoutBothBootFilesTheInterfaceGivesTheEui) {
    const std::string interface_bytes = "\x0A\x11\x22\xFF\xFE\x33\x44\x55";
    // Both passes share one gateway, so the body first clears the state. The results of unlink are
    // ignored, since in the first pass there is nothing to remove.
    for (bool tool : {true, false}) {
        SCOPED_TRACE(tool ? "tool without its settings file" : "settings file without the tool");
        ::unlink(gw_settings::fw_printenv);
        ::unlink(gw_settings::fw_env_config);
        ::unlink(marker().c_str());
        if (tool) {
            install_tool();
        } else {
            install_tool_config();
        }
        // Without putting the old contents back, the second pass would find the EUI of the first
        // pass already stored and would succeed even if the program wrote nothing.
        ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
        ASSERT_TRUE(write_file(table_path(gw_settings::internal_db_base), table_bytes()));
        ProcessResult r = run();
        expect_synced(r, kInterfaceEui, interface_bytes, gw_settings::internal_db_base);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(path_exists(marker())) << "the tool ran without its settings file";
    }
}

// Tests where both boot files are present but something about the printer itself makes the program
// refuse it and turn to eth0.
class UnsafeTool : public StationIdSync {
protected:
    // The tool is not run, one stderr line says so, the interface gives the EUI.
    static void expect_not_run() {
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "mac = " + std::string(kInterfaceEui) + "\n");
        const std::string prefix =
            "station-id-sync: " + std::string(gw_settings::fw_printenv) + " is not run: ";
        // rfind with position 0 can only match at the very start, so a result of 0 means "begins
        // with". What follows the prefix, the reason for the refusal, is left open because it
        // differs between the tests.
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_with(kInterfaceEui));
        EXPECT_FALSE(path_exists(marker())) << "an unsafe tool was run";
    }
};

TEST_F(UnsafeTool, WritableByItsGroupOrOthers) {
    install_tool_config();
    // 0775 adds write permission for the group alone and 0757 for others alone, so each bit is
    // tried without the other. The trace shows the mode in decimal: 509 for 0775 and 495 for 0757.
    for (mode_t mode : {0775, 0757}) {
        SCOPED_TRACE(mode);
        install_tool(mode);
        // The run before this one stored the interface's EUI, so the old contents are put back to
        // make the next store visible.
        ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
        expect_not_run();
    }
}

TEST_F(UnsafeTool, OwnedByAnotherUser) {
    // In a user namespace that does not map uid 65534, chown to it fails, so the case can only be
    // set up by real root.
    if (!running_as_real_root()) {
        GTEST_SKIP() << "giving the tool to another user needs real root";
    }
    install_tool_config();
    install_tool();
    // The mode stays as install_tool set it, without write permission for group or others, which
    // leaves the ownership as the only reason to refuse the printer.
    ASSERT_EQ(::chown(gw_settings::fw_printenv, 65534, 65534), 0);
    expect_not_run();
}

TEST_F(UnsafeTool, SymbolicLink) {
    install_tool_config();
    install_tool();
    // The rename keeps the printer's owner and mode, so the file behind the link would pass by
    // itself; what is refused is the link at the expected path.
    const std::string target = std::string(gw_settings::fw_printenv) + ".real";
    ASSERT_EQ(::rename(gw_settings::fw_printenv, target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), gw_settings::fw_printenv), 0);
    expect_not_run();
}

TEST_F(StationIdSync, StorageCardMountedOrNot) {
    install_tool();
    install_tool_config();
    // From here on the settings name the storage card. The first run finds no card, and the
    // internal table must not be used in its place.
    ASSERT_TRUE(write_file(gw_settings::settings_file, "LORA_NS_DB_TO_SD=1\n"));

    // No card and no card folder: the EUI is printed and stored in the
    // defaults, but no gateway table is touched.
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "mac = " + std::string(kBootEui) + "\n");
    EXPECT_EQ(r.err,
              "station-id-sync: the gateway table is not written: the storage card is not "
              "mounted and " +
                  std::string(gw_settings::sd_dir) + " does not exist\n");
    EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_with(kBootEui));
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());

    // The card mounted at its folder: its table gets the EUI.
    ASSERT_TRUE(make_folders(gw_settings::sd_dir));
    ASSERT_EQ(mount_tmpfs(gw_settings::sd_dir), "");
    ASSERT_TRUE(make_folders(folder_of(table_path(gw_settings::sd_dir))));
    ASSERT_TRUE(write_file(table_path(gw_settings::sd_dir), table_bytes()));
    // The first run already stored this EUI in the defaults, so the old contents are restored to
    // let the second run prove its own store.
    ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
    r = run();
    expect_synced(r, kBootEui, kBootEuiBytes, gw_settings::sd_dir);
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());
    EXPECT_EQ(r.err, "");
}

TEST_F(StationIdSync, MissingDefaultsFileIsNotCreated) {
    install_tool();
    install_tool_config();
    // SetUp created the file, so it has to be removed. The run is still expected to patch the
    // table: a failure at one place does not stop the other.
    ASSERT_EQ(::unlink(gw_settings::defaults_file), 0);
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "mac = " + std::string(kBootEui) + "\n");
    EXPECT_FALSE(path_exists(gw_settings::defaults_file));
    EXPECT_EQ(r.err.rfind("station-id-sync: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(gw_settings::defaults_file), std::string::npos) << r.err;
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) ==
                with_id(table_bytes(), kBootEuiBytes));
}

TEST_F(StationIdSync, AllZeroBootAddressFallsBackToTheInterface) {
    // The script runs and succeeds, but the address it gives is of no use. This test looks only at
    // the result of the fallback; the warning that goes with it is checked in the next test.
    ASSERT_TRUE(
        write_file(gw_settings::fw_printenv, "#!/bin/sh\necho ethaddr=00:00:00:00:00:00\n", 0755));
    install_tool_config();
    ProcessResult r = run();
    expect_synced(r, kInterfaceEui, "\x0A\x11\x22\xFF\xFE\x33\x44\x55",
                  gw_settings::internal_db_base);
}

// Without any usable address nothing is printed on stdout and nothing is
// written: writing zeros would destroy the stored identifier.
TEST_F(StationIdSync, NoAddressWritesNothing) {
    // Deleting one end of a veth pair removes the other too. The zero address below then rules out
    // the second source as well.
    ASSERT_EQ(ip({"link", "del", "eth0"}), "");
    ASSERT_TRUE(
        write_file(gw_settings::fw_printenv, "#!/bin/sh\necho ethaddr=00:00:00:00:00:00\n", 0755));
    install_tool_config();
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // Two lines in the order of the attempts: first the boot environment fails, then eth0. The
    // second text stops at "(eth0: " because the reason that follows comes from the system.
    expect_stderr(r.err, {"no usable ethaddr from " + std::string(gw_settings::fw_printenv) +
                              "; the address of eth0 is used",
                          "station-id-sync: no hardware address (eth0: "});
    EXPECT_EQ(read_file(gw_settings::defaults_file), kDefaults);
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());
}

TEST_F(StationIdSync, AllZeroInterfaceAddressWritesNothing) {
    // The name must be free before a device of another kind can take it. The boot printer is not
    // installed in this test, so eth0 is the only source and just one message is expected.
    ASSERT_EQ(ip({"link", "del", "eth0"}), "");
    // A tun device has no hardware address: the kernel reports all zeros.
    std::string error = ip({"tuntap", "add", "eth0", "mode", "tun"});
    if (!error.empty()) {
        GTEST_SKIP() << "no tun device here: " << error;
    }
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "station-id-sync: the hardware address of eth0 is all zeros; the gateway "
              "identifier is left unchanged\n");
    EXPECT_EQ(read_file(gw_settings::defaults_file), kDefaults);
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());
}

// ---------------------------------------------------------------------------
// Hostile and broken gateways: each row changes the fresh gateway (boot
// printer and its settings file present, eth0 at a set address), runs the
// program and looks at what it printed and what the files hold.
// ---------------------------------------------------------------------------

const std::string kTable = table_path(gw_settings::internal_db_base);
// The raw form of kInterfaceEui: 0A 11 22, then FF FE, then 33 44 55.
const std::string kInterfaceEuiBytes = "\x0A\x11\x22\xFF\xFE\x33\x44\x55";

// What a file holds after the run.
enum class Holds { kept, boot_eui, interface_eui, nothing, fifo };

// How the program's stdout is given to it.
enum class Stdout { captured, closed, unread_pipe };

// One run on a changed gateway. `setup` is a plain function pointer, so a row's lambda cannot
// capture anything and works through file-level constants. An empty `err` demands an empty stderr.
// Rows whose stdout is not captured expect `nothing` as printed, because the test has no way to
// see that text.
struct HostileCase {
    const char* name;
    void (*setup)();
    Stdout out;
    Holds printed;                 // boot_eui, interface_eui or nothing
    std::vector<std::string> err;  // one entry per stderr line: a text that line holds
    Holds defaults;
    Holds table;
};

// Gives the full expected content for the three values that stand for content. `nothing` and
// `fifo` have none, and expect_file deals with them before it calls this; the path is returned
// only so that the function has a value on every way out.
std::string gateway_file_holds(const std::string& path, Holds holds, bool table) {
    switch (holds) {
        case Holds::kept:
            return table ? table_bytes() : kDefaults;
        case Holds::boot_eui:
            return table ? with_id(table_bytes(), kBootEuiBytes) : defaults_with(kBootEui);
        case Holds::interface_eui:
            return table ? with_id(table_bytes(), kInterfaceEuiBytes)
                         : defaults_with(kInterfaceEui);
        case Holds::nothing:
        case Holds::fifo:
            break;
    }
    return path;
}

void expect_file(const std::string& path, Holds holds, bool table) {
    SCOPED_TRACE(path);
    struct stat st {};
    if (holds == Holds::nothing) {
        EXPECT_FALSE(path_exists(path));
    } else if (holds == Holds::fifo) {
        // The FIFO is examined without being opened, since opening one for reading waits until a
        // writer appears. lstat is used rather than stat, so a link leading to a FIFO would not
        // pass.
        EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    } else {
        // read_file follows symbolic links, so for a path that the row turned into a link this
        // compares the file at its target.
        EXPECT_TRUE(read_file(path) == gateway_file_holds(path, holds, table))
            << "the file does not hold what was expected";
    }
}

// Every stderr line is the program's, and the n-th holds the n-th text.
void expect_stderr(const std::string& err, const std::vector<std::string>& texts) {
    // A wrong number of lines does not end the check. The loop below stops at the shorter of the
    // two lists, so the lines that can be paired are still compared without reading past either
    // end.
    EXPECT_EQ(count_lines(err), static_cast<int>(texts.size())) << err;
    const std::vector<std::string> lines = lines_of(err);
    for (size_t i = 0; i < std::min(lines.size(), texts.size()); ++i) {
        EXPECT_EQ(lines[i].rfind("station-id-sync: ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(texts[i]), std::string::npos)
            << "expected " << texts[i] << " in " << lines[i];
    }
}

// For the pipe case the shell opens the FIFO for reading and writing first, which does not block,
// then opens a write end, and then closes the first descriptor, the only reader. Opening the write
// end alone would wait for a reader that is not coming. The final exec replaces the shell, so the
// exit status is that of the program.
ProcessResult run_with_stdout(Stdout out) {
    if (out == Stdout::captured) {
        return run();
    }
    // Through the shell: stdout closed, or the write end of a FIFO whose only
    // reader closed before the program started (a write gives EPIPE).
    const std::string script =
        out == Stdout::closed ? "exec \"$@\" >&-"
                              : "mkfifo /tmp/out.fifo && exec 3<>/tmp/out.fifo 4>/tmp/out.fifo "
                                "3<&- && rm /tmp/out.fifo && exec \"$@\" >&4 4>&-";
    // The word after the script becomes $0, so "$@" begins with the command itself. Without the
    // extra "sh" the command's first word would be lost.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    for (const std::string& word : command_for({program()})) {
        argv.push_back(word);
    }
    ProcessOptions options;
    options.timeout_ms = 30000;
    return run_process(argv, options);
}

// Binds the path onto itself to get a mount of its own, then remounts just that mount read-only.
// Two steps are needed because the first bind ignores the read-only flag. This also stops root,
// which permission bits would not, and it works for a single file as well as for a folder.
void make_read_only(const std::string& path) {
    ASSERT_EQ(bind_mount(path, path), "");
    ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << path << ": " << std::strerror(errno);
}

// A plain open for reading would block on such a file, so a program that did not look at the file
// type first would hang until the run's time limit.
void replace_by_fifo(const char* path) {
    ASSERT_EQ(::unlink(path), 0);
    ASSERT_EQ(::mkfifo(path, 0644), 0);
}

// Built from the same constant that sets the program's limit, so the expected text follows when
// that limit is changed.
const std::string kTimedOut = std::string(gw_settings::fw_printenv) + " did not finish within " +
                              std::to_string(gw_settings::fw_printenv_timeout_s) +
                              " s; it was stopped";
// Constants in one file are initialised from top to bottom, so this must stay below kTable and
// above the tables of rows that use it.
const std::string kTableNotWritten = "the gateway table is not written: " + kTable + ": ";

// With stdout closed, descriptor 1 is free and the next file opened could receive it; the text
// meant for stdout would then land in that file. The first row expects exact contents in both
// files, so such a mix-up would show. In most other rows one place or source fails while the rest
// must still be handled.
const HostileCase kHostile[] = {
    {"stdout closed", [] {}, Stdout::closed, Holds::nothing, {}, Holds::boot_eui, Holds::boot_eui},
    {"stdout a pipe nobody reads",
     [] {},
     Stdout::unread_pipe,
     Holds::nothing,
     {"standard output cannot be written: Broken pipe"},
     Holds::boot_eui,
     Holds::boot_eui},
    {"printer never exits",
     [] {
         // The address line is complete and correct, yet it must not be used, because the printer
         // did not finish in time.
         ASSERT_TRUE(write_file(gw_settings::fw_printenv,
                                "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\nsleep 60\n", 0755));
     },
     Stdout::captured,
     Holds::interface_eui,
     {kTimedOut},
     Holds::interface_eui,
     Holds::interface_eui},
    {"printer's child keeps the pipe open",
     [] {
         // The script itself ends at once, but the sleep in the background inherits its stdout, so
         // the reader sees no end of file. A program that waited only for the script's exit would
         // miss this case.
         ASSERT_TRUE(write_file(gw_settings::fw_printenv,
                                "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\nsleep 60 &\n", 0755));
     },
     Stdout::captured,
     Holds::interface_eui,
     {kTimedOut},
     Holds::interface_eui,
     Holds::interface_eui},
    {"printer gives no ethaddr line",
     [] {
         // The printer works and exits normally, but neither line is named ethaddr.
         ASSERT_TRUE(write_file(gw_settings::fw_printenv,
                                "#!/bin/sh\necho bootdelay=3\necho usbeth=1\n", 0755));
     },
     Stdout::captured,
     Holds::interface_eui,
     {"no usable ethaddr from " + std::string(gw_settings::fw_printenv) +
      "; the address of eth0 is used"},
     Holds::interface_eui,
     Holds::interface_eui},
    {"printer with two hard links",
     [] { ASSERT_EQ(::link(gw_settings::fw_printenv, "/tmp/printenv.second"), 0); },
     Stdout::captured,
     Holds::interface_eui,
     {std::string(gw_settings::fw_printenv) + " is not run: it has 2 hard links"},
     Holds::interface_eui,
     Holds::interface_eui},
    {"printer cannot be executed",
     [] { ASSERT_EQ(::chmod(gw_settings::fw_printenv, 0644), 0); },
     Stdout::captured,
     Holds::interface_eui,
     {std::string(gw_settings::fw_printenv) + " could not be started: "},
     Holds::interface_eui,
     Holds::interface_eui},
    {"FIFO at the settings file",
     [] { replace_by_fifo(gw_settings::settings_file); },
     Stdout::captured,
     Holds::boot_eui,
     {"the gateway table is not written: " + std::string(gw_settings::settings_file) +
      ": it is not a regular file"},
     Holds::boot_eui,
     Holds::kept},
    {"FIFO at gateways.DCD",
     [] { replace_by_fifo(kTable.c_str()); },
     Stdout::captured,
     Holds::boot_eui,
     {kTableNotWritten + "it is not a regular file"},
     Holds::boot_eui,
     Holds::fifo},
    {"gateways.DCD a symbolic link",
     [] {
         // The rename keeps the table's bytes, so the link leads to a table that could be patched;
         // the link alone is the reason it is left untouched.
         ASSERT_EQ(::rename(kTable.c_str(), "/opt/elsewhere.DCD"), 0);
         ASSERT_EQ(::symlink("/opt/elsewhere.DCD", kTable.c_str()), 0);
     },
     Stdout::captured,
     Holds::boot_eui,
     {kTableNotWritten + "it is a symbolic link"},
     Holds::boot_eui,
     Holds::kept},  // read through the link: its target is untouched
    {"database folder a link to a root-only folder",
     [] {
         // Here the last part of the table's path is still a regular file and the link is the
         // folder above it, so a check of the file alone would not notice it.
         ASSERT_EQ(::mkdir("/opt/private", 0700), 0);
         ASSERT_EQ(::rename(folder_of(kTable).c_str(), "/opt/private/db"), 0);
         ASSERT_EQ(::symlink("/opt/private/db", folder_of(kTable).c_str()), 0);
     },
     Stdout::captured,
     Holds::boot_eui,
     {"the gateway table is not written: " + folder_of(kTable) + ": it is a symbolic link"},
     Holds::boot_eui,
     Holds::kept},  // read through the link: the root-only file is untouched
    {"gateways.DCD with a second name",
     [] { ASSERT_EQ(::link(kTable.c_str(), "/opt/other.DCD"), 0); },
     Stdout::captured,
     Holds::boot_eui,
     {kTableNotWritten + "it has 2 hard links"},
     Holds::boot_eui,
     Holds::kept},
    {"a folder above the defaults folder writable by all",
     [] {
         // folder_of is applied twice to reach the parent of the defaults folder, whose own mode
         // stays unchanged. Whoever can write to that parent could rename the folder below and put
         // another in its place. The table lies elsewhere and is still patched.
         const std::string lora = folder_of(folder_of(gw_settings::defaults_file));
         ASSERT_EQ(::chmod(lora.c_str(), 0777), 0);
     },
     Stdout::captured,
     Holds::boot_eui,
     {"the folder " + folder_of(folder_of(gw_settings::defaults_file)) +
      " could be written by other users (mode 0777, owner 0)"},
     Holds::kept,
     Holds::boot_eui},
    {"defaults file with a second name",
     [] { ASSERT_EQ(::link(gw_settings::defaults_file, "/opt/defaults.second"), 0); },
     Stdout::captured,
     Holds::boot_eui,
     {"warning: " + std::string(gw_settings::defaults_file) +
      " had 2 hard links: its other names still lead to the old content"},
     Holds::boot_eui,
     Holds::boot_eui},
    {"another run holds the defaults folder's lock",
     [] {
         // Held by the test until its process ends, as a run still at work.
         static const UniqueFd held(
             ::open(folder_of(gw_settings::defaults_file).c_str(), O_RDONLY | O_DIRECTORY));
         // A flock lock belongs to the open file description and ends when its last descriptor is
         // closed, which is why the descriptor is static and outlives this function. LOCK_NB makes
         // the test fail at once if the lock is already taken.
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
     },
     Stdout::captured,
     Holds::boot_eui,
     {std::string(gw_settings::defaults_file) +
      ": not stored: another run holds the lock on its folder " +
      folder_of(gw_settings::defaults_file) + " for more than 2 s; it is left alone"},
     Holds::kept,
     Holds::boot_eui},
    {"defaults folder read-only",
     [] { make_read_only(folder_of(gw_settings::defaults_file)); },
     Stdout::captured,
     Holds::boot_eui,
     {gw_settings::defaults_file},
     Holds::kept,
     Holds::boot_eui},
    {"gateways.DCD read-only",
     [] { make_read_only(kTable); },
     Stdout::captured,
     Holds::boot_eui,
     {kTableNotWritten + "Read-only file system"},
     Holds::boot_eui,
     Holds::kept},
    {"no defaults file",
     [] { ASSERT_EQ(::unlink(gw_settings::defaults_file), 0); },
     Stdout::captured,
     Holds::boot_eui,
     {gw_settings::defaults_file},
     Holds::nothing,
     Holds::boot_eui},
    {"no gateways.DCD",
     [] { ASSERT_EQ(::unlink(kTable.c_str()), 0); },
     Stdout::captured,
     Holds::boot_eui,
     {kTableNotWritten + "No such file or directory"},
     Holds::boot_eui,
     Holds::nothing},
    {"eth0 address made up by the kernel",
     [] {
         // Without the printer, eth0 is the only source left for an address.
         ASSERT_EQ(::unlink(gw_settings::fw_printenv), 0);
         ASSERT_EQ(ip({"link", "del", "eth0"}), "");
         // No address is set this time, so the interface keeps the random one from its creation,
         // and the kernel reports type 1 in place of the 3 that SetUp checks for.
         ASSERT_EQ(ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}), "");
         ASSERT_EQ(read_file("/sys/class/net/eth0/addr_assign_type"), "1\n");
     },
     Stdout::captured,
     Holds::nothing,
     {"the hardware address of eth0 was made up at random by the kernel"},
     Holds::kept,
     Holds::kept},
    {"eth0's kind of address cannot be read",
     [] {
         ASSERT_EQ(::unlink(gw_settings::fw_printenv), 0);
         // A regular file whose first bytes cannot be read (EIO): this
         // test's own memory, unmapped at address 0.
         ASSERT_EQ(bind_mount("/proc/self/mem", "/sys/class/net/eth0/addr_assign_type"), "");
     },
     Stdout::captured,
     Holds::nothing,
     {"whether the kernel made up the hardware address of eth0 at random cannot be read "
      "(/sys/class/net/eth0/addr_assign_type: Input/output error)"},
     Holds::kept,
     Holds::kept},
};

// GoogleTest finds this through the namespace of the argument's type and uses it in messages;
// without it a row would be printed as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileGateway : public StationIdSync, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileGateway, ReportsEachFailureAndStoresWhatItCan) {
    const HostileCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c.setup));
    const ProcessResult r = run_with_stdout(c.out);
    // Rows with a printer that sleeps 60 s depend on this: the program has to give up on the
    // printer well before the test's own 30 s run out.
    EXPECT_FALSE(r.timed_out);
    // The status is 0 in all rows, whatever could not be read or stored. Failures show only on
    // stderr and in the files.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        c.printed == Holds::nothing
            ? ""
            : "mac = " + std::string(c.printed == Holds::boot_eui ? kBootEui : kInterfaceEui) +
                  "\n");
    expect_stderr(r.err, c.err);
    expect_file(gw_settings::defaults_file, c.defaults, false);
    expect_file(kTable, c.table, true);
}

// GoogleTest accepts only letters, digits and underscores in the names of parameterised tests:
// "gateways.DCD read-only" becomes "gateways_DCD_read_only". Names must also be unique, so two
// rows may not differ in punctuation alone. The cast is needed because isalnum is undefined for
// negative char values.
std::string case_name(const char* name) {
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        out += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileGateway, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return case_name(info.param.name); });

// Without /proc the checked files cannot be reached by descriptor: the
// printer is not started, the defaults are not read, and the settings that
// choose the table's place are not read either, so no table is written.
TEST_F(StationIdSync, WithoutProcEachPlaceSaysSoAndNothingIsWritten) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime of this build needs /proc itself";
#endif
    install_tool();
    install_tool_config();
    // An empty file system over /proc hides it from the child as well. The boot files are
    // installed beforehand, so the printer would be usable but for this.
    ASSERT_EQ(mount_tmpfs("/proc"), "");
    // The loader, too, expands $ORIGIN through /proc: the libraries are named
    // the other way.
    ProcessOptions options;
    options.env = {"LD_LIBRARY_PATH=" + gateway_stage_dir() + "/lib"};
    const ProcessResult r = run_process(command_for({program()}), options);
    EXPECT_EQ(r.exit_code, 0);
    // The address of eth0 can still be read without /proc, so an EUI is printed although it cannot
    // be stored anywhere.
    EXPECT_EQ(r.out, "mac = " + std::string(kInterfaceEui) + "\n");
    expect_stderr(r.err,
                  {std::string(gw_settings::fw_printenv) +
                       " could not be started: /proc is needed, and it is not mounted",
                   std::string(gw_settings::defaults_file) +
                       ": not stored: /proc is needed, and it is not mounted",
                   "the gateway table is not written: " + std::string(gw_settings::settings_file) +
                       " cannot be read: /proc is needed, and it is not mounted"});
    EXPECT_FALSE(path_exists(marker())) << "the printer ran";
    expect_file(gw_settings::defaults_file, Holds::kept, false);
    expect_file(kTable, Holds::kept, true);
}

// Run by hand without root, the program says that it is normally run as root,
// once, after the places it could not write; the exit status stays 0. The
// installed tree is copied into the sandbox's /opt/lora, which any user may
// read, wherever the build lies.
TEST_F(StationIdSync, WithoutRootSaysItIsNormallyRunAsRoot) {
    if (!running_as_real_root()) {
        GTEST_SKIP() << "switching to another user needs real root";
    }
    install_tool();
    install_tool_config();
    // The bin and lib folders are copied side by side, since the program finds its libraries
    // relative to its own place.
    const ProcessResult copied = run_process({"/bin/cp", "-a", gateway_stage_dir() + "/bin",
                                              gateway_stage_dir() + "/lib", "/opt/lora/"});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    // setpriv changes the user and group, drops the supplementary groups inherited from root, and
    // then executes the program in its own place, so the exit status below is the program's.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    for (const std::string& word : command_for({"/opt/lora/bin/station-id-sync"})) {
        argv.push_back(word);
    }
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The boot printer still gives the address: even if this user may not create the marker, the
    // script goes on after a failed touch and prints its lines.
    EXPECT_EQ(r.out, "mac = " + std::string(kBootEui) + "\n");
    expect_stderr(r.err, {std::string(gw_settings::defaults_file) + ": not stored: cannot create",
                          kTableNotWritten + "Permission denied",
                          "this run as uid 65534 could not store the EUI everywhere; the program "
                          "is normally run as root (at boot)"});
    expect_file(gw_settings::defaults_file, Holds::kept, false);
    expect_file(kTable, Holds::kept, true);
}

// ---------------------------------------------------------------------------
// The command line: help, version and usage errors read and write nothing.
// ---------------------------------------------------------------------------

struct OptionCase {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // what stdout begins with
    std::string err;  // all that stderr holds
};

const std::string kUsage = "usage: station-id-sync [--dry-run | --check]\n";
const std::string kTryHelp = "Try 'station-id-sync --help' for more information.\n";
const std::string kVersion = "station-id-sync " + std::string(gw_settings::version) + "\n";

// Help and version end with 0, usage errors with 2. In "-nx" a valid letter comes before the bad
// one, and the whole command is still refused. After "--" the word "-n" is an operand, so it is
// reported as an unexpected argument and not taken as the option.
const OptionCase kOptions[] = {
    {{"--help"}, 0, kUsage, ""},
    {{"-h"}, 0, kUsage, ""},
    {{"--version"}, 0, kVersion, ""},
    {{"-V"}, 0, kVersion, ""},
    {{"--bogus"}, 2, "", "station-id-sync: unrecognized option '--bogus'\n" + kTryHelp},
    {{"-nx"}, 2, "", "station-id-sync: invalid option -- 'x'\n" + kTryHelp},
    {{"--check=yes"}, 2, "", "station-id-sync: unrecognized option '--check=yes'\n" + kTryHelp},
    {{"operand"}, 2, "", "station-id-sync: unexpected argument 'operand'\n" + kTryHelp},
    {{"--check", "--", "-n"}, 2, "", "station-id-sync: unexpected argument '-n'\n" + kTryHelp},
    {{"--dry-run", "--check"},
     2,
     "",
     "station-id-sync: --dry-run and --check exclude each other\n" + kTryHelp},
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    for (const std::string& arg : c.args) {
        *os << arg << ' ';
    }
}

class CommandLine : public StationIdSync, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CommandLine, AnswersWithoutTouchingTheGateway) {
    const OptionCase& c = GetParam();
    install_tool();
    install_tool_config();
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Every text begins with an empty string, so for a row that expects no stdout the check of the
    // beginning passes whatever was printed. This line demands that the output really is empty.
    EXPECT_EQ(c.out.empty(), r.out.empty()) << r.out;
    EXPECT_FALSE(path_exists(marker())) << "the boot-environment printer was run";
    expect_file(gw_settings::defaults_file, Holds::kept, false);
    expect_file(kTable, Holds::kept, true);
}

// Names are joined from the arguments and end with the row's index, which keeps them unique: the
// first row becomes "__help_0".
INSTANTIATE_TEST_SUITE_P(Rows, CommandLine, ::testing::ValuesIn(kOptions), [](const auto& info) {
    std::string name;
    for (const std::string& arg : info.param.args) {
        name += case_name(arg.c_str()) + "_";
    }
    return name + std::to_string(info.index);
});

// ---------------------------------------------------------------------------
// --dry-run and --check: what they print, and that they write nothing.
// ---------------------------------------------------------------------------

// Bytes 117 to 124 of table_bytes(), (i * 13 + 5) & 0xFF, as the program writes them.
const std::string kOldId = "F603101D2A374451";
const std::string kDefaultsLine = "defaults: " + std::string(gw_settings::defaults_file) + ": ";
const std::string kTableLine = "table: " + kTable + ": ";

// One run with --dry-run or --check. `out` lists all the lines of stdout, so an empty list demands
// that nothing is printed.
struct LookCase {
    const char* name;
    void (*setup)();
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // stdout's lines; one ending in '*' is a prefix
    std::string err;               // a text that stderr's only line holds; "" for none
};

// Puts the gateway in step: both files hold the identifier exactly as a finished run leaves them.
// `eui` and `bytes` must be the text and raw forms of the same value.
void store_eui(const char* eui, const std::string& bytes) {
    ASSERT_TRUE(write_file(gw_settings::defaults_file, defaults_with(eui)));
    ASSERT_TRUE(write_file(kTable, with_id(table_bytes(), bytes)));
}

// A dry run prints the EUI, its source and one line per place, and ends with 0 even where a write
// would fail. A check prints only the places that are not in order and ends with 0 when there are
// none, 1 when there are some, and 2 when there is no address to compare with.
const LookCase kLooks[] = {
    {"dry run of a fresh gateway",
     [] {},
     {"--dry-run"},
     0,
     {"mac = " + std::string(kBootEui),
      "address: boot environment (" + std::string(gw_settings::fw_printenv) + ")",
      kDefaultsLine + "LORA_LRWGW_ID=00000000000000AA: would change",
      kTableLine + kOldId + ": would change"},
     ""},
    {"dry run of a gateway in step, address from eth0",
     [] {
         ASSERT_EQ(::unlink(gw_settings::fw_printenv), 0);
         store_eui(kInterfaceEui, kInterfaceEuiBytes);
     },
     {"-n"},
     0,
     {"mac = " + std::string(kInterfaceEui), "address: eth0",
      kDefaultsLine + "LORA_LRWGW_ID=" + kInterfaceEui + ": unchanged",
      kTableLine + kInterfaceEui + ": unchanged"},
     ""},
    {"dry run: two identifiers, no table",
     [] {
         // The first identifier is already right, but a second line with another value remains, so
         // the file as a whole still counts as one that would change.
         ASSERT_TRUE(write_file(gw_settings::defaults_file,
                                "LORA_LRWGW_ID=" + std::string(kBootEui) + "\nLORA_LRWGW_ID=01\n"));
         ASSERT_EQ(::unlink(kTable.c_str()), 0);
     },
     {"--dry-run"},
     0,
     {"mac = " + std::string(kBootEui), "address: *",
      kDefaultsLine + "LORA_LRWGW_ID=" + kBootEui + ", LORA_LRWGW_ID=01: would change",
      kTableLine + "No such file or directory"},
     ""},
    {"dry run: no defaults file, read-only table",
     [] {
         ASSERT_EQ(::unlink(gw_settings::defaults_file), 0);
         make_read_only(kTable);
     },
     {"--dry-run"},
     0,
     {"mac = " + std::string(kBootEui), "address: *",
      "defaults: " + std::string(gw_settings::defaults_file) + "*",
      kTableLine + kOldId + ": would change, but it cannot be written: Read-only file system"},
     ""},
    {"dry run: read-only defaults folder, control characters in the identifier",
     [] {
         // The value is shown with its control characters made visible, so it cannot act on a
         // terminal: the escape byte becomes \x1B, the backslash is doubled and the carriage
         // return becomes \x0D. The tab at the end of the line does not appear in the expected
         // text.
         ASSERT_TRUE(write_file(gw_settings::defaults_file,
                                "LORA_LRWGW_ID=AB\x1b[31m\\CD\r\t\nLORA_REGION=EU868\n"));
         make_read_only(folder_of(gw_settings::defaults_file));
     },
     {"--dry-run"},
     0,
     {"mac = " + std::string(kBootEui), "address: *",
      kDefaultsLine +
          "LORA_LRWGW_ID=AB\\x1B[31m\\\\CD\\x0D: would change, but it cannot be written: "
          "Read-only file system",
      kTableLine + kOldId + ": would change"},
     ""},
    {"check of a fresh gateway",
     [] {},
     {"--check"},
     1,
     {kDefaultsLine + "holds LORA_LRWGW_ID=00000000000000AA, not LORA_LRWGW_ID=" + kBootEui,
      kTableLine + "holds " + kOldId + ", not " + kBootEui},
     ""},
    {"check of a gateway in step, read-only table",
     [] {
         store_eui(kBootEui, kBootEuiBytes);
         // A check needs no write access, so a read-only table that holds the right identifier is
         // no reason to complain.
         make_read_only(kTable);
     },
     {"--check"},
     0,
     {},
     ""},
    {"check: no identifier in the defaults",
     [] {
         ASSERT_TRUE(write_file(gw_settings::defaults_file, "LORA_REGION=EU868\n"));
         ASSERT_TRUE(write_file(kTable, with_id(table_bytes(), kBootEuiBytes)));
     },
     {"--check"},
     1,
     {kDefaultsLine + "holds no LORA_LRWGW_ID, not LORA_LRWGW_ID=" + kBootEui},
     ""},
    {"check: no table, no defaults file",
     [] {
         ASSERT_EQ(::unlink(gw_settings::defaults_file), 0);
         ASSERT_EQ(::unlink(kTable.c_str()), 0);
     },
     {"--check"},
     1,
     {"defaults: " + std::string(gw_settings::defaults_file) + "*",
      kTableLine + "No such file or directory"},
     ""},
    {"check: the database folder is a link",
     [] {
         // The identifier behind the link is correct, and the check still ends with 1, because a
         // sync would refuse this path.
         store_eui(kBootEui, kBootEuiBytes);
         ASSERT_EQ(::rename(folder_of(kTable).c_str(), "/opt/db"), 0);
         ASSERT_EQ(::symlink("/opt/db", folder_of(kTable).c_str()), 0);
     },
     {"--check"},
     1,
     {"table: " + folder_of(kTable) + ": it is a symbolic link"},
     ""},
    {"check: gateways.DCD has a second name",
     [] {
         store_eui(kBootEui, kBootEuiBytes);
         ASSERT_EQ(::link(kTable.c_str(), "/opt/other.DCD"), 0);
     },
     {"--check"},
     1,
     {kTableLine + "it has 2 hard links*"},
     ""},
    {"check: an old identifier damaged by a NUL byte",
     [] {
         store_eui(kBootEui, kBootEuiBytes);
         // The length is given because a string built from a plain literal would end at the NUL:
         // 14 characters up to the equals sign, 4 digits, the NUL and the newline make 20. The
         // right identifier follows on a later line, so only the damaged first line can cause the
         // complaint.
         ASSERT_TRUE(
             write_file(gw_settings::defaults_file,
                        std::string("LORA_LRWGW_ID=00AA\0\n", 20) + defaults_with(kBootEui)));
     },
     {"--check"},
     1,
     {kDefaultsLine + "its line 1 holds LORA_LRWGW_ID and a NUL byte*"},
     ""},
    {"check without an address",
     [] {
         // With the printer and eth0 both gone there is nothing to compare the files with, which
         // is kept apart from a mismatch by the status 2.
         ASSERT_EQ(::unlink(gw_settings::fw_printenv), 0);
         ASSERT_EQ(ip({"link", "del", "eth0"}), "");
     },
     {"--check"},
     2,
     {},
     "no hardware address (eth0: "},
};

void PrintTo(const LookCase& c, std::ostream* os) {
    *os << c.name;
}

class LookBeforeWriting : public StationIdSync, public ::testing::WithParamInterface<LookCase> {};

TEST_P(LookBeforeWriting, PrintsWhatItFoundAndWritesNothing) {
    const LookCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c.setup));
    // Taken after the row's changes and before the run, so the comparison at the end holds for any
    // starting state. The listing of the folder would also reveal a temporary file left behind.
    const std::string defaults_before = read_file(gw_settings::defaults_file);
    const std::string table_before = read_file(kTable);
    const std::set<std::string> folder_before = list_dir(folder_of(gw_settings::defaults_file));
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(count_lines(r.out), static_cast<int>(c.out.size())) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    for (size_t i = 0; i < std::min(lines.size(), c.out.size()); ++i) {
        const std::string& expected = c.out[i];
        // The star is cut off and the rest must match the beginning of the line. The test for
        // emptiness comes first because back() on an empty string is undefined.
        if (!expected.empty() && expected.back() == '*') {
            EXPECT_EQ(lines[i].rfind(expected.substr(0, expected.size() - 1), 0), 0u) << lines[i];
        } else {
            EXPECT_EQ(lines[i], expected);
        }
    }
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        expect_stderr(r.err, {c.err});
    }
    EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_before);
    EXPECT_TRUE(read_file(kTable) == table_before) << "the table was written";
    EXPECT_EQ(list_dir(folder_of(gw_settings::defaults_file)), folder_before);
}

INSTANTIATE_TEST_SUITE_P(Rows, LookBeforeWriting, ::testing::ValuesIn(kLooks),
                         [](const auto& info) { return case_name(info.param.name); });

// ---------------------------------------------------------------------------
// A gateway that already holds its EUI sees no write at all, and the looks
// never open a file for writing, whatever they find.
// ---------------------------------------------------------------------------

TEST_F(StationIdSync, UnchangedGatewayAndLooksAreNotWritten) {
    const std::string strace = "/usr/bin/strace";
    // A missing strace fails the test rather than skipping it, so the guarantee checked here
    // cannot go untested unnoticed.
    ASSERT_EQ(::access(strace.c_str(), X_OK), 0) << "strace is missing (scripts/install-deps)";
    struct TraceCase {
        const char* name;
        std::vector<std::string> args;
        bool in_step;  // the gateway already holds the EUI
        std::string out;
    };
    // A star for the output means that it is not compared; LookBeforeWriting already covers what
    // the looks print.
    const TraceCase cases[] = {
        {"sync of a gateway in step", {}, true, "mac = " + std::string(kBootEui) + "\n"},
        {"check of a gateway out of step", {"--check"}, false, "*"},
        {"dry run of a gateway out of step", {"--dry-run"}, false, "*"},
    };
    install_tool();
    install_tool_config();
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.in_step) {
            store_eui(kBootEui, kBootEuiBytes);
        } else {
            ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
            ASSERT_TRUE(write_file(kTable, table_bytes()));
        }
        const std::string defaults_before = read_file(gw_settings::defaults_file);
        const std::string table_before = read_file(kTable);
        const std::set<std::string> folder_before = list_dir(folder_of(gw_settings::defaults_file));

        // -y names the file behind every descriptor; -f follows the printer too.
        const std::string calls =
            "trace=openat,open,creat,write,pwrite64,writev,pwritev,pwritev2,rename,renameat,"
            "renameat2,fsync,fdatasync,sync_file_range,truncate,ftruncate,unlink,unlinkat";
        // The trace goes to its own file through -o, which keeps it out of the stderr that is
        // expected to be empty below. The -qq option silences strace's own notices.
        std::vector<std::string> argv = {strace, "-f",         "-y", "-qq",
                                         "-o",   "/tmp/trace", "-e", calls};
        for (const std::string& word : command_for({program()})) {
            argv.push_back(word);
        }
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The leak checker of a sanitizer build cannot work under ptrace.
        ProcessOptions options;
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};
        const ProcessResult r = run_process(argv, options);
        // The condition covers the whole "or", so only a check of a gateway out of step expects 1;
        // the sync and the dry run expect 0. strace passes on the status of the program it ran.
        EXPECT_EQ(r.exit_code, c.in_step || c.args != std::vector<std::string>{"--check"} ? 0 : 1)
            << r.err;
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, "");

        // The -y option writes a descriptor as number<path>, so the defaults file's path followed
        // by ">" proves that it was really opened. Without this check an empty trace would pass
        // everything below.
        const std::string trace = read_file("/tmp/trace");
        // The trace saw the run: both files were opened (to be read).
        EXPECT_NE(trace.find(std::string(gw_settings::defaults_file) + ">"), std::string::npos)
            << trace;
        EXPECT_NE(trace.find("gateways.DCD"), std::string::npos) << trace;
        // Whatever names the defaults folder, by path or by descriptor.
        const std::string folder = folder_of(gw_settings::defaults_file);
        for (const std::string& line : lines_of(trace)) {
            // With -f a line can begin with a process number, which is skipped: in "1234
            // openat(AT_FDCWD, ..." the name found is "openat".
            const auto call = line.find_first_not_of("0123456789 ");
            const std::string name = line.substr(call, line.find('(', call) - call);
            SCOPED_TRACE(line);
            // Renames and flushes are forbidden for any file, not just the gateway's. Matching the
            // beginning "rename" covers renameat and renameat2 too.
            EXPECT_TRUE(name.rfind("rename", 0) != 0 && name != "fsync" && name != "fdatasync" &&
                        name != "sync_file_range")
                << "a rename or a flush";
            // A write names its file by its first argument (what stdout
            // carries may name the files too); an open, a rename by its path.
            const bool by_descriptor = name.find("write") != std::string::npos ||
                                       name == "ftruncate" ||
                                       name.find("sync") != std::string::npos;
            // For calls on a descriptor the line is cut at the first ", ", leaving the call and
            // its first argument. A write to stdout whose text mentions the table is thus not
            // mistaken for a write to the table.
            const std::string target = by_descriptor ? line.substr(0, line.find(", ", call)) : line;
            const bool about_files = target.find(folder) != std::string::npos ||
                                     target.find("gateways.DCD") != std::string::npos;
            // The filter is needed because the printer's script is traced too and creates its
            // marker, a write that is expected and lies outside the defaults folder. A temporary
            // file inside that folder would be caught.
            if (about_files) {
                EXPECT_TRUE(name.find("write") == std::string::npos &&
                            name.find("truncate") == std::string::npos && name != "creat" &&
                            name.rfind("unlink", 0) != 0 &&
                            line.find("O_CREAT") == std::string::npos &&
                            line.find("O_TRUNC") == std::string::npos &&
                            line.find("O_RDWR") == std::string::npos &&
                            line.find("O_WRONLY") == std::string::npos)
                    << "a file was written or opened for writing";
            }
        }
        // The trace covers only the calls named above, so the contents and the folder's listing
        // are compared as well.
        EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_before);
        EXPECT_TRUE(read_file(kTable) == table_before) << "the table was written";
        EXPECT_EQ(list_dir(folder_of(gw_settings::defaults_file)), folder_before);
    }
}

}  // namespace
