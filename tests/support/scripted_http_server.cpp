/*
 * Plays servers that misbehave on request, to test how a client copes. ScriptedHttpServer runs one
 * poll loop on its own thread: bytes gather per connection, whole requests are cut out of them,
 * and each is challenged or answered as the script says. Open connections belong to that thread;
 * others read the records under mutex_ and reach connections through command, which wakes the loop
 * by a pipe and waits until it has obeyed. The script and the pauses of slow answers run on the
 * same thread, so they hold up every other connection.
 */
#include "scripted_http_server.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace {

// Matches the name without regard to case and returns the value less its leading spaces, or ""
// when there is none. The search starts at the first CRLF, so the request line is not taken for a
// header.
std::string header_value(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
        // On the last line the inner find gives npos; the count is then far too large and substr
        // cuts it at the end of the head.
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

void send_answer(UniqueFd& fd, const std::string& extra, const ScriptedReaction& reaction) {
    const std::string body = reaction.body.empty() ? "" : reaction.body + "\n";
    // The length counts the newline added to the body: "no" gives 3. Statuses other than 204 state
    // it even when it is 0, so that a client on a kept connection knows where the answer ends.
    std::string answer =
        "HTTP/1.1 " + std::to_string(reaction.status) + " Scripted\r\n" + extra +
        (reaction.status == 204 ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
        "\r\n" + body;
    if (reaction.stray_after_ms == 0) {
        answer += reaction.stray;
    }
    if (reaction.spread_ms > 0) {
        // Whole milliseconds: 1000 ms over 200 bytes is 5 ms a byte, and fewer milliseconds than
        // bytes gives no pause.
        const auto pause = std::chrono::milliseconds(reaction.spread_ms) / answer.size();
        for (const char byte : answer) {
            (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(pause);
        }
    } else {
        // Corked, the answer leaves with the close that may follow it.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        // A connection that stays open is uncorked here; otherwise the kernel would hold back a
        // last partial segment for a while.
        if (!reaction.close_after) {
            const int off = 0;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        }
    }
    if (!reaction.stray.empty() && reaction.stray_after_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reaction.stray_after_ms));
        (void)::send(fd.get(), reaction.stray.data(), reaction.stray.size(), MSG_NOSIGNAL);
    }
    if (reaction.close_after) {
        fd.reset();
    }
}

}  // namespace

UniqueFd bound_loopback_socket(int port, sockaddr_in& address) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    // SO_REUSEADDR lets a restarted server bind its old port while earlier connections are in
    // TIME_WAIT. getsockname replaces a port of 0 with the one the kernel chose.
    if (fd.get() >= 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        return fd;
    }
    return UniqueFd();
}

SilentPort::SilentPort(Kind kind, int port) {
    sockaddr_in address{};
    fd_ = bound_loopback_socket(port, address);
    // Without listen the kernel refuses connections. A backlog of 0 makes the queue fill soonest,
    // while 16 lets handshakes complete though nothing here accepts them.
    if (fd_.get() < 0 ||
        (kind != Kind::refuses && ::listen(fd_.get(), kind == Kind::never_accepts ? 0 : 16) != 0)) {
        return;
    }
    if (kind == Kind::never_accepts) {
        // Connections of our own fill the queue until one of them stays
        // unanswered.
        bool full = false;
        // Each connect gets 200 ms to become writable; poll returning 0 means that the handshake
        // was not answered. If two connect and the third stays pending, the loop ends with three
        // fillers. After eight without a pending one, port_ stays 0.
        for (int i = 0; i < 8 && !full; ++i) {
            UniqueFd& filler = fillers_.emplace_back(
                ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (filler.get() < 0 || (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address),
                                               sizeof address) != 0 &&
                                     errno != EINPROGRESS)) {
                return;
            }
            pollfd wait = {filler.get(), POLLOUT, 0};
            full = ::poll(&wait, 1, 200) == 0;
        }
        if (!full) {
            return;
        }
    }
    port_ = ntohs(address.sin_port);
}

