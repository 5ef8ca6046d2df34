// Power cuts during the defaults update, as near as a test can come: a driver
// repeats update_defaults_id and is killed with SIGKILL after a random delay,
// 200 times. After every kill the defaults file must be whole: the old file or
// the new one byte for byte, parsing to the same other entries and one
// LORA_LRWGW_ID of the old or the new value; and beside it there may be at
// most one temporary file, left by a killed run.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "defaults_update.h"
#include "process.h"
#include "qconfig_table_ptr.h"
#include "qlibc_host.h"
#include "scratch_dir.h"

namespace {

constexpr char kKey[] = "LORA_LRWGW_ID";
const std::string kValueA = "021A2BFFFE3C4D5E";
const std::string kValueB = "0A1122FFFE334455";

// The factory file: comments, a blank line, blanks around a name and value, a
// CRLF line, a look-alike name, and the key in the middle.
const std::string kOtherLines[] = {
    "# Gateway defaults, written at the factory\n",
    "LORA_REGION=EU868\n",
    "\n",
    "  LORA_CHANNEL_PLAN = 1 \n",
    "LORA_LRWGW_ID_OLD=FFFFFFFFFFFFFFFF\r\n",
    "# LORA_LRWGW_ID=commented out\n",
    "LORA_TX_POWER=14\n",
};
const std::vector<std::pair<std::string, std::string>> kOtherEntries = {
    {"LORA_REGION", "EU868"},
    {"LORA_CHANNEL_PLAN", "1"},
    {"LORA_LRWGW_ID_OLD", "FFFFFFFFFFFFFFFF"},
    {"LORA_TX_POWER", "14"},
};

std::string initial_file() {
    std::string text;
    for (size_t i = 0; i < std::size(kOtherLines); ++i) {
        text += kOtherLines[i];
        if (i == 3) {
            text += std::string(kKey) + "=00000000000000AA\n";
        }
    }
    return text;
}

// The file as a completed update to `value` leaves it.
std::string updated_file(const std::string& value) {
    std::string text;
    for (const auto& line : kOtherLines) {
        text += line;
    }
    return text + kKey + "=" + value + "\n";
}

// "" when the file parses to the other entries, in order, and one key whose
// value is `old_value` or `new_value`; else what is wrong.
std::string check_entries(const std::string& path, const std::string& old_value,
                          const std::string& new_value) {
    QconfigTablePtr table(qconfig_parse_file_2(nullptr, path.c_str(), '=', QCONFIG_TRIM_BLANKS));
    if (!table) {
        return "the defaults file does not parse";
    }
    std::vector<std::pair<std::string, std::string>> others;
    int keys = 0;
    std::string value;
    for (int32_t i = 0; i < qconfig_table_entry_count(table.get()); ++i) {
        const char* name = nullptr;
        const char* text = nullptr;
        qconfig_table_entry(table.get(), i, &name, &text);
        if (std::string(name) == kKey) {
            ++keys;
            value = text;
        } else {
            others.emplace_back(name, text);
        }
    }
    if (others != kOtherEntries) {
        return "the other entries changed";
    }
    if (keys != 1) {
        return std::to_string(keys) + " LORA_LRWGW_ID entries";
    }
    if (value != old_value && value != new_value) {
        return "LORA_LRWGW_ID is '" + value + "'";
    }
    return "";
}

// The name of the temporary file of the run with process id `pid`.
std::string temporary_name(int pid) {
    return "defaults.station-id-sync-" + std::to_string(pid) + ".tmp";
}

void sleep_us(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

long now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

// How long one update of the factory file takes here, in microseconds (the
// median of five, on the scratch folder's file system). A driver makes one
// update per run (the next ones find the value there and write nothing), so
// one slow outlier must not stretch the kills' window past it.
long one_update_us() {
    ScratchDir dir(trusted_scratch_parent());
    IdsyncPaths paths;
    paths.defaults_file = dir.file("defaults");
    std::vector<long> lengths;
    for (int i = 0; i < 5; ++i) {
        write_file(paths.defaults_file, initial_file());
        const long start = now_us();
        update_defaults_id(paths, kValueA.c_str());
        lengths.push_back(now_us() - start);
    }
    std::sort(lengths.begin(), lengths.end());
    return lengths[lengths.size() / 2];
}

TEST(PowerCut, KilledUpdatesLeaveTheOldOrTheNewFile) {
    // Rounds of kills until both kinds of run were seen: on a loaded machine
    // an update may take much longer (or shorter) than the one measured, and
    // the window then moves after it.
    constexpr int kRuns = 200;
    constexpr int kRound = 100;
    constexpr int kMaxRuns = 2000;
    ScratchDir dir(trusted_scratch_parent());
    ASSERT_FALSE(dir.path().empty());
    const std::string defaults = dir.file("defaults");
    ASSERT_TRUE(write_file(defaults, initial_file()));
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Kills within three times the length of one update (at least 4 ms), so
    // that they land in every phase of it, whatever the disk's speed.
    long max_delay_us = std::max(4000L, 3 * one_update_us());
    std::uniform_int_distribution<long> delay_us(0, max_delay_us);

    std::string current = initial_file();
    std::string old_value = "00000000000000AA";
    int completed = 0;        // runs after which the file held the new value
    int killed_mid_save = 0;  // runs whose temporary file was still there
    std::set<int> pids;       // of every driver run so far
    int runs = 0;
    for (int run = 1; run <= kMaxRuns; ++run) {
        if (run > kRuns && (run - kRuns) % kRound == 1) {
            if (completed > 0 && killed_mid_save > 0) {
                break;
            }
            // No update completed: the kills come too early (the window stays
            // well inside the driver's 10 s). Updates, but never a kill inside
            // a save: the window is too wide.
            max_delay_us = completed == 0 ? std::min(2000000L, max_delay_us * 2)
                                          : std::max(1L, max_delay_us / 2);
            delay_us = std::uniform_int_distribution<long>(0, max_delay_us);
        }
        runs = run;
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string new_value = old_value == kValueA ? kValueB : kValueA;
        BackgroundProcess driver;
        const ScratchDir warm_up(trusted_scratch_parent());
        ASSERT_TRUE(driver.start({POWERCUT_DRIVER, defaults, new_value, warm_up.path()},
                                 dir.file("driver.err")));
        std::string line;
        ASSERT_TRUE(driver.read_line(line, 60000)) << read_file(dir.file("driver.err"));
        ASSERT_EQ(line, "ready");
        const int pid = driver.pid();
        sleep_us(delay_us(random));
        const int status = driver.stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the driver ended before it was killed: " << read_file(dir.file("driver.err"));

        const std::string after = read_file(defaults);
        const bool updated = after == updated_file(new_value);
        ASSERT_TRUE(after == current || updated) << "a torn defaults file:\n" << after;
        ASSERT_EQ(check_entries(defaults, old_value, new_value), "");
        // A run killed before it got to its save may still find the one that
        // an earlier killed run left; never more than one is there.
        std::set<std::string> names = list_dir(dir.path());
        names.erase("driver.err");
        names.erase("defaults");
        pids.insert(pid);
        ASSERT_LE(names.size(), 1u) << "temporary files have accumulated";
        for (const auto& name : names) {
            ASSERT_TRUE(std::any_of(pids.begin(), pids.end(),
                                    [&](int killed) { return name == temporary_name(killed); }))
                << "not a temporary file of a killed run: " << name;
        }
        killed_mid_save += names.count(temporary_name(pid)) == 1 ? 1 : 0;
        if (updated) {
            ++completed;
            current = after;
            old_value = new_value;
        }
    }
    // The kills must have fallen both after completed updates and inside a
    // save, or the test proved nothing.
    EXPECT_GT(completed, 0);
    EXPECT_GT(killed_mid_save, 0);
    RecordProperty("completed", completed);
    RecordProperty("killed_mid_save", killed_mid_save);
    std::printf(
        "kills within %ld us: %d of %d runs completed an update, %d were killed inside a "
        "save\n",
        max_delay_us, completed, runs, killed_mid_save);
}

}  // namespace
