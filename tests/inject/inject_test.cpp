// The harness's own parts: reading strace's output, choosing the faults of
// each call, and judging what a run left. A harness that misreads a trace or
// waves a broken state through would report a clean run for a broken program.
#include <gtest/gtest.h>

#include <algorithm>

#include "fault_table.h"
#include "invariants.h"
#include "strace_record.h"

namespace {

// A run as `strace -f -b execve -k -o FILE` writes it: the loader's calls, the
// anchor, a started process that runs its own calls before execve, calls
// split by another process's line, padding before " = ", and a stack trace.
constexpr char kTrace[] =
    "100   execve(\"/bin/prog\", [\"prog\"], 0x7ffd /* 4 vars */) = 0\n"
    "100   openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
    "100   close(3)                          = 0\n"
    "100   fcntl(0, F_GETFD)                 = 0\n"
    " > /lib/libc.so.6(__libc_fcntl64+0x44) [0xf7f04]\n"
    " > /stage/bin/prog(guard_standard_streams()+0x2f) [0xbf64]\n"
    " > /stage/bin/prog(main+0x20) [0x6569]\n"
    "100   openat(AT_FDCWD, \"/opt/data\", O_RDONLY) = 3\n"
    " > /lib/libc.so.6(__open64+0x51) [0xf7731]\n"
    " > /stage/bin/prog((anonymous namespace)::load(std::string const&, int)+0x4d) [0xa956]\n"
    " > /stage/bin/prog(run(Paths const&)+0x1c) [0xaa17]\n"
    " > /stage/bin/prog(main+0x3e) [0x6587]\n"
    "100   read(3, \"a) = b\"..., 4096) = 6\n"
    "100   pipe2([4, 5], O_CLOEXEC)          = 0\n"
    "100   clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD}, 88 <unfinished ...>\n"
    "101   dup2(5, 1)                        = 1\n"
    "101   execve(\"/tool\", [\"/tool\"], 0x7ffe /* 4 vars */ <unfinished ...>\n"
    "100   <... clone3 resumed>)             = 101\n"
    "101   openat(AT_FDCWD, \"/lib/libc.so.6\", O_RDONLY) = 3\n"
    "100   read(4,  <unfinished ...>\n"
    "100   <... read resumed>\"ethaddr=1\\n\", 4096) = 10\n"
    "100   --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED} ---\n"
    "100   wait4(101, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 101\n"
    "100   socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) = 6\n"
    "100   fcntl(6, F_SETFL, O_RDWR|O_NONBLOCK) = 0\n"
    "100   recvfrom(6, \"HTTP/1.1 204\"..., 16384, 0, NULL, NULL) = 64\n"
    "100   poll([{fd=6, events=POLLIN}], 1, 0) = 0 (Timeout)\n"
    "100   poll([{fd=6, events=POLLIN}], 1, 200) = 1 ([{fd=6, revents=POLLIN}])\n"
    "100   openat(AT_FDCWD, \"/opt/data.tmp\", O_WRONLY|O_CREAT|O_TRUNC, 0600) = 7\n"
    "100   write(7, \"x\", 1) = -1 ENOSPC (No space left on device) (INJECTED)\n"
    "100   close(7)                          = 0\n"
    "100   close(4)                          = 0\n"
    "100   brk(0x55d000)                     = 0x55d000\n"
    "100   exit_group(0)                     = ?\n"
    "100   +++ exited with 0 +++\n";

// Ordinals count per tracee, so a name and a number alone can fit two calls: execve 1 exists for
// pid 100 and for pid 101. The pid settles which one is meant, with the main process as the
// default. The result points into record.calls, so it must not outlive the record or a change to
// that vector.
const TracedCall* find(const TraceRecord& record, const std::string& name, int ordinal,
                       int pid = 100) {
    for (const TracedCall& call : record.calls) {
        if (call.name == name && call.ordinal == ordinal && call.pid == pid) {
            return &call;
        }
    }
    return nullptr;
}

TEST(StraceRecord, ReadsCallsTraceesAndTheAnchor) {
    const auto record = parse_trace(kTrace);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->main_pid, 100);
    ASSERT_LT(record->anchor, record->calls.size());
    EXPECT_EQ(record->calls[record->anchor].args, "0, F_GETFD");