std::string ScriptedHttpServer::start(Script script, int port) {
    script_ = std::move(script);
    sockaddr_in address{};
    listen_fd_ = bound_loopback_socket(port, address);
    if (listen_fd_.get() < 0 || ::listen(listen_fd_.get(), 16) != 0 || !open_pipe(wake_)) {
        return "cannot listen on port " + std::to_string(port);
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread reads script_, listen_fd_ and wake_ without the lock. They
    // must not change until stop() has joined it.
    thread_ = std::thread([this] { serve(); });
    return "";
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedHttpServer::stored() const {
    const std::lock_guard lock(mutex_);
    return stored_;
}

// May run twice, as when a test stops the server before the destructor does: a joined thread is no
// longer joinable. The descriptors are closed after the join because serve() polls them.
void ScriptedHttpServer::stop() {
    if (thread_.joinable()) {
        command(Command::stop);
        thread_.join();
    }
    listen_fd_.reset();
    wake_.read_end.reset();
    wake_.write_end.reset();
}

// The lock is held from setting command_ until the wait releases it, so the server thread cannot
// finish the command before the caller waits. A script must not call this: its thread would wait
// for itself.
void ScriptedHttpServer::command(Command c) {
    std::unique_lock lock(mutex_);
    command_ = c;
    const char byte = 1;
    if (::write(wake_.write_end.get(), &byte, 1) != 1) {
        return;
    }
    done_.wait(lock, [this] { return command_ == Command::none; });
}

void ScriptedHttpServer::serve() {
    std::vector<Connection> connections;
    int opened = 0;
    while (true) {
        // Rebuilt each round in a fixed order: the pipe, the listener, then the connections, so
        // fds[i] belongs to connections[i - 2].
        std::vector<pollfd> fds = {{wake_.read_end.get(), POLLIN, 0},
                                   {listen_fd_.get(), POLLIN, 0}};
        for (const auto& c : connections) {
            fds.push_back({c.fd.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        // A command ends the round, since it empties connections and the entries in fds no longer
        // match anything.
        if ((fds[0].revents & POLLIN) != 0) {
            if (obey_command(connections)) {
                return;
            }
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd.get() >= 0) {
                connections.push_back({std::move(fd), ++opened, "", false});
            }
        }
        // A connection accepted in this round has no entry in fds yet and waits for the next.
        // Closed ones are erased after the loop, so the indexes hold throughout it.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                read_from(connections[i - 2]);
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd.get() < 0; });
    }
}

// Closes every connection for the command that woke the thread; true when the
// command is to stop.
bool ScriptedHttpServer::obey_command(std::vector<Connection>& connections) {
    char byte = 0;
    (void)::read(wake_.read_end.get(), &byte, 1);
    const std::lock_guard lock(mutex_);
    // The sockets close before command_ returns to none, which is what lets the waiting caller
    // rely on them being closed.
    connections.clear();
    const bool stopping = command_ == Command::stop;
    command_ = Command::none;
    done_.notify_all();
    return stopping;
}

void ScriptedHttpServer::read_from(Connection& c) {
    // Closing with bytes still unread makes Linux reset the connection instead of ending it in the
    // normal way.
    if (c.close_on_next) {
        c.fd.reset();
        return;
    }
    char buffer[4096];
    const ssize_t n = ::read(c.fd.get(), buffer, sizeof buffer);
    // Silent connections are read too: their bytes are dropped, poll does not keep firing on them,
    // and the client's close is noticed.
    if (n <= 0) {
        c.fd.reset();
    } else if (!c.silent) {
        c.input.append(buffer, static_cast<std::size_t>(n));
        handle_input(c);
    }
}

// Handles every complete request in the connection's input.
void ScriptedHttpServer::handle_input(Connection& c) {
    // One read may bring part of a request or several, so this goes on until no whole request is
    // left or a reaction has closed or silenced the connection.
    while (c.fd.get() >= 0 && !c.silent) {
        const std::size_t head_end = c.input.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            return;
        }
        const std::string head = c.input.substr(0, head_end);
        // Without the header, strtoul turns "" into 0 and the request ends with its head.
        const std::size_t body_length =
            std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
        // The 4 is the blank line's CRLF pair: a head of 120 bytes and a body of 30 need 154.
        if (c.input.size() < head_end + 4 + body_length) {
            // This point is reached again with each piece of the body; continued keeps the interim
            // answer to one per request.
            if (!c.continued && header_value(head, "Expect") == "100-continue") {
                c.continued = true;
                const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)::send(c.fd.get(), go_on.data(), go_on.size(), MSG_NOSIGNAL);
            }
            return;
        }
        c.continued = false;
        ScriptedRequest request;
        request.connection = c.number;
        const std::size_t space = head.find(' ');
        request.method = head.substr(0, space);
        // In "POST /up HTTP/1.1" the spaces are at 4 and 8, so three characters from 5 give "/up".
        request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        request.body = c.input.substr(head_end + 4, body_length);
        c.input.erase(0, head_end + 4 + body_length);
        respond(c, request, header_value(head, "Authorization"));
    }
}

