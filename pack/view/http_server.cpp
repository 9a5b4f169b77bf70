// http_server.cpp - the view's sockets, through Boost.Beast and Boost.Asio.
#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include "platform.h"
#include "thread_group.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto read_time = std::chrono::seconds(30);
constexpr auto write_time = std::chrono::seconds(60);
// What a connection needs, with room for the archive the handler opens to look at it again.
constexpr std::size_t descriptors_per_connection = 8;

// One connection: its own context, so that its reads and writes can have time limits while
// its thread waits for each in turn.
struct Connection {
    net::io_context io;
    std::unique_ptr<beast::tcp_stream> stream;
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

struct ViewServer::State {
    net::io_context io;
    tcp::acceptor v4{io}, v6{io};
    net::signal_set signals{io};
    net::steady_timer pause_v4{io}, pause_v6{io};
    std::mutex mutex;  // guards connections and stopping
    std::list<std::unique_ptr<Connection>> connections;
    std::atomic<bool> stopping{false};
    ViewHandler* handler = nullptr;

    void accept(tcp::acceptor& acceptor);
    void accept_later(tcp::acceptor& acceptor);
    void serve(Connection& connection);
    void end_finished();
    bool serve_one(Connection& connection, beast::flat_buffer& buffer);
    bool send(Connection& connection, ViewResponse& response, bool head, unsigned version, bool keep_alive);
};

namespace {

// Runs one asynchronous operation on the connection's context to its end, or until the server
// stops; what it ended with.
template <class Start>
beast::error_code wait_for(Connection& connection, const std::atomic<bool>& stopping, Start start) {
    beast::error_code result = net::error::operation_aborted;
    if (stopping) return result;
    start([&](beast::error_code ec, std::size_t) { result = ec; });
    connection.io.restart();
    connection.io.run();
    return stopping ? beast::error_code(net::error::operation_aborted) : result;
}

ViewRequest request_of(const http::request<http::string_body>& message) {
    ViewRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    return request;
}

}  // namespace

bool ViewServer::State::send(Connection& connection, ViewResponse& response, bool head, unsigned version,
                             bool keep_alive) {
    beast::tcp_stream& stream = *connection.stream;
    http::response<http::empty_body> header{static_cast<http::status>(response.status), version};
    for (const auto& field : response.headers) header.set(field.first, field.second);
    header.keep_alive(keep_alive);
    const bool chunked = response.source && response.chunked;
    if (chunked) {
        header.chunked(true);
    } else {
        header.content_length(response.source ? response.length : response.body.size());
    }
    http::response_serializer<http::empty_body> serializer{header};
    stream.expires_after(write_time);
    if (wait_for(connection, stopping, [&](auto done) { http::async_write_header(stream, serializer, done); })) return false;
    if (head) return true;
    auto write = [&](const auto& buffers) {
        stream.expires_after(write_time);
        return !wait_for(connection, stopping, [&](auto done) { net::async_write(stream, buffers, done); });
    };
    if (!response.source) return response.body.empty() || write(net::buffer(response.body));
    const bool whole = response.source([&](const char* data, std::size_t size) {
        if (size == 0) return true;
        return chunked ? write(http::make_chunk(net::buffer(data, size))) : write(net::buffer(data, size));
    });
    // A body that did not end is not ended: the connection is cut, and the client can tell.
    return whole && (!chunked || write(http::make_chunk_last()));
}

bool ViewServer::State::serve_one(Connection& connection, beast::flat_buffer& buffer) {
    beast::tcp_stream& stream = *connection.stream;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 << 10);
    parser.body_limit(4 << 10);
    stream.expires_after(read_time);
    if (wait_for(connection, stopping, [&](auto done) { http::async_read(stream, buffer, parser, done); })) return false;
    const http::request<http::string_body>& message = parser.get();
    ViewResponse response = handler->handle(request_of(message));
    const bool keep_alive = message.keep_alive() && !response.source;
    return send(connection, response, message.method() == http::verb::head, message.version(), keep_alive) &&
           keep_alive;
}