    // Ordinals count per tracee and from its start, the loader's calls included.
    const TracedCall* data = find(*record, "openat", 2);
    // The loader's openat of ld.so.cache has number 1, which makes /opt/data number 2 although it
    // is the program's first.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(call_argument(data->args, 1), "\"/opt/data\"");
    EXPECT_EQ(data->value, 3);
    // The libc frame is dropped because its path is not under /stage/. The others lose namespace,
    // parameters and offset, so "(anonymous namespace)::load(std::string const&, int)+0x4d"
    // becomes "load", and the innermost frame stays first.
    EXPECT_EQ(own_frames(*data, "/stage/"), (std::vector<std::string>{"load", "run", "main"}));

    // A quoted ") = " in the arguments is no result; a resumed call gets its result.
    const TracedCall* first_read = find(*record, "read", 1);
    ASSERT_NE(first_read, nullptr);
    // The text read holds ") = b", so a parser that stops at the first ") = " would take b for the
    // result in place of 6.
    EXPECT_EQ(first_read->value, 6);
    const TracedCall* clone = find(*record, "clone3", 1);
    ASSERT_NE(clone, nullptr);
    // Two lines of process 101 stand between the halves of clone3. The resumed half has to find
    // the call that pid 100 left open, and its result is the new process's pid.
    EXPECT_EQ(clone->value, 101);
    const TracedCall* pipe_read = find(*record, "read", 2);
    ASSERT_NE(pipe_read, nullptr);
    EXPECT_EQ(pipe_read->value, 10);

    // The started process: its calls up to execve are the program's, the
    // tool's own after it are not.
    const TracedCall* dup = find(*record, "dup2", 1, 101);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->kind, TraceeKind::child);
    // The trace never shows an end of this execve, so a call that stays unfinished must be kept in
    // the record too.
    EXPECT_NE(find(*record, "execve", 1, 101), nullptr);
    // The openat that 101 makes after its execve is not merely marked as foreign: it has no entry
    // at all.
    EXPECT_EQ(find(*record, "openat", 1, 101), nullptr);

    const TracedCall* write = find(*record, "write", 1);
    ASSERT_NE(write, nullptr);
    EXPECT_TRUE(write->injected);
    EXPECT_EQ(write->error, "ENOSPC");
    EXPECT_EQ(write->value, -1);

    // The program's calls start at the anchor: none of the loader's.
    const std::vector<std::size_t> own = program_calls(*record);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front(), record->anchor);
    for (std::size_t index : own) {
        EXPECT_NE(record->calls[index].args, "AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC");
    }
}

TEST(StraceRecord, NoAnchorNoProgramCalls) {
    const auto record = parse_trace("7  openat(AT_FDCWD, \"/x\", O_RDONLY) = 3\n");
    ASSERT_TRUE(record);
    EXPECT_TRUE(program_calls(*record).empty());
    // Text without one readable call gives no record at all, so the caller can tell a bad file
    // from a run that never reached the anchor.
    EXPECT_FALSE(parse_trace("not a trace\n"));
}

// The errors planned for the call `name`:`ordinal` of pid 100 (or another pid).
std::vector<std::string> planned(const std::vector<Injection>& plan, const std::string& name,
                                 int ordinal, bool persistent = false) {
    // An Injection has no pid, so calls of two tracees with the same name and number end up in one
    // list. In kTrace this does no harm: for execve 1, pid 100's call stands before the anchor and
    // is not planned, which leaves only 101's.
    std::vector<std::string> out;
    for (const Injection& injection : plan) {
        if (injection.syscall == name && injection.ordinal == ordinal &&
            injection.persistent == persistent) {
            // The plan's order is kept, and the comparisons below depend on it: {"EMFILE",
            // "ENOMEM"} and {"ENOMEM", "EMFILE"} are not equal.
            out.push_back(injection.error);
        }
    }
    return out;
}

