// Private mount and network namespaces for whole-program tests: the programs
// use the gateway's fixed paths and port, so each test gets its own copy of
// them, invisible to the machine and to the tests running beside it.
#pragma once

#include <string>

/// Moves this process into new mount and network namespaces (and, when not
/// root, a user namespace in which it is root). Brings up the loopback
/// interface. "" on success, else why it is not possible here (skip the test).
std::string enter_private_namespaces();

/// Mounts a new tmpfs at `dir` (which must exist); `options` as for mount(8).
/// "" on success, else the reason.
std::string mount_tmpfs(const std::string& dir, const std::string& options = "mode=0755");

/// Bind-mounts `source` onto `target` (which must exist); "" or the reason.
std::string bind_mount(const std::string& source, const std::string& target);

/// Lays out the gateway's fixed folders inside the namespaces: the build and
/// source trees stay reachable at gateway_build_dir() and gateway_source_dir(), then fresh tmpfs
/// cover /opt and /tmp, and /opt/lora/etc is made. Call after enter_private_namespaces().
/// "" on success, else the reason.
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
