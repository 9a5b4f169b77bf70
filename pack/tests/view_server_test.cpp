// The view's sockets in this process: a connection whose thread cannot be started is closed
// and the server goes on serving, and stop() ends it with connections still open.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <string>
#include <thread>

#include "http_server.h"
#include "pak_writer.h"
#include "scratch.h"
#include "thread_hook.h"
#include "view_texts.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string token = "0123456789abcdef0123456789abcdef";

// One request on a fresh connection; what came back, "" when the connection was closed first.
std::string ask(unsigned port, const std::string& target) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nCookie: tolvane_view_" + std::to_string(port) + "=" + token +
                                "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    net::write(socket, net::buffer(request), ec);
    std::string answer;
    char piece[4096];
    for (;;) {
        const std::size_t got = socket.read_some(net::buffer(piece), ec);
        answer.append(piece, got);
        if (ec) break;
    }
    return answer;
}

TEST(ViewServer, AConnectionWithoutAThreadIsClosedAndTheNextIsServed) {
    testsupport::ScratchDir scratch;
    testsupport::write_file(scratch / "a.pak", testsupport::build_pak({testsupport::stored_entry("a.txt", "alpha")}));
    ModelResult loaded = load_model(scratch / "a.pak");
    ASSERT_TRUE(loaded.model);
    ViewServer server;
    std::string error;
    ASSERT_TRUE(server.listen(0, error)) << error;
    ViewHandler handler(loaded.model, program_view_texts(), ViewSecrets{token, token + "x"});
    handler.set_port(server.port());
    std::thread serving([&] { server.run(handler); });

    thread_hook::fail_thread_start(1);
    EXPECT_EQ(ask(server.port(), "/api/download?g=1&i=0"), "");
    EXPECT_EQ(thread_hook::thread_starts_made(), 1);
    thread_hook::fail_thread_start(0);
    const std::string answer = ask(server.port(), "/api/download?g=1&i=0");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 5), "alpha");

    // An idle connection does not keep stop() waiting for its read's time limit.
    net::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = std::chrono::steady_clock::now();
    server.stop();
    serving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << "not the 30 s of a read's limit";
}

}  // namespace
