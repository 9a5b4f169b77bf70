// view_command.cpp - tolvane-pack view: the archive in a web page on the loopback address,
// until Ctrl-C.
#include <cstdio>
#include <new>
#include <string>

#include "command.h"
#include "http_server.h"
#include "platform.h"
#include "texts.h"
#include "view_handler.h"
#include "view_texts.h"

namespace {

// Loads the archive before listening, so an unreadable one ends the command before a port is
// taken.
int serve(const std::string& archive, unsigned port, bool open_browser) {
    ModelResult loaded = load_model(archive);
    if (!report_archive_failure(archive, loaded.inspect)) return exit_failure;
    // One token goes into the printed address and the other into the address handed to the
    // browser, so using up the browser's leaves the printed one working.
    ViewSecrets secrets;
    if (!make_token(secrets.token) || !make_token(secrets.launch_token)) {
        platform::print_err("%s", program_line("cannot make the page's token: the system gives no random bytes").c_str());
        return exit_failure;
    }
    ViewServer server;
    std::string error;
    if (!server.listen(port, error)) {
        platform::print_err("%s", program_line("cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + error +
                                               ")").c_str());
        return exit_failure;
    }
    ViewHandler handler(loaded.model, program_view_texts(), secrets);
    // `port` is 0 when --port was not given, so the address needs the port the server reports
    // after listen.
    handler.set_port(server.port());
    platform::print_out("tolvane-pack: serving %s at %s\ntolvane-pack: Ctrl-C stops it\n", archive.c_str(),
                        handler.address(secrets.token).c_str());
    // run holds this thread while it serves; if stdout is a pipe, the address could otherwise sit
    // in the buffer until the end.
    std::fflush(stdout);
    // The browser gets a token of its own, which stops working once it has been used.
    if (open_browser && !platform::open_in_browser(handler.address(secrets.launch_token)))
        platform::print_err("%s", program_line("could not open a browser: open the address above in one").c_str());
    server.run(handler);
    return exit_ok;
}

}  // namespace

int run_view(int argc, char** argv) {
    Arguments args;
    std::string problem;
    if (!parse(argc, argv, {{{"--port", nullptr, true, "a port number"}, {"--no-browser"}}}, args, problem))
        return usage_error(problem, "view");
    if (args.operands.size() != 1) return usage_error("view takes one archive", "view");
    // Zero stands for no --port, which is why the option itself may not give it.
    unsigned port = 0;
    for (const auto& option : args.options) {
        if (option.first != "--port") continue;
        const std::string& value = option.second;
        // Starting over for each --port makes the last one count, though every one is checked.
        port = 0;
        // "8080" grows as 8, 80, 808, 8080. A character that is no digit, or a digit after the
        // value has passed 65535, gives 70000, which stays to the end, so "80a" is refused and a
        // long number cannot overflow.
        for (char c : value) port = c >= '0' && c <= '9' && port <= 65535 ? port * 10 + (c - '0') : 70000;
        if (value.empty() || port == 0 || port > 65535) return usage_error("--port takes a number from 1 to 65535", "view");
    }
    try {
        return serve(args.operands[0], port, !args.has("--no-browser"));
    } catch (const std::bad_alloc&) {
        // Running out of memory anywhere in serve is told in the same words as an archive too
        // large to load.
        InspectResult result;
        result.status = ArchiveStatus::out_of_memory;
        report_archive_failure(args.operands[0], result);
        return exit_failure;
    }
}
