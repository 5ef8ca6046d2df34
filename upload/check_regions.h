// --check over a large regular file, on several processors: the file is cut
// into regions that begin where a line begins, and threads of their own
// tell for each region whether every line in it is plainly good. The run
// then takes such a region as a whole and reads only the others itself, in
// order, so that everything it says still comes from one reading, line by
// line, of the lines that need it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

/// What a look at one region found.
struct RegionVerdict {
    std::int64_t begin = 0;    ///< file offset where the region's first line begins
    std::int64_t end = -1;     ///< where its last line ends; -1: at the end of the file
    bool found = false;        ///< the region's ends could be read
    bool plain = false;        ///< every line of it is plainly good (lines and devices are known)
    bool rows_closed = true;   ///< no line of it is part of a row that goes on past its end
    std::int64_t lines = 0;    ///< its physical lines, blank ones included
    std::int64_t devices = 0;  ///< the lines, or rows, that are not blank
};

/// Looks at the lines from `begin` to `end` (-1: the end of the file);
/// `first`: the region is the first, where the reading began. Gives up,
/// not plain, once `cancel` is set.
using RegionScan = std::function<RegionVerdict(std::int64_t begin, std::int64_t end, bool first,
                                               const std::atomic<bool>& cancel)>;

/// Where the region that holds file offset `nominal` begins: just after the
/// first newline at or after nominal - 1; -1 on a read error; the offset of
/// the end of the file when no newline follows.
std::int64_t region_boundary(int fd, std::int64_t nominal);

/// Regions of about `region_bytes` from `begin` to the end of the file
/// (`size` bytes when they were counted), looked at by up to `threads`
/// threads, which take no signal. The destructor stops and joins them.
class RegionChecks {
public:
    RegionChecks(int fd, std::int64_t begin, std::int64_t size, std::int64_t region_bytes,
                 unsigned threads, RegionScan scan);
    ~RegionChecks();
    RegionChecks(const RegionChecks&) = delete;
    RegionChecks& operator=(const RegionChecks&) = delete;

    /// False when no thread could be started: the caller reads the file
    /// itself.
    [[nodiscard]] bool started() const { return !threads_.empty(); }
    /// The number of regions; the last one ends at the end of the file.
    [[nodiscard]] std::size_t count() const { return nominal_.size(); }
    /// Region `k`'s verdict once it is known; none when `stop` says to give
    /// up first (it is asked at once, and then every few milliseconds).
    std::optional<RegionVerdict> wait(std::size_t k, bool (*stop)());
    /// Stops the threads and waits for them.
    void stop();

private:
    static void* run_thread(void* self);
    void work();
    RegionVerdict look_at(std::size_t k);

    int fd_;
    RegionScan scan_;
    std::vector<std::int64_t> nominal_;  // where each region would begin, were lines not there
    std::vector<std::optional<RegionVerdict>> verdicts_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> cancel_{false};
    std::vector<pthread_t> threads_;
};

/// Processors this process may run on (1 when that cannot be told).
unsigned usable_processors();