using Errors = std::vector<std::string>;

TEST(FaultTable, ErrorsFitTheCallAndItsDescriptor) {
    const auto record = parse_trace(kTrace);
    ASSERT_TRUE(record);
    // The whole trace is planned at once, because a descriptor's kind comes from earlier calls:
    // fcntl 2 sets O_NONBLOCK on descriptor 6, so recvfrom 1 cannot get EINTR, and close 2 gets
    // the write errors because descriptor 7 was opened with O_WRONLY.
    const std::vector<Injection> plan = plan_injections(*record, false);
    // The numbers are those of pid 100, the loader's calls included: close 1 is the loader's
    // close(3), so close 2 is close(7), the written file, and close 3 is close(4), the pipe's read
    // end.
    const struct {
        const char* name;
        int ordinal;
        Errors errors;
    } cases[] = {
        {"fcntl", 1, {}},                               // F_GETFD fails only with EBADF
        {"fcntl", 2, {}},                               // nor does F_SETFL fail with ours
        {"openat", 1, {}},                              // the loader's, before the anchor
        {"openat", 2, {"EMFILE", "ENOMEM"}},            // no O_CREAT: no ENOSPC
        {"openat", 3, {"EMFILE", "ENOMEM", "ENOSPC"}},  // O_CREAT
        {"read", 1, {"EIO"}},                           // a file: a disk never waits for a signal
        {"read", 2, {"EINTR"}},                         // a pipe waits
        {"pipe2", 1, {"EMFILE"}},
        {"clone3", 1, {"EAGAIN", "ENOMEM"}},
        {"wait4", 1, {"EINTR"}},
        {"recvfrom", 1, {"ENOMEM"}},  // non-blocking: never interrupted
        {"poll", 1, {"ENOMEM"}},      // zero timeout: never waits
        {"poll", 2, {"ENOMEM", "EINTR"}},
        {"write", 1, {"EIO", "ENOSPC"}},
        {"close", 2, {"EIO", "ENOSPC", "EINTR"}},  // a written file
        {"close", 3, {}},                          // a pipe: the fault would keep it open
        {"brk", 1, {}},
        {"exit_group", 1, {}},
    };
    // planned returns an empty list both for a call without fitting errors and for a call that is
    // not in the plan, so the {} rows show only that no fault is injected there.
    for (const auto& c : cases) {
        EXPECT_EQ(planned(plan, c.name, c.ordinal), c.errors) << c.name << ":" << c.ordinal;
    }
    // The started process's calls before its execve are the program's; its
    // dup2 cannot fail with any of ours.
    EXPECT_EQ(planned(plan, "execve", 1), (Errors{"EIO", "EMFILE", "ENOMEM"}));
    EXPECT_EQ(planned(plan, "dup2", 1), Errors{});
    // Persistent faults only in that mode, and never for EINTR.
    EXPECT_EQ(planned(plan, "write", 1, true), Errors{});
    const std::vector<Injection> lasting = plan_injections(*record, true);
    EXPECT_EQ(planned(lasting, "write", 1, true), (Errors{"EIO", "ENOSPC"}));
    // poll 2 has ENOMEM and EINTR in the one-time plan. Only ENOMEM is left here, because a call
    // that is interrupted on each attempt would never let a retry loop end.
    EXPECT_EQ(planned(lasting, "poll", 2, true), Errors{"ENOMEM"});
}

TEST(FaultTable, InjectionTextRoundTrips) {
    Injection injection;
    ASSERT_TRUE(parse_injection("pwrite64:3+:ENOSPC", injection));
    EXPECT_EQ(injection.syscall, "pwrite64");
    EXPECT_EQ(injection.ordinal, 3);
    EXPECT_TRUE(injection.persistent);
    EXPECT_EQ(inject_option(injection), "inject=pwrite64:error=ENOSPC:when=3+");
    EXPECT_EQ(injection_text(injection), "pwrite64:3+:ENOSPC");
    // Refused are number 0, since ordinals start at 1, a number that is no number, an error
    // outside the set that the harness injects, missing parts and an empty call name.
    for (const char* bad : {"write:0:EIO", "write:x:EIO", "write:1:EPERM", "write", ":1:EIO"}) {
        EXPECT_FALSE(parse_injection(bad, injection)) << bad;
    }
}

