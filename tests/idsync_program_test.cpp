// Whole-program runs of the installed station-id-sync, each inside its own
// private mount and network namespace laid out as a gateway: fresh /opt and
// /tmp, a writable /etc, an "eth0" of a chosen address, and a storage card or
// not.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_settings.h"
#include "namespace.h"
#include "process.h"
#include "scratch_dir.h"
#include "test_paths.h"

namespace {

constexpr char kBootEui[] = "021A2BFFFE3C4D5E";       // ethaddr=02:1a:2b:3c:4d:5e
constexpr char kInterfaceEui[] = "0A1122FFFE334455";  // eth0 at 0a:11:22:33:44:55
const std::string kBootEuiBytes = "\x02\x1A\x2B\xFF\xFE\x3C\x4D\x5E";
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
        return "";
    }
    return "ip failed: " + result.err;
}

bool make_folders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    struct stat st {};
    return ::mkdir(path.c_str(), 0755) == 0 ||
           (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

std::string table_path(const std::string& base) {
    return base + "Mnesia." + gw_settings::ns_node_name + "/gateways.DCD";
}

std::string table_bytes() {
    std::string bytes(300, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    }
    return bytes;
}

std::string with_id(std::string table, const std::string& id) {
    table.replace(117, 8, id);
    return table;
}

int count_lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class StationIdSync : public ::testing::Test {
protected:
    void SetUp() override {
        ENTER_PRIVATE_NAMESPACES_OR_SKIP();
        ASSERT_EQ(make_gateway_sandbox(), "");
        ASSERT_EQ(overlay_writable("/etc"), "");
        ASSERT_EQ(ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}), "");
        ASSERT_EQ(ip({"link", "set", "eth0", "address", "0a:11:22:33:44:55"}), "");
        for (const char* file : {gw_settings::defaults_file, gw_settings::settings_file,
                                 gw_settings::fw_printenv, gw_settings::fw_env_config}) {
            ASSERT_TRUE(make_folders(folder_of(file))) << file;
        }
        ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
        ASSERT_TRUE(write_file(gw_settings::settings_file, "LORA_NS_DB_TO_SD=0\n"));
        ASSERT_TRUE(make_folders(folder_of(table_path(gw_settings::internal_db_base))));
        ASSERT_TRUE(write_file(table_path(gw_settings::internal_db_base), table_bytes()));
    }

    // A boot-environment printer that leaves a mark when it runs.
    void install_tool(mode_t mode = 0755) {
        ASSERT_TRUE(write_file(gw_settings::fw_printenv,
                               "#!/bin/sh\ntouch " + marker() +
                                   "\necho bootdelay=3\necho ethaddr=02:1a:2b:3c:4d:5e\n"
                                   "echo ipaddr=192.168.1.10\n",
                               mode));
    }
    void install_tool_config() {
        ASSERT_TRUE(write_file(gw_settings::fw_env_config, "/dev/mtd1 0x0000 0x4000 0x4000\n"));
    }
    static std::string marker() { return std::string(gw_settings::fw_printenv) + ".ran"; }

    static ProcessResult run() {
        return run_process({gateway_stage_dir() + "/bin/station-id-sync", "ignored", "arguments"});
    }

    static std::string defaults_with(const char* eui) {
        return "# Gateway defaults, written at the factory\n\nLORA_REGION=EU868\nLORA_LRWGW_ID=" +
               std::string(eui) + "\n";
    }

    // The run printed `eui`, stored it in the defaults and in the table at `base`.
    static void expect_synced(const ProcessResult& r, const char* eui, const std::string& id_bytes,
                              const std::string& base) {
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "mac = " + std::string(eui) + "\n");
        EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_with(eui));
        EXPECT_TRUE(read_file(table_path(base)) == with_id(table_bytes(), id_bytes))
            << "gateway table not patched as expected";
    }
};

TEST_F(StationIdSync, BootEnvironmentGivesTheEui) {
    install_tool();
    install_tool_config();
    ProcessResult r = run();
    expect_synced(r, kBootEui, kBootEuiBytes, gw_settings::internal_db_base);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(path_exists(marker()));
    // No temporary file is left beside the defaults.
    const std::string folder = folder_of(gw_settings::defaults_file);
    ProcessResult listing = run_process({"/bin/ls", "-A", folder});
    EXPECT_EQ(listing.out, "defaults\nsettings\n");
}

TEST_F(StationIdSync, WithoutBothBootFilesTheInterfaceGivesTheEui) {
    const std::string interface_bytes = "\x0A\x11\x22\xFF\xFE\x33\x44\x55";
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
        ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
        ASSERT_TRUE(write_file(table_path(gw_settings::internal_db_base), table_bytes()));
        ProcessResult r = run();
        expect_synced(r, kInterfaceEui, interface_bytes, gw_settings::internal_db_base);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(path_exists(marker())) << "the tool ran without its settings file";
    }
}

