// Servers of the tests' own, for the faults that the network-server stand-in
// cannot show. SilentPort: a port where nothing answers. ScriptedHttpServer: a
// small HTTP/1.1 server on a thread of the test that stores a device and then
// hangs up, never answers, answers slowly, closes a kept-alive connection
// between requests or as the next one arrives, sends bytes outside any
// answer, calls every nonce stale, or is restarted and no longer knows the
// nonces it gave out.
//
// It challenges with Digest and takes as authenticated any request whose
// Authorization carries one of the nonces it has issued since its last
// restart; it does not check the hash (the stand-in's tests do). Every
// authenticated POST is a device, numbered from 1, and the test's script says
// how the server reacts to it. A request that asks for "100 Continue" gets it
// as soon as its head is in.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"

/// A new TCP socket on 127.0.0.1:`port` (0: a free one), bound, with the
/// address it got in `address`; none when that fails.
UniqueFd bound_loopback_socket(int port, sockaddr_in& address);

/// A TCP port on 127.0.0.1 where nothing answers: bound but not listening
/// (connections are refused), listening with a full queue (connections are
/// never accepted: the kernel drops the client's SYN), or listening and never
/// read (connections are made, requests are never answered).
class SilentPort {
public:
    enum class Kind { refuses, never_accepts, never_answers };

    /// `port` 0: a free one.
    explicit SilentPort(Kind kind, int port = 0);

    /// 0 when it could not be set up.
    [[nodiscard]] int port() const { return port_; }

private:
    UniqueFd fd_;
    int port_ = 0;
    std::vector<UniqueFd> fillers_;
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
    std::string body;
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
    std::string start(Script script, int port = 0);

    [[nodiscard]] int port() const { return port_; }

    /// Every request received so far, challenged ones included, in order.
    [[nodiscard]] std::vector<ScriptedRequest> requests() const;

    /// The bodies of the devices stored, in order.
    [[nodiscard]] std::vector<std::string> stored() const;

    /// Closes every open connection and returns once they are closed.
    void close_connections() { command(Command::close_connections); }

    /// Closes every connection, ends the thread and closes the listening socket.
    void stop();

private:
    enum class Command { none, close_connections, stop };

    struct Connection {
        UniqueFd fd;
        int number = 0;
        std::string input;
        bool silent = false;         // never answers again
        bool close_on_next = false;  // closes, unread, when bytes arrive
        bool continued = false;      // "100 Continue" was sent for the request being read
    };

    void command(Command c);
    void serve();
    bool obey_command(std::vector<Connection>& connections);
    void read_from(Connection& c);
    void handle_input(Connection& c);
    void respond(Connection& c, ScriptedRequest& request, const std::string& authorization);
    std::string challenge(bool stale = false);

    Script script_;
    UniqueFd listen_fd_;
    Pipe wake_;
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