// ------------------------------------------------------------------ station-id-sync

// No violation when `expected` is empty; otherwise one that names it.
void expect_violation(const std::vector<std::string>& found, const std::string& expected,
                      const char* name) {
    if (expected.empty()) {
        EXPECT_TRUE(found.empty()) << name << ": " << testing::PrintToString(found);
        return;
    }
    // One finding that contains the text is enough, and further findings are allowed. This matters
    // when one fault breaks two rules, as a device stored twice does in the upload table.
    const bool named = std::any_of(found.begin(), found.end(), [&](const std::string& text) {
        return text.find(expected) != std::string::npos;
    });
    EXPECT_TRUE(named) << name << ": " << testing::PrintToString(found);
}

constexpr char kEui[] = "021A2BFFFE3C4D5E";
constexpr char kEth0[] = "0A1122FFFE334455";

// Builds the inputs and the good outcome that all rows share. The old, new and fallback texts have
// to differ from one another, or the checks could not tell which identity a file holds.
IdsyncExpectation idsync_expect() {
    IdsyncExpectation e;
    e.old_defaults = "LORA_LRWGW_ID=00000000000000AA\n";
    e.new_defaults = std::string("LORA_LRWGW_ID=") + kEui + "\n";
    e.fallback_defaults = std::string("LORA_LRWGW_ID=") + kEth0 + "\n";
    // 300 bytes leave unchanged table on both sides of the identifier at 117 to 124, and 'x'
    // (0x78) occurs in neither EUI, so each identifier byte changes.
    e.old_table = std::string(300, 'x');
    e.eui = kEui;
    e.fallback_eui = kEth0;
    e.folder_before = {"defaults", "settings"};
    e.good.run.exit_code = 0;
    e.good.run.out = std::string("mac = ") + kEui + "\n";
    e.good.defaults = e.new_defaults;
    e.good.table = table_with_eui(e.old_table, kEui);
    return e;
}

IdsyncState synced(const IdsyncExpectation& e) {
    IdsyncState s;
    s.run = e.good.run;
    s.defaults_present = s.table_present = true;
    s.defaults = e.new_defaults;
    s.table = e.good.table;
    s.folder = e.folder_before;
    return s;
}

