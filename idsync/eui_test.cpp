/*
 * Checks the whole derivation with a shell script as the boot environment's printer, the kind
 * lookup against a made-up sysfs folder, and the text format on its own. Tests that need files
 * build them in a ScratchDir and hand over the paths, so the machine's own boot environment plays
 * no part. The derivation test does ask the running kernel about interfaces, and expects a
 * loopback named lo.
 */
#include "eui.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

// Time limit of the boot-environment printer in these tests: generous, as
// every printer here finishes at once.
constexpr int kTimeoutMs = 10000;

TEST(DeriveGatewayEui, FromTheBootEnvironmentOrNotAtAll) {
    ScratchDir dir;
    IdsyncPaths paths;
    paths.fw_printenv = dir.file("fw_printenv");
    paths.fw_env_config = dir.file("fw_env.config");
    paths.fw_printenv_timeout_ms = kTimeoutMs;
    // With no such interface to fall back on, the EUI below can only have come from the printer.
    paths.eth_interface = "nosuchif0";
    ASSERT_TRUE(write_file(paths.fw_env_config, "/dev/mtd1 0x0 0x1000\n"));
    ASSERT_TRUE(write_file(paths.fw_printenv, "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\n", 0755));
    char text[kEuiTextSize];
    const EuiResult found = derive_gateway_eui(paths, text);
    EXPECT_EQ(found.source, EuiSource::boot_env);
    EXPECT_EQ(found.interface, InterfaceOutcome::not_asked);
    EXPECT_STREQ(text, "021A2BFFFE3C4D5E");

    // An all-zero boot address is no address: the interface is asked, and
    // neither a missing interface nor loopback's all-zero address will do.
    ASSERT_TRUE(write_file(paths.fw_printenv, "#!/bin/sh\necho ethaddr=0:0:0:0:0:0\n", 0755));
    struct NoneCase {
        const char* interface;
        InterfaceOutcome outcome;
        int error;
    };
    // Both cases end before the address kind is looked up, so sysfs_net_dir can stay unset.
    for (const NoneCase& c : {NoneCase{"nosuchif0", InterfaceOutcome::unreadable, ENODEV},
                              NoneCase{"lo", InterfaceOutcome::all_zero, 0}}) {
        SCOPED_TRACE(c.interface);
        paths.eth_interface = c.interface;
        // The buffer still holds the EUI of the earlier call, so the empty string expected below
        // shows that a failed derivation clears it.
        const EuiResult none = derive_gateway_eui(paths, text);
        EXPECT_EQ(none.source, EuiSource::none);
        EXPECT_EQ(none.fw_env.outcome, FwEnvOutcome::available);
        EXPECT_EQ(none.boot_env.outcome, BootEnvOutcome::address);
        EXPECT_EQ(none.interface, c.outcome);
        EXPECT_EQ(none.interface_error, c.error);
        EXPECT_STREQ(text, "");
    }
}

TEST(InterfaceAddressKind, RandomOnlyWhenTheKernelSaysSo) {
    ScratchDir sysfs;
    ASSERT_EQ(::mkdir(sysfs.file("eth0").c_str(), 0755), 0);
    const std::string file = sysfs.file("eth0/addr_assign_type");
    struct TypeCase {
        const char* content;  // nullptr: no addr_assign_type file; "/": a folder there
        AddressKind kind;
    };
    const TypeCase cases[] = {
        {"1\n", AddressKind::random},        {"1", AddressKind::random},
        {"0\n", AddressKind::lasting},       {"2\n", AddressKind::lasting},
        {"3\n", AddressKind::lasting},       {"11\n", AddressKind::lasting},
        {nullptr, AddressKind::lasting},     {"/", AddressKind::unreadable},
        {"", AddressKind::not_a_number},     {"\n", AddressKind::not_a_number},
        {"x1\n", AddressKind::not_a_number}, {"1 \n", AddressKind::not_a_number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        // Clears what the previous case left: the no-file case needs the path free, and a leftover
        // folder would stop the next file from being written.
        remove_tree(file);
        if (c.content != nullptr && std::string(c.content) == "/") {
            ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
        } else if (c.content != nullptr) {
            ASSERT_TRUE(write_file(file, c.content));
        }
        EXPECT_EQ(interface_address_kind(sysfs.path(), "eth0"), c.kind);
    }
}

TEST(FormatEui, InsertsFffeAndKeepsEveryBit) {
    char text[kEuiTextSize];
    // 0x03 has both low bits of the first byte set, so a flip of either would show; 0x0B, 0x00 and
    // 0x01 need their leading zeros to keep the text at 16 digits.
    format_eui({0x03, 0xA0, 0x0B, 0xFF, 0x00, 0x01}, text);
    EXPECT_STREQ(text, "03A00BFFFEFF0001");
}

}  // namespace
