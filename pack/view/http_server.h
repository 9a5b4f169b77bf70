// http_server.h - the sockets of tolvane-pack view: listens on the loopback addresses,
// reads requests, hands them to the handler and writes its responses.
//
// Each connection is served on a thread of its own, one request after another, with time
// limits on every read and write; at most `connection_limit` at once, further ones closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "view_handler.h"

class ViewServer {
public:
    static constexpr std::size_t connection_limit = 32;

    ViewServer();
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Listens on 127.0.0.1 at `port` (0: one the system picks) and, where the system has it,
    // on ::1 at the same port. False, with `error` the system's error text, when 127.0.0.1
    // cannot be had.
    bool listen(unsigned port, std::string& error);
    unsigned port() const;

    // Serves until stop(), or until the process is asked to end (Ctrl-C, a termination
    // request); then closes every connection and returns once their threads have ended.
    void run(ViewHandler& handler);
    // Safe from any thread.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};
