// Servers of the tests' own, for the faults that the network-server stand-in
// cannot show. SilentPort: a port where nothing answers. ScriptedHttpServer: a
// small HTTP/1.1 server on a thread of the test that stores a device and then
// hangs up, never answers, answers slowly, closes a kept-alive connection
// between requests, or is restarted and no longer knows the nonces it gave out.
//
// It challenges with Digest and takes as authenticated any request whose
// Authorization carries one of the nonces it has issued since its last
// restart; it does not check the hash (the stand-in's tests do). Every
// authenticated POST is a device, numbered from 1, and the test's script says
// how the server reacts to it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/// A new TCP socket on 127.0.0.1:`port` (0: a free one), bound, with the
/// address it got in `address`; -1 when that fails.
inline int bound_loopback_socket(int port, sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

/// A TCP port on 127.0.0.1 where nothing answers: bound but not listening
/// (connections are refused), listening with a full queue (connections are
/// never accepted: the kernel drops the client's SYN), or listening and never
/// read (connections are made, requests are never answered).
class SilentPort {
public:
    enum class Kind { refuses, never_accepts, never_answers };

    /// `port` 0: a free one.
    explicit SilentPort(Kind kind, int port = 0) {
        sockaddr_in address{};
        fd_ = bound_loopback_socket(port, address);
        if (fd_ < 0 ||
            (kind != Kind::refuses && ::listen(fd_, kind == Kind::never_accepts ? 0 : 16) != 0)) {
            return;
        }
        if (kind == Kind::never_accepts) {
            // Connections of our own fill the queue until one of them stays
            // unanswered.
            for (int i = 0; i < 8 && !full_; ++i) {
                const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                fillers_.push_back(filler);
                if (filler < 0 || (::connect(filler, reinterpret_cast<sockaddr*>(&address),
                                             sizeof address) != 0 &&
                                   errno != EINPROGRESS)) {
                    return;
                }
                pollfd wait = {filler, POLLOUT, 0};
                full_ = ::poll(&wait, 1, 200) == 0;
            }
            if (!full_) {
                return;
            }
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() {
        for (const int fd : fillers_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    /// 0 when it could not be set up.
    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

/// How the server reacts to one device.
struct ScriptedReaction {
    enum class Kind {
        answer,                ///< answer with `status`
        close_without_answer,  ///< store the device, then close the connection
        never_answer,          ///< store the device, keep the connection open, say nothing
    };
    Kind kind = Kind::answer;
    int status = 204;  ///< a device answered 204 is stored, any other status is not
    /// Close the connection with the answer: its last byte and the close
    /// arrive together, so the client finds the connection closed when it
    /// next looks.
    bool close_after = false;
    /// Then forget every nonce, as a server restarted since does.
    bool forget_nonces = false;
    /// Send the answer one byte at a time, spread over this long.
    int spread_ms = 0;
    /// A 401 says stale=true, as for a nonce that has expired.
    bool stale = false;
    /// The first line of the answer's body; none: no body.
    std::string body{};
    /// Bytes sent after the answer, outside any answer: with it (0) or this
    /// many ms later.
    std::string stray{};
    int stray_after_ms = 0;
    /// Keep the connection after the answer, and close it, unread, as soon
    /// as the next request arrives on it.
    bool close_on_next = false;
};

/// One request as received.
struct ScriptedRequest {
    std::string method;
    std::string path;
    std::string body{};
    bool authenticated = false;  ///< carried a nonce that the server knew
    int connection = 0;          ///< which connection it came on, from 1
};

class ScriptedHttpServer {
public:
    /// The reaction to device `device` (1 for the first authenticated POST).
    using Script = std::function<ScriptedReaction(int device, const ScriptedRequest& request)>;

    ScriptedHttpServer() = default;
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
    ~ScriptedHttpServer() { stop(); }

    /// Listens on 127.0.0.1:`port` (0: a free port) and serves on a thread of
    /// its own. "" on success, else the reason.
    std::string start(Script script, int port = 0) {
        script_ = std::move(script);
        sockaddr_in address{};
        listen_fd_ = bound_loopback_socket(port, address);
        int wake[2];
        if (listen_fd_ < 0 || ::listen(listen_fd_, 16) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
            return "cannot listen on port " + std::to_string(port);
        }
        wake_read_ = wake[0];
        wake_write_ = wake[1];
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        return "";
    }

    [[nodiscard]] int port() const { return port_; }

    /// Every request received so far, challenged ones included, in order.
    [[nodiscard]] std::vector<ScriptedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    /// The bodies of the devices stored, in order.
    [[nodiscard]] std::vector<std::string> stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }

    /// Closes every open connection and returns once they are closed.
    void close_connections() { command(Command::close_connections); }

    void stop() {
        if (thread_.joinable()) {
            command(Command::stop);
            thread_.join();
        }
        for (int* fd : {&listen_fd_, &wake_read_, &wake_write_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

private:
    enum class Command { none, close_connections, stop };

    struct Connection {
        int fd = -1;
        int number = 0;
        std::string input;
        bool silent = false;         // never answers again
        bool close_on_next = false;  // closes, unread, when bytes arrive
        bool continued = false;      // "100 Continue" was sent for the request being read
    };

    void command(Command c) {
        std::unique_lock lock(mutex_);
        command_ = c;
        const char byte = 1;
        if (::write(wake_write_, &byte, 1) != 1) {
            return;
        }
        done_.wait(lock, [this] { return command_ == Command::none; });
    }

    void serve() {
        std::vector<Connection> connections;
        int opened = 0;
        while (true) {
            std::vector<pollfd> fds = {{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (const auto& c : connections) {
                fds.push_back({c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                if (obey_command(connections)) {
                    return;
                }
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections.push_back({fd, ++opened, "", false});
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    read_from(connections[i - 2]);
                }
            }
            std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        }
    }

    // Closes every connection for the command that woke the thread; true
    // when the command is to stop.
    bool obey_command(std::vector<Connection>& connections) {
        char byte = 0;
        (void)::read(wake_read_, &byte, 1);
        std::lock_guard lock(mutex_);
        for (auto& c : connections) {
            ::close(c.fd);
        }
        connections.clear();
        const bool stopping = command_ == Command::stop;
        command_ = Command::none;
        done_.notify_all();
        return stopping;
    }

    void read_from(Connection& c) {
        char buffer[4096];
        if (c.close_on_next) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(c.fd);
            c.fd = -1;
        } else if (!c.silent) {
            c.input.append(buffer, static_cast<std::size_t>(n));
            handle_input(c);
        }
    }

    static std::string header_value(std::string_view head, std::string_view name) {
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
             at = head.find("\r\n", at + 2)) {
            const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
                std::string_view value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ') {
                    value.remove_prefix(1);
                }
                return std::string(value);
            }
        }
        return "";
    }

    // Handles every complete request in the connection's input.
    void handle_input(Connection& c) {
        while (c.fd >= 0 && !c.silent) {
            const std::size_t head_end = c.input.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                return;
            }
            const std::string head = c.input.substr(0, head_end);
            const std::size_t body_length =
                std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
            if (c.input.size() < head_end + 4 + body_length) {
                if (!c.continued && header_value(head, "Expect") == "100-continue") {
                    c.continued = true;
                    const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                    (void)::send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL);
                }
                return;
            }
            c.continued = false;
            ScriptedRequest request;
            request.connection = c.number;
            const std::size_t space = head.find(' ');
            request.method = head.substr(0, space);
            request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
            request.body = c.input.substr(head_end + 4, body_length);
            c.input.erase(0, head_end + 4 + body_length);
            respond(c, request, header_value(head, "Authorization"));
        }
    }

    void respond(Connection& c, ScriptedRequest& request, const std::string& authorization) {
        const std::size_t at = authorization.find("nonce=\"");
        const std::string nonce =
            at == std::string::npos
                ? ""
                : authorization.substr(at + 7, authorization.find('"', at + 7) - at - 7);
        int device = 0;
        {
            std::lock_guard lock(mutex_);
            request.authenticated = authorization.starts_with("Digest ") && nonces_.contains(nonce);
            requests_.push_back(request);
            if (request.authenticated) {
                device = ++devices_;
            }
        }
        if (!request.authenticated) {
            send_answer(c, challenge(), {.status = 401});
            return;
        }
        const ScriptedReaction reaction = script_(device, request);
        {
            std::lock_guard lock(mutex_);
            if (reaction.kind != ScriptedReaction::Kind::answer || reaction.status == 204) {
                stored_.push_back(request.body);
            }
            if (reaction.forget_nonces) {
                nonces_.clear();
            }
        }
        switch (reaction.kind) {
            case ScriptedReaction::Kind::close_without_answer:
                ::close(c.fd);
                c.fd = -1;
                return;
            case ScriptedReaction::Kind::never_answer:
                c.silent = true;
                return;
            case ScriptedReaction::Kind::answer:
                break;
        }
        send_answer(c, reaction.status == 401 ? challenge(reaction.stale) : "", reaction);
        c.close_on_next = c.fd >= 0 && reaction.close_on_next;
    }

    // A challenge with a fresh nonce and without stale=true: also what a
    // restarted server answers to a nonce that it never issued.
    std::string challenge(bool stale = false) {
        std::lock_guard lock(mutex_);
        const std::string nonce = "n" + std::to_string(++nonce_serial_);
        nonces_.insert(nonce);
        return "WWW-Authenticate: Digest realm=\"gateway\", qop=\"auth\", algorithm=MD5, "
               "nonce=\"" +
               nonce + (stale ? "\", stale=true\r\n" : "\"\r\n");
    }

    static void send_answer(Connection& c, const std::string& extra,
                            const ScriptedReaction& reaction) {
        const std::string body = reaction.body.empty() ? "" : reaction.body + "\n";
        std::string answer =
            "HTTP/1.1 " + std::to_string(reaction.status) + " Scripted\r\n" + extra +
            (reaction.status == 204 ? ""
                                    : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
            "\r\n" + body;
        if (reaction.stray_after_ms == 0) {
            answer += reaction.stray;
        }
        if (reaction.spread_ms > 0) {
            const auto pause = std::chrono::milliseconds(reaction.spread_ms) / answer.size();
            for (const char byte : answer) {
                (void)::send(c.fd, &byte, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(pause);
            }
        } else {
            // Corked, the answer leaves with the close that may follow it.
            const int on = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!reaction.close_after) {
                const int off = 0;
                ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            }
        }
        if (!reaction.stray.empty() && reaction.stray_after_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reaction.stray_after_ms));
            (void)::send(c.fd, reaction.stray.data(), reaction.stray.size(), MSG_NOSIGNAL);
        }
        if (reaction.close_after) {
            ::close(c.fd);
            c.fd = -1;
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable done_;
    Command command_ = Command::none;
    std::vector<ScriptedRequest> requests_;
    std::vector<std::string> stored_;
    std::set<std::string> nonces_;
    int nonce_serial_ = 0;
    int devices_ = 0;
};