TEST(IdsyncInvariants, EachBrokenInvariantIsNamed) {
    const IdsyncExpectation e = idsync_expect();
    // The expected bytes are written out by hand because the rows below build expected and found
    // tables with the same helper, where an error in it would cancel out.
    EXPECT_EQ(table_with_eui(e.old_table, kEui).substr(117, 8),
              std::string("\x02\x1A\x2B\xFF\xFE\x3C\x4D\x5E", 8));
    // Each change is a lambda without captures, which converts to a plain function pointer; that
    // is why the expectation comes in as a parameter. Offset 125 in the table is the first byte
    // after the identifier, 117 + 8, so it tests the upper limit exactly.
    const struct {
        const char* name;
        void (*change)(IdsyncState&, const IdsyncExpectation&);
        CheckOptions options;
        const char* expected;  // part of the one violation, or "" for none
    } cases[] = {
        {"synced", [](IdsyncState&, const IdsyncExpectation&) {}, {}, ""},
        {"failed but said so",
         [](IdsyncState& s, const IdsyncExpectation& e) {
             s.defaults = e.old_defaults;
             s.run.err = "station-id-sync: cannot write /opt/lora/etc/defaults: EIO\n";
         },
         {},
         ""},
        {"silently not stored",
         [](IdsyncState& s, const IdsyncExpectation& e) { s.table = e.old_table; },
         {},
         "gateway table was not updated"},
        {"exit status",
         [](IdsyncState& s, const IdsyncExpectation&) { s.run.exit_code = 1; },
         {},
         "exit status 1"},
        {"killed",
         [](IdsyncState& s, const IdsyncExpectation&) { s.run.signal = 6; },
         {},
         "signal 6"},
        {"half-written defaults",
         [](IdsyncState& s, const IdsyncExpectation&) { s.defaults = "LORA_LRWGW_ID=021A"; },
         {},
         "neither the old one nor the new one"},
        {"defaults gone",
         [](IdsyncState& s, const IdsyncExpectation&) { s.defaults_present = false; },
         {},
         "defaults file is gone"},
        {"byte outside the identifier",
         [](IdsyncState& s, const IdsyncExpectation&) { s.table[125] = 'y'; },
         {},
         "outside the identifier, at offset 125"},
        {"table extended",
         [](IdsyncState& s, const IdsyncExpectation&) { s.table += '\0'; },
         {},
         "size changed"},
        {"temporary file left",
         [](IdsyncState& s, const IdsyncExpectation&) { s.folder.insert("defaults.6"); },
         {},
         "defaults.6"},
        {"eth0 without a word",
         [](IdsyncState& s, const IdsyncExpectation& e) {
             s.defaults = e.fallback_defaults;
             s.table = table_with_eui(e.old_table, kEth0);
         },
         {},
         "eth0's address"},
        {"EINTR changed the output",
         [](IdsyncState& s, const IdsyncExpectation&) { s.run.out.clear(); },
         {.same_as_good = true},
         "differs from the uninterrupted run"},
        {"failed fsync untold",
         [](IdsyncState&, const IdsyncExpectation&) {},
         {.sync_failed = true},
         "fsync failed"},
    };
    for (const auto& c : cases) {
        IdsyncState s = synced(e);
        c.change(s, e);
        const std::vector<std::string> found = check_idsync(e, s, c.options);
        expect_violation(found, c.expected, c.name);
    }
}

// ------------------------------------------------------------------ nodelist-upload

UploadExpectation upload_expect() {
    UploadExpectation e;
    e.lines = {{"ABP,00000001,a", false, "00000001", true},
               {"", true, "", false},
               {"OTAA,70B3D57ED0000002,a", false, "70B3D57ED0000002", true},
               {"ABP,00000003,a", false, "00000003", true}};
    e.record_name = "uploaderror";
    e.folder_before = {"gwtest.abc"};
    return e;
}

UploadState uploaded(const UploadExpectation& e, int devices) {
    UploadState s;
    // The list has three devices, so only 3 is a complete upload. Any other count ends with 255,
    // the status of a run that stopped.
    s.run.exit_code = devices == 3 ? 0 : 255;
    s.server.answered = true;
    int n = 0;
    for (const ListLine& line : e.lines) {
        if (line.device && n++ < devices) {
            std::string key = line.key;
            // Holdings looks keys up in lower case, so a key stored with capitals would count as
            // missing.
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            s.server.held.insert(key);
            s.server.accepted[key] = 1;
        }
    }
    s.record_folder = e.folder_before;
    return s;
}

// Line 3 failed with `form` after one device went through.
UploadState failed_at_line_3(const UploadExpectation& e, int form) {
    UploadState s = uploaded(e, 1);
    s.record_present = true;
    s.record = record_text(form, 3, "70B3D57ED0000002", e.lines[2].text);
    s.record_folder.insert("uploaderror");
    s.run.err =
        "nodelist-upload: line 3: network server unreachable (1 device registered before it)\n";
    return s;
}