void ScriptedHttpServer::respond(Connection& c, ScriptedRequest& request,
                                 const std::string& authorization) {
    const std::size_t at = authorization.find("nonce=\"");
    const std::string nonce =
        at == std::string::npos
            ? ""
            : authorization.substr(at + 7, authorization.find('"', at + 7) - at - 7);
    int device = 0;
    {
        const std::lock_guard lock(mutex_);
        // A request without a nonce looks up "", which is never issued, so it is recorded but gets
        // no device number and does not reach the script.
        request.authenticated = authorization.starts_with("Digest ") && nonces_.contains(nonce);
        requests_.push_back(request);
        if (request.authenticated) {
            device = ++devices_;
        }
    }
    if (!request.authenticated) {
        send_answer(c.fd, challenge(), {.status = 401});
        return;
    }
    // Called without the lock, so the script can itself use requests() or stored(), which take it.
    const ScriptedReaction reaction = script_(device, request);
    {
        const std::lock_guard lock(mutex_);
        // Recorded before anything is sent, so a client that has its 204 finds the body in
        // stored(). The two kinds without an answer count as stored too.
        if (reaction.kind != ScriptedReaction::Kind::answer || reaction.status == 204) {
            stored_.push_back(request.body);
        }
        // Done before the answer is built, so the nonce of a 401 sent below is still known
        // afterwards.
        if (reaction.forget_nonces) {
            nonces_.clear();
        }
    }
    switch (reaction.kind) {
        case ScriptedReaction::Kind::close_without_answer:
            c.fd.reset();
            return;
        case ScriptedReaction::Kind::never_answer:
            c.silent = true;
            return;
        case ScriptedReaction::Kind::answer:
            break;
    }
    send_answer(c.fd, reaction.status == 401 ? challenge(reaction.stale) : "", reaction);
    c.close_on_next = c.fd.get() >= 0 && reaction.close_on_next;
}

// A challenge with a fresh nonce, without stale=true unless asked: also what a
// restarted server answers to a nonce that it never issued.
std::string ScriptedHttpServer::challenge(bool stale) {
    // Takes the lock itself, so callers must not hold it. The serial number goes on after nonces
    // are forgotten: if n1 and n2 were dropped, the next is n3, and an old nonce never becomes
    // valid again.
    const std::lock_guard lock(mutex_);
    const std::string nonce = "n" + std::to_string(++nonce_serial_);
    nonces_.insert(nonce);
    return "WWW-Authenticate: Digest realm=\"gateway\", qop=\"auth\", algorithm=MD5, "
           "nonce=\"" +
           nonce + (stale ? "\", stale=true\r\n" : "\"\r\n");
}