void ViewServer::State::serve(Connection& connection) {
    beast::flat_buffer buffer;
    try {
        while (serve_one(connection, buffer)) {
        }
    } catch (const std::exception&) {
        // Out of memory or a refused socket call: this connection ends, the server goes on.
    }
    beast::error_code ignored;
    connection.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection.stream->socket().close(ignored);
    connection.done = true;
}

void ViewServer::State::end_finished() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto c = connections.begin(); c != connections.end();) {
        if ((*c)->done) {
            (*c)->thread.join();
            c = connections.erase(c);
        } else {
            ++c;
        }
    }
}

void ViewServer::State::accept_later(tcp::acceptor& acceptor) {
    net::steady_timer& pause = &acceptor == &v4 ? pause_v4 : pause_v6;
    pause.expires_after(std::chrono::milliseconds(50));
    pause.async_wait([this, &acceptor](beast::error_code ec) {
        if (!ec && !stopping) accept(acceptor);
    });
}

// A connection that cannot be had now (no descriptor, thread or memory) waits in the queue,
// and the server asks again once others may have ended: it never stops accepting.
void ViewServer::State::accept(tcp::acceptor& acceptor) {
    // A connection takes its socket and its context's three (epoll, its wake-up and its timer);
    // Asio is not to be asked for them when the process has none left.
    if (platform::spare_descriptors() < descriptors_per_connection) {
        accept_later(acceptor);
        return;
    }
    std::shared_ptr<std::unique_ptr<Connection>> connection;
    try {
        connection = std::make_shared<std::unique_ptr<Connection>>(std::make_unique<Connection>());
    } catch (const std::exception&) {
        accept_later(acceptor);
        return;
    }
    acceptor.async_accept((*connection)->io, [this, &acceptor, connection](beast::error_code ec, tcp::socket socket) {
        if (stopping || ec == net::error::operation_aborted) return;
        end_finished();
        if (ec) {
            accept_later(acceptor);
            return;
        }
        Connection* c = connection->get();
        // A response's head and body are written apart: Nagle's delay must not hold the body.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        try {
            c->stream = std::make_unique<beast::tcp_stream>(std::move(socket));
            std::lock_guard<std::mutex> lock(mutex);
            // Past the limit, or without a thread for it, the connection is closed.
            if (connections.size() < connection_limit) {
                c->thread = start_thread([this, c] { serve(*c); });
                connections.push_back(std::move(*connection));
            }
        } catch (const std::exception&) {
        }
        accept(acceptor);
    });
}

ViewServer::ViewServer() : state_(std::make_unique<State>()) {}

ViewServer::~ViewServer() {
    stop();
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& c : state_->connections) c->thread.join();
}

bool ViewServer::listen(unsigned port, std::string& error) {
    beast::error_code ec;
    auto open = [&](tcp::acceptor& acceptor, const char* address, unsigned at) {
        const tcp::endpoint endpoint(net::ip::make_address(address), static_cast<unsigned short>(at));
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) acceptor.close();
        return !ec;
    };
    if (!open(state_->v4, "127.0.0.1", port)) {
        error = ec.message();
        return false;
    }
    // Without ::1 (a system without IPv6, or the port taken there) 127.0.0.1 serves alone.
    open(state_->v6, "::1", state_->v4.local_endpoint().port());
    return true;
}

unsigned ViewServer::port() const { return state_->v4.is_open() ? state_->v4.local_endpoint().port() : 0; }

void ViewServer::run(ViewHandler& handler) {
    State& s = *state_;
    s.handler = &handler;
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    s.signals.async_wait([this](beast::error_code ec, int) {
        if (!ec) stop();
    });
    s.accept(s.v4);
    if (s.v6.is_open()) s.accept(s.v6);
    s.io.run();
    beast::error_code ignored;
    s.v4.close(ignored);
    s.v6.close(ignored);
    s.signals.cancel(ignored);
    s.pause_v4.cancel();
    s.pause_v6.cancel();
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ending.swap(s.connections);
    }
    for (auto& c : ending) c->thread.join();
}

void ViewServer::stop() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
    for (auto& c : s.connections) c->io.stop();
    s.io.stop();
}
