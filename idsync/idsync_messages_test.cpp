/*
 * Checks, word for word, the lines that tell_eui_problems writes to standard error for a given
 * EuiResult. Two builders make the results, one for a boot environment that was asked and one for
 * the interface alone; the test alters some of them and then copies them into a table beside the
 * text expected. Each row is told with the same paths while stderr is captured, so the outcomes
 * are set by hand and do not depend on a real printer or interface. A last call outside the table
 * covers a time limit below one second.
 */
#include "idsync_messages.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "messages.h"

namespace {

// Fills the fields these messages draw on and leaves the others at their defaults. The printer's
// path, the interface name and the sysfs folder reappear literally in the expected texts, so
// changing one here means changing the table too.
IdsyncPaths gateway_paths() {
    IdsyncPaths paths;
    paths.fw_printenv = "/tmp/fw_printenv";
    paths.fw_env_config = "/etc/fw_env.config";
    paths.fw_printenv_timeout_ms = 5000;
    paths.eth_interface = "eth0";
    paths.sysfs_net_dir = "/sys/class/net";
    return paths;
}

// Stands for a printer that was there but gave nothing usable, after which the interface supplied
// the address. A case in which the interface failed too, or the boot environment did give the
// address, has to overwrite `source` and `interface` afterwards.
EuiResult from_boot_env(BootEnvOutcome outcome, int error = 0) {
    EuiResult eui;
    eui.source = EuiSource::interface;
    eui.fw_env.outcome = FwEnvOutcome::available;
    eui.boot_env.outcome = outcome;
    eui.boot_env.error = error;
    eui.interface = InterfaceOutcome::address;
    return eui;
}

// Leaves `source`, `fw_env` and `boot_env` as EuiResult initialises them; the "printer absent" row
// relies on those defaults being told as nothing.
EuiResult from_interface(InterfaceOutcome outcome, int error = 0) {
    EuiResult eui;
    eui.interface = outcome;
    eui.interface_error = error;
    return eui;
}

// What each source that could not be used is told as, and that a source that
// gave the address, or was not there, is not told at all.
TEST(TellEuiProblems, OneLineForEachSourceThatCouldNotBeUsed) {
    EuiResult foreign = from_boot_env(BootEnvOutcome::foreign_owner);
    foreign.boot_env.owner = 65534;
    EuiResult linked = from_boot_env(BootEnvOutcome::hard_links);
    linked.boot_env.links = 2;
    // The interface gave an address, so the one line expected is about the settings file; the
    // errno and the path in that line are both set in `fw_env` here.
    EuiResult looped = from_interface(InterfaceOutcome::address);
    looped.fw_env = {FwEnvOutcome::unreadable, ELOOP, "/etc/fw_env.config"};
    // The outcome `address` is not enough for silence: `source` has to name the boot environment
    // as well. The all-zero row below has the same outcome with `source` left at interface, and
    // expects the "no usable ethaddr" line.
    EuiResult gave_it = from_boot_env(BootEnvOutcome::address);
    gave_it.source = EuiSource::boot_env;
    gave_it.interface = InterfaceOutcome::not_asked;
    // Both sources fail, so two lines are expected, the printer's first. ENODEV becomes the "No
    // such device" in the second.
    EuiResult both = from_boot_env(BootEnvOutcome::not_executed);
    both.source = EuiSource::none;
    both.interface = InterfaceOutcome::unreadable;
    both.interface_error = ENODEV;

    const std::string p = "station-id-sync: ";
    const std::string tool = p + "/tmp/fw_printenv";
    // Ends the lines of runs left without any address. It carries the newline, so it has to come
    // last in a row's text.
    const std::string kept = "; the gateway identifier is left unchanged\n";
    struct TellCase {
        const char* name;
        EuiResult eui;
        std::string err;
    };
    // The rows hold copies of the results, so every change to `foreign`, `linked`, `looped`,
    // `gave_it` and `both` has to be made before this point.
    const TellCase cases[] = {
        {"boot environment gave it", gave_it, ""},
        {"printer absent", from_interface(InterfaceOutcome::address), ""},
        {"no address in its output", from_boot_env(BootEnvOutcome::no_address),
         p + "no usable ethaddr from /tmp/fw_printenv; the address of eth0 is used\n"},
        {"an all-zero address in its output", from_boot_env(BootEnvOutcome::address),
         p + "no usable ethaddr from /tmp/fw_printenv; the address of eth0 is used\n"},
        {"without /proc", from_boot_env(BootEnvOutcome::no_proc),
         tool + " could not be started: /proc is needed, and it is not mounted (the checked file "
                "is started through /proc/self/fd)\n"},
        {"settings file cannot be looked at", looped,
         p + "/etc/fw_env.config cannot be looked at: Too many levels of symbolic links\n"},
        {"symbolic link", from_boot_env(BootEnvOutcome::symlink),
         tool + " is not run: it is a symbolic link\n"},
        {"cannot be opened", from_boot_env(BootEnvOutcome::cannot_open, EACCES),
         tool + " is not run: Permission denied\n"},
        {"not a regular file", from_boot_env(BootEnvOutcome::not_regular),
         tool + " is not run: it is not a regular file\n"},
        {"another user's", foreign,
         tool + " is not run: it is owned by uid 65534, not by root or uid " +
             std::to_string(::geteuid()) + "\n"},
        {"writable by others", from_boot_env(BootEnvOutcome::writable),
         tool + " is not run: it is writable by its group or by others\n"},
        {"two names", linked, tool + " is not run: it has 2 hard links\n"},
        {"not started", from_boot_env(BootEnvOutcome::not_started, EMFILE),
         tool + " could not be started: Too many open files\n"},
        {"output unreadable", from_boot_env(BootEnvOutcome::read_failed, EIO),
         tool + ": its output could not be read: Input/output error; it was stopped\n"},
        {"timed out", from_boot_env(BootEnvOutcome::timed_out),
         tool + " did not finish within 5 s; it was stopped\n"},
        {"neither source", both,
         tool + " could not be started: it exited with status 127 and printed nothing\n" + p +
             "no hardware address (eth0: No such device)" + kept},
        {"all-zero interface", from_interface(InterfaceOutcome::all_zero),
         p + "the hardware address of eth0 is all zeros" + kept},
        {"random interface", from_interface(InterfaceOutcome::random),
         p +
             "the hardware address of eth0 was made up at random by the kernel and changes at "
             "every boot" +
             kept},
        {"kind not a number", from_interface(InterfaceOutcome::kind_not_a_number),
         p +
             "whether the kernel made up the hardware address of eth0 at random cannot be read "
             "(/sys/class/net/eth0/addr_assign_type holds no number)" +
             kept},
        {"kind unreadable", from_interface(InterfaceOutcome::kind_unreadable, EIO),
         p +
             "whether the kernel made up the hardware address of eth0 at random cannot be read "
             "(/sys/class/net/eth0/addr_assign_type: Input/output error)" +
             kept},
    };
    // Supplies the "station-id-sync: " that `p` expects, so it has to be set before the first
    // message is told.
    set_program_name("station-id-sync");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        tell_eui_problems(gateway_paths(), c.eui);
        // The whole capture is compared, so an extra line fails as surely as a missing one, and an
        // empty text demands silence. Fetching the text also ends the capture, which GoogleTest
        // requires before the next one starts.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    }
    // The table's 5000 ms is told as "5 s"; 500 ms is not a whole second and has to stay in
    // milliseconds, since 500 / 1000 in integers would give "0 s".
    IdsyncPaths quick = gateway_paths();
    quick.fw_printenv_timeout_ms = 500;
    ::testing::internal::CaptureStderr();
    tell_eui_problems(quick, from_boot_env(BootEnvOutcome::timed_out));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              tool + " did not finish within 500 ms; it was stopped\n");
}

}  // namespace
