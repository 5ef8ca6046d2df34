// Private mount and network namespaces for whole-program tests: the programs
// use the gateway's fixed paths and port, so each test gets its own copy of
// them, invisible to the machine and to the tests running beside it.
//
// These helpers change the calling process for good: there is no way back to
// the machine's namespaces, and the sandbox's mounts cover /mnt, /opt and /tmp
// for the rest of the process. So each test that uses them needs a process of
// its own. Under ctest that holds (gtest_discover_tests runs every test in its
// own process); a test program run by hand must be given one such test at a
// time (--gtest_filter). A second entry in the same process is refused as a
// failure, never taken as "namespaces are unavailable".
#pragma once

#include <string>

/// What enter_private_namespaces() achieved.
enum class NamespaceStatus {
    entered,      ///< this process now has its own mount and network namespaces
    unavailable,  ///< this machine or user cannot have them (the test is skipped)
    failed,       ///< they should be possible but setting them up went wrong (the test fails)
};

/// The outcome of enter_private_namespaces(), with the reason when not entered.
struct NamespaceEntry {
    NamespaceStatus status = NamespaceStatus::failed;
    std::string reason;  ///< empty when entered
};

/// Moves this process into new mount and network namespaces (and, when not
/// root, a user namespace in which it is root) and brings up the loopback
/// interface. `unavailable` when the kernel or this user cannot have private
/// namespaces (unshare refused as not permitted, not supported or over the
/// namespace limit, as for a plain user where user namespaces are off, or
/// under qemu-user); `failed` for every other fault, and for a second call in
/// the same process.
NamespaceEntry enter_private_namespaces();

/// For a gtest test body or SetUp: enters the private namespaces, skips the
/// test where they are unavailable and fails it (returning at once) when
/// setting them up went wrong.
#define ENTER_PRIVATE_NAMESPACES_OR_SKIP()                                  \
    do {                                                                    \
        const NamespaceEntry namespace_entry_ = enter_private_namespaces(); \
        if (namespace_entry_.status == NamespaceStatus::unavailable) {      \
            GTEST_SKIP() << namespace_entry_.reason;                        \
        }                                                                   \
        if (namespace_entry_.status != NamespaceStatus::entered) {          \
            GTEST_FAIL() << namespace_entry_.reason;                        \
        }                                                                   \
    } while (false)

/// Mounts a new tmpfs at `dir` (which must exist); `options` as for mount(8).
/// "" on success, else the reason.
std::string mount_tmpfs(const std::string& dir, const std::string& options = "mode=0755");

/// Bind-mounts `source` onto `target` (which must exist); "" or the reason.
std::string bind_mount(const std::string& source, const std::string& target);

/// Lays out the gateway's fixed folders inside the namespaces: the build and
/// source trees stay reachable at gateway_build_dir() and gateway_source_dir(), then fresh tmpfs
/// cover /opt and /tmp, and /opt/lora/etc is made. Call after enter_private_namespaces(),
/// once per process. "" on success, else the reason (also for a second call).
std::string make_gateway_sandbox();

/// Where the build tree is visible inside the sandbox ("/mnt/build").
std::string gateway_build_dir();
/// Where the source tree is visible inside the sandbox ("/mnt/source").
std::string gateway_source_dir();
/// The path at which `path`, a file of the build or source tree given by its
/// real path, is reachable now: below gateway_build_dir() or
/// gateway_source_dir() once the sandbox is made, unchanged before.
std::string build_path(const std::string& path);
/// Where the installed tree (cmake --install into <build>/stage) is visible.
std::string gateway_stage_dir();

/// Makes `dir` writable in this namespace by laying a tmpfs-backed overlay over
/// it (used for /etc, whose real content stays visible). "" or the reason.
std::string overlay_writable(const std::string& dir);

/// True when this process is root of the machine (not only of a user namespace).
bool running_as_real_root();
