/*
 * Keeps several forked runs going at once and gathers what each writes into its own pipe. One
 * thread does it all: the loop in run() launches while there is room, polls the open pipes,
 * appends what came and, once a pipe ends or a deadline passes, reaps the process and parses its
 * text. Reports are stored under the request's index, so the order in which runs finish does not
 * matter.
 */
#include "run_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "error_text.h"
#include "handles.h"
#include "monotonic_clock.h"

namespace {

// One run under way: its process and the pipe that carries its report.
struct Active {
    pid_t pid = -1;
    UniqueFd fd;
    std::size_t index = 0;
    long long deadline = 0;
    std::string text;
};

class Pool {
public:
    Pool(const std::vector<RunRequest>& requests, int jobs)
        : requests_(requests), jobs_(jobs), reports_(requests.size()) {}

    // jobs_ must be at least 1: with no room for a run nothing is launched and the loop has no
    // end.
    std::vector<RunReport> run() {
        while (next_ < requests_.size() || !active_.empty()) {
            while (next_ < requests_.size() && static_cast<int>(active_.size()) < jobs_) {
                launch(next_++);
            }
            wait_and_read();
        }
        return std::move(reports_);
    }

private:
    void launch(std::size_t index) {
        Pipe report;
        if (!open_pipe(report)) {
            reports_[index].problem = with_errno("pipe", errno);
            return;
        }
        const pid_t pid = start_run(requests_[index], report.write_end.get());
        // Saved first, because closing the write end may change errno.
        const int error = errno;
        // The parent's copy has to go, or the pipe would not reach its end when the run exits.
        report.write_end.reset();
        if (pid < 0) {
            reports_[index].problem = with_errno("fork", error);
            return;
        }
        constexpr long long kSetUpMs = 30000;
        // With the default limit of 60000 ms the deadline is 2 * 60000 + 30000 = 150000 ms from
        // now.
        active_.push_back({pid,
                           std::move(report.read_end),
                           index,
                           now_ms() + 2LL * requests_[index].timeout_ms + kSetUpMs,
                           {}});
    }

    // Reads what has come; a run whose pipe has closed is done.
    void wait_and_read() {
        // The poll gives up after a second, so that silent runs still have their deadlines
        // checked.
        std::vector<pollfd> polls;
        polls.reserve(active_.size());
        for (const Active& run : active_) {
            polls.push_back({run.fd.get(), POLLIN, 0});
        }
        ::poll(polls.data(), polls.size(), 1000);
        // Backwards, so that an erase shifts only runs already handled and polls[i] still belongs
        // to active_[i].
        for (std::size_t i = active_.size(); i-- > 0;) {
            if (read_some(active_[i], polls[i].revents)) {
                finish(active_[i]);
                active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    // True when the run is over: its report has ended, or its time is up.
    static bool read_some(Active& run, short revents) {
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            const ssize_t n = ::read(run.fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                run.text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                return true;
            }
        }
        if (now_ms() > run.deadline) {
            ::kill(run.pid, SIGKILL);
            // Replaces a partial report with whole JSON that read_report can turn into a problem.
            run.text = R"({"problem":"the run's process did not end in time"})";
            return true;
        }
        return false;
    }

    void finish(Active& run) {
        run.fd.reset();
        int status = 0;
        while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
        }
        reports_[run.index] = read_report(run.text);
    }

    const std::vector<RunRequest>& requests_;
    int jobs_;
    std::vector<RunReport> reports_;
    std::vector<Active> active_;
    std::size_t next_ = 0;
};

}  // namespace

std::vector<RunReport> run_all(const std::vector<RunRequest>& requests, int jobs) {
    return Pool(requests, jobs).run();
}
