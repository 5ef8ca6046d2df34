#include "namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "fd_io.h"
#include "handles.h"
#include "scratch_dir.h"
#include "test_paths.h"

namespace {

// The first entry's outcome: nothing yet, or what it gave.
std::optional<NamespaceEntry> g_first_entry;
bool g_real_root = false;
bool g_sandbox = false;        // made: the build and source trees are below /mnt
bool g_sandbox_tried = false;  // make_gateway_sandbox() was called

std::string why(const std::string& what, int error = errno) {
    return what + ": " + std::strerror(error);
}

// What unshare answers where this kernel or user cannot have the namespaces:
// not permitted (user namespaces turned off, no privileges in a container),
// not supported (a kernel without them, qemu-user) or over the namespace limit.
bool unavailable_here(int error) {
    return error == EPERM || error == EINVAL || error == ENOSPC || error == ENOSYS ||
           error == EUSERS;
}

NamespaceEntry failed(const std::string& what, int error = errno) {
    return {NamespaceStatus::failed, why(what, error)};
}

// A user namespace that the system's policy leaves without privileges (the
// unshare succeeds, but mapping the user or mounting is refused): as good as
// unavailable. Any other error is a fault.
NamespaceEntry refused_in_user_namespace(int error, const std::string& what) {
    if (error == EPERM || error == EACCES) {
        return {NamespaceStatus::unavailable,
                why(what + " (user namespaces are restricted here)", error)};
    }
    return failed(what, error);
}

bool write_proc(const std::string& path, const std::string& text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 && write_all(fd.get(), text);
}

std::string loopback_up() {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return why("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
        return why("bringing up lo");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
        return why("bringing up lo");
    }
    return "";
}

// Enters the namespaces; what enter_private_namespaces() gives on its first call.
NamespaceEntry enter_once() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (uid == 0 && ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) {
        g_real_root = true;
    } else {
        if (uid == 0 && !unavailable_here(errno)) {
            return failed("unshare of the mount and network namespaces");
        }
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
            return unavailable_here(errno)
                       ? NamespaceEntry{NamespaceStatus::unavailable,
                                        why("private namespaces are not available here (unshare)")}
                       : failed("unshare of the user, mount and network namespaces");
        }
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return refused_in_user_namespace(errno, "cannot map this user into the user namespace");
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return g_real_root ? failed("making / private")
                           : refused_in_user_namespace(errno, "making / private");
    }
    if (std::string error = loopback_up(); !error.empty()) {
        return {NamespaceStatus::failed, error};
    }
    return {NamespaceStatus::entered, ""};
}

}  // namespace

bool running_as_real_root() {
    return g_real_root;
}

NamespaceEntry enter_private_namespaces() {
    if (!g_first_entry) {
        g_first_entry = enter_once();
        return *g_first_entry;
    }
    // Unavailable stays unavailable; after any other first outcome the
    // process is no longer what a test may start from.
    if (g_first_entry->status == NamespaceStatus::unavailable) {
        return *g_first_entry;
    }
    return {NamespaceStatus::failed,
            "private namespaces were entered before in this process; each test that uses them "
            "needs a process of its own (ctest runs each test so; by hand, choose one test with "
            "--gtest_filter)"};
}

std::string mount_tmpfs(const std::string& dir, const std::string& options) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return why("mounting a tmpfs on " + dir);
    }
    return "";
}

std::string bind_mount(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return why("bind-mounting " + source + " on " + target);
    }
    return "";
}

std::string gateway_build_dir() {
    return "/mnt/build";
}
std::string gateway_source_dir() {
    return "/mnt/source";
}
std::string gateway_stage_dir() {
    return gateway_build_dir() + "/stage";
}

// The trees that the tests reach inside the sandbox: where each really is, and
// where it is seen there.
static std::array<std::pair<std::string, std::string>, 2> visible_trees() {
    return {{{test_paths::build_dir, gateway_build_dir()},
             {test_paths::source_dir, gateway_source_dir()}}};
}

std::string build_path(const std::string& path) {
    if (!g_sandbox) {
        return path;
    }
    for (const auto& [real, seen] : visible_trees()) {
        if (path.compare(0, real.size(), real) == 0 &&
            (path.size() == real.size() || path[real.size()] == '/')) {
            return seen + path.substr(real.size());
        }
    }
    return path;
}

std::string make_gateway_sandbox() {
    if (g_sandbox_tried) {
        return "the gateway sandbox was made before in this process; each test that uses it "
               "needs a process of its own";
    }
    g_sandbox_tried = true;
    // The build and source trees may lie below /tmp or /opt: make them
    // reachable below /mnt before those are covered.
    std::string error = mount_tmpfs("/mnt");
    for (const auto& [real, seen] : visible_trees()) {
        if (error.empty() && ::mkdir(seen.c_str(), 0755) != 0) {
            error = why("mkdir " + seen);
        }
        if (error.empty()) {
            error = bind_mount(real, seen);
        }
    }
    if (error.empty()) {
        error = mount_tmpfs("/opt");
    }
    if (error.empty()) {
        error = mount_tmpfs("/tmp", "mode=1777");
    }
    for (const char* dir : {"/opt/lora", "/opt/lora/etc"}) {
        if (error.empty() && ::mkdir(dir, 0755) != 0) {
            error = why(std::string("mkdir ") + dir);
        }
    }
    g_sandbox = error.empty();
    return error;
}

std::string overlay_writable(const std::string& dir) {
    static int count = 0;
    std::string base = "/tmp/.overlay" + std::to_string(count++);
    const std::string upper = base + "/upper";
    const std::string work = base + "/work";
    for (const auto& d : {base, upper, work}) {
        if (::mkdir(d.c_str(), 0755) != 0) {
            return why("mkdir " + d);
        }
    }
    std::string data = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir.c_str(), "overlay", 0, data.c_str()) != 0) {
        return why("overlay on " + dir);
    }
    return "";
}