TEST(UploadInvariants, EachBrokenInvariantIsNamed) {
    const UploadExpectation e = upload_expect();
    const struct {
        const char* name;
        UploadState (*make)(const UploadExpectation&);
        CheckOptions options;
        const char* expected;  // part of the one violation, or "" for none
    } cases[] = {
        {"all sent", [](const UploadExpectation& e) { return uploaded(e, 3); }, {}, ""},
        {"stopped at line 3, told",
         [](const UploadExpectation& e) { return failed_at_line_3(e, 2); },
         {},
         ""},
        {"stored, then no answer, said it may have",
         [](const UploadExpectation& e) {
             // The server now holds two devices, yet stderr still says 1. This passes because "may
             // have" together with form 2 takes the doubtful device out of the count.
             UploadState s = failed_at_line_3(e, 2);
             s.server.held.insert("70b3d57ed0000002");
             s.server.accepted["70b3d57ed0000002"] = 1;
             s.run.err =
                 "nodelist-upload: line 3: no answer; the server may have stored the device "
                 "(1 device registered before it)\n";
             return s;
         },
         {},
         ""},
        {"reported failed but stored",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 2);
             s.server.held.insert("70b3d57ed0000002");
             s.server.accepted["70b3d57ed0000002"] = 1;
             // Without text there is neither a "may have" to excuse the stored device nor a count
             // to contradict, which leaves one violation.
             s.run.err.clear();
             return s;
         },
         {},
         "the server holds its device"},
        {"exit 0 with a device missing",
         [](const UploadExpectation& e) {
             UploadState s = uploaded(e, 2);
             s.run.exit_code = 0;
             return s;
         },
         {},
         "00000003 (line 4) is not on the server"},
        {"stored twice",
         [](const UploadExpectation& e) {
             UploadState s = uploaded(e, 3);
             // Two rules break at once: the count above 1 and the demand that a successful run
             // stores each device exactly once. The row looks for the first.
             s.server.accepted["00000001"] = 2;
             return s;
         },
         {},
         "stored 2 times"},
        {"record cut short",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 2);
             // Only the last newline is lost. The first line still matches the message pattern, so
             // it takes the comparison of the whole text to notice.
             s.record.pop_back();
             return s;
         },
         {},
         "incomplete"},
        {"record of another line's key",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 1);
             s.record = record_text(1, 3, "00000001", e.lines[2].text);
             return s;
         },
         {},
         "incomplete or does not hold its line"},
        {"record names a blank line",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 2);
             s.record = record_text(0, 2, "", "");
             return s;
         },
         {},
         "no line of the list"},
        {"count on stderr wrong",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 2);
             s.run.err = "nodelist-upload: line 3: x (2 devices registered before it)\n";
             return s;
         },
         {},
         "says 2 devices registered, the server holds 1"},
        {"sent past the failing line",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 2);
             s.server.held.insert("00000003");
             s.server.accepted["00000003"] = 1;
             // Stderr is cleared because the server now holds two devices, and a stated count of 1
             // would be a second violation.
             s.run.err.clear();
             return s;
         },
         {},
         "after the failing line 3"},
        {"temporary beside the record",
         [](const UploadExpectation& e) {
             UploadState s = failed_at_line_3(e, 2);
             s.record_folder.insert("uploaderror.Ab12Cd");
             return s;
         },
         {},
         "uploaderror.Ab12Cd"},
        {"exit 255 in silence",
         [](const UploadExpectation& e) {
             UploadState s = uploaded(e, 1);
             s.run.exit_code = 255;
             return s;
         },
         {},
         "neither a record nor a word"},
        {"exit 255 in silence, stderr broken for good",
         [](const UploadExpectation& e) { return uploaded(e, 1); },
         {.stderr_may_fail = true},
         ""},
        {"other exit status",
         [](const UploadExpectation& e) {
             UploadState s = uploaded(e, 3);
             s.run.exit_code = 1;
             return s;
         },
         {},
         "exit status 1"},
        {"hang",
         [](const UploadExpectation& e) {
             UploadState s = uploaded(e, 3);
             s.run.timed_out = true;
             return s;
         },
         {},
         "time limit"},
        {"EINTR made it fail",
         [](const UploadExpectation& e) { return failed_at_line_3(e, 2); },
         {.same_as_good = true},
         "differs from the uninterrupted run"},
    };
    for (const auto& c : cases) {
        UploadExpectation expect = e;
        expect.good = uploaded(e, 3);
        const std::vector<std::string> found = check_upload(expect, c.make(e), c.options);
        expect_violation(found, c.expected, c.name);
    }
}

}  // namespace
