/*
 * Cuts a file into regions that begin and end at line breaks and has threads judge them with the
 * caller's scan. The constructor fixes the nominal starts and starts the threads; each then draws
 * the next index, finds the region's real ends, scans it and stores the verdict under the mutex.
 * The caller collects verdicts by index with wait(), in whatever order they were finished.
 * Stopping sets a flag that the threads check between regions and that the scan is handed as well.
 */
#include "check_regions.h"

#include "line_reader.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

std::int64_t region_boundary(int fd, std::int64_t nominal) {
    std::array<char, 4096> piece{};
    // Starting one byte early keeps a nominal offset that already begins a line: with "ab\ncd" and
    // nominal 3, the newline at 2 gives 3, not the line after.
    std::int64_t at = nominal > 0 ? nominal - 1 : 0;
    int error = 0;
    while (true) {
        const ssize_t n = read_unless_stopped(fd, piece.data(), piece.size(), nullptr, error, at);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return at;
        }
        if (const void* lf = std::memchr(piece.data(), '\n', static_cast<std::size_t>(n))) {
            return at + (static_cast<const char*>(lf) - piece.data()) + 1;
        }
        at += n;
    }
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 1 ? static_cast<unsigned>(count) : 1;
}

RegionChecks::RegionChecks(int fd, std::int64_t begin, std::int64_t size, std::int64_t region_bytes,
                           unsigned threads, RegionScan scan)
    : fd_(fd), scan_(std::move(scan)) {
    // The first pass runs even when begin is not below size, so there is at least one region.
    // Begin 5, size 25 and 10 bytes give 5 and 15.
    for (std::int64_t at = begin; at == begin || at < size; at += region_bytes) {
        nominal_.push_back(at);
    }
    // Sized before any thread exists, so the threads never see the vector move.
    verdicts_.resize(nominal_.size());
    // The threads take no signal: the stop signals reach the thread that
    // reads the lines, which looks at them between lines as ever.
    sigset_t all;
    sigset_t before;
    // A new thread inherits its creator's mask, so everything is blocked before the first
    // pthread_create and restored after the last.
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) {
        return;
    }
    for (unsigned i = 0; i < threads && i < nominal_.size(); ++i) {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, &RegionChecks::run_thread, this) != 0) {
            break;
        }
        threads_.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

RegionChecks::~RegionChecks() {
    stop();
}

void RegionChecks::stop() {
    cancel_ = true;
    for (const pthread_t thread : threads_) {
        pthread_join(thread, nullptr);
    }
    // Emptying the list lets the destructor call this again after an explicit stop without joining
    // a thread twice.
    threads_.clear();
}

void* RegionChecks::run_thread(void* self) {
    static_cast<RegionChecks*>(self)->work();
    return nullptr;
}

void RegionChecks::work() {
    while (!cancel_) {
        // The atomic increment gives each index to one thread only.
        const std::size_t k = next_++;
        if (k >= nominal_.size()) {
            return;
        }
        // Scanned outside the lock, so that the threads do not wait for one another.
        RegionVerdict verdict = look_at(k);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            verdicts_[k] = verdict;
        }
        ready_.notify_all();
    }
}

RegionVerdict RegionChecks::look_at(std::size_t k) {
    const std::int64_t begin = k == 0 ? nominal_[0] : region_boundary(fd_, nominal_[k]);
    // The same call with the same nominal offset gives the next region its begin, so neighbours
    // meet exactly. A line that spans a whole region leaves that region empty, with end equal to
    // begin.
    const std::int64_t end = k + 1 == nominal_.size() ? -1 : region_boundary(fd_, nominal_[k + 1]);
    // A failed end is -1 and so below begin; the last region's -1 is meant and is let through.
    if (begin < 0 || (k + 1 < nominal_.size() && end < begin)) {
        return {};  // unreadable, or the file changed under the reading
    }
    RegionVerdict verdict = scan_(begin, end, k == 0, cancel_);
    verdict.begin = begin;
    verdict.end = end;
    verdict.found = true;
    return verdict;
}

std::optional<RegionVerdict> RegionChecks::wait(std::size_t k, bool (*stop)()) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop is asked first and wins over a verdict that is already there.
    while (stop == nullptr || !stop()) {
        if (verdicts_[k]) {
            return verdicts_[k];
        }
        // Nothing notifies on a stop, so the wait wakes every 20 ms to ask again.
        ready_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return std::nullopt;
}