class UnsafeTool : public StationIdSync {
protected:
    // The tool is not run, one stderr line says so, the interface gives the EUI.
    void expect_not_run() {
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "mac = " + std::string(kInterfaceEui) + "\n");
        const std::string prefix =
            "station-id-sync: " + std::string(gw_settings::fw_printenv) + " is not run: ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_with(kInterfaceEui));
        EXPECT_FALSE(path_exists(marker())) << "an unsafe tool was run";
    }
};

TEST_F(UnsafeTool, WritableByItsGroupOrOthers) {
    install_tool_config();
    for (mode_t mode : {0775, 0757}) {
        SCOPED_TRACE(mode);
        install_tool(mode);
        ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
        expect_not_run();
    }
}

TEST_F(UnsafeTool, OwnedByAnotherUser) {
    if (!running_as_real_root()) {
        GTEST_SKIP() << "giving the tool to another user needs real root";
    }
    install_tool_config();
    install_tool();
    ASSERT_EQ(::chown(gw_settings::fw_printenv, 65534, 65534), 0);
    expect_not_run();
}

TEST_F(UnsafeTool, SymbolicLink) {
    install_tool_config();
    install_tool();
    const std::string target = std::string(gw_settings::fw_printenv) + ".real";
    ASSERT_EQ(::rename(gw_settings::fw_printenv, target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), gw_settings::fw_printenv), 0);
    expect_not_run();
}

TEST_F(StationIdSync, StorageCardMountedOrNot) {
    install_tool();
    install_tool_config();
    ASSERT_TRUE(write_file(gw_settings::settings_file, "LORA_NS_DB_TO_SD=1\n"));

    // No card and no card folder: the EUI is printed and stored in the
    // defaults, but no gateway table is touched.
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "mac = " + std::string(kBootEui) + "\n");
    EXPECT_EQ(read_file(gw_settings::defaults_file), defaults_with(kBootEui));
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());

    // The card mounted at its folder: its table gets the EUI.
    ASSERT_TRUE(make_folders(gw_settings::sd_dir));
    ASSERT_EQ(mount_tmpfs(gw_settings::sd_dir), "");
    ASSERT_TRUE(make_folders(folder_of(table_path(gw_settings::sd_dir))));
    ASSERT_TRUE(write_file(table_path(gw_settings::sd_dir), table_bytes()));
    ASSERT_TRUE(write_file(gw_settings::defaults_file, kDefaults));
    r = run();
    expect_synced(r, kBootEui, kBootEuiBytes, gw_settings::sd_dir);
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());
    EXPECT_EQ(r.err, "");
}

TEST_F(StationIdSync, MissingDefaultsFileIsNotCreated) {
    install_tool();
    install_tool_config();
    ASSERT_EQ(::unlink(gw_settings::defaults_file), 0);
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "mac = " + std::string(kBootEui) + "\n");
    EXPECT_FALSE(path_exists(gw_settings::defaults_file));
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) ==
                with_id(table_bytes(), kBootEuiBytes));
}

TEST_F(StationIdSync, AllZeroBootAddressFallsBackToTheInterface) {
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
    ASSERT_EQ(ip({"link", "del", "eth0"}), "");
    ASSERT_TRUE(
        write_file(gw_settings::fw_printenv, "#!/bin/sh\necho ethaddr=00:00:00:00:00:00\n", 0755));
    install_tool_config();
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("station-id-sync: no hardware address (eth0: ", 0), 0u) << r.err;
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
    EXPECT_EQ(read_file(gw_settings::defaults_file), kDefaults);
    EXPECT_TRUE(read_file(table_path(gw_settings::internal_db_base)) == table_bytes());
}

TEST_F(StationIdSync, AllZeroInterfaceAddressWritesNothing) {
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

TEST(StationIdSyncBinary, ExportsItsHelpersAndFindsItsLibrariesBesideIt) {
    const std::string program = std::string(test_paths::build_dir) + "/stage/bin/station-id-sync";
    ProcessResult symbols = run_process({"/usr/bin/nm", "-D", "--defined-only", program});
    ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
    EXPECT_NE(symbols.out.find(" T str2hex\n"), std::string::npos) << symbols.out;
    EXPECT_NE(symbols.out.find(" T char2num\n"), std::string::npos) << symbols.out;

    ProcessResult dynamic = run_process({"/usr/bin/readelf", "-d", program});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("Library runpath: [$ORIGIN/../lib]"), std::string::npos)
        << dynamic.out;
    for (const char* library : {"libtolvark.so.1", "libqlibc.so.2", "libqlibcext.so.2"}) {
        EXPECT_NE(dynamic.out.find(std::string("Shared library: [") + library + "]"),
                  std::string::npos)
            << library;
        EXPECT_TRUE(path_exists(std::string(test_paths::build_dir) + "/stage/lib/" + library))
            << library;
    }
}

}  // namespace
