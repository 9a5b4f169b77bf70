// view_request_fuzz.cpp - tolvane-pack view's handler on arbitrary requests.
//
// The input's first byte chooses whether the request carries this run's cookie and the right
// Host; the rest, split at newlines, is the method, the target, the Range header and the
// Origin and Sec-Fetch-Site headers. The handler serves a small archive of every kind of
// entry. Whatever the request: no crash, a status from the handler's list, the security
// headers on every response, nothing but a refusal without the cookie (or the sign-in), and
// no header that could split the response.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "pak_writer.h"
#include "scratch.h"
#include "view_handler.h"
#include "view_texts.h"

namespace {

using fuzz::require;

const std::string token = "0123456789abcdef0123456789abcdef";

std::string tiny_bitmap() {
    std::string bmp = "BM";
    auto le32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) bmp += char(v >> (8 * k)); };
    le32(58), le32(0), le32(54), le32(40), le32(1), le32(1);
    bmp += std::string("\x01\x00\x18\x00", 4);
    for (int k = 0; k < 6; ++k) le32(0);
    return bmp + std::string("\x10\x20\x30\x00", 4);
}

// The archive's model is made once; each input gets a handler of its own, so that a reload
// one input asks for does not change what the next one meets.
std::shared_ptr<const ViewModel> model() {
    static testsupport::ScratchDir scratch;
    static std::shared_ptr<const ViewModel> made = [] {
        using namespace testsupport;
        auto damaged = compressed_entry("bad.txt", "a stream to break");
        damaged.payload[3] ^= 0x40;
        auto outside = stored_entry("far.bin", "xyz");
        outside.data_offset = 0x40000000;
        write_file(scratch / "f.pak",
                   build_pak({stored_entry("a.txt", "alpha"), compressed_entry("d/t.txt", std::string(3000, 't')),
                              damaged, outside, stored_entry("../up", "u"), stored_entry("img/p.bmp", tiny_bitmap()),
                              stored_entry("q\"\r\n;\xe3\x83\x87.bin", "q")}));
        ModelResult loaded = load_model(scratch / "f.pak");
        require(loaded.model != nullptr, "the fixture archive opens");
        return loaded.model;
    }();
    return made;
}

std::vector<std::string> lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && out.size() < 5) out.emplace_back(); else out.back() += static_cast<char>(data[i]);
    }
    out.resize(5);
    return out;
}

void check(const ViewRequest& request, bool signed_in, ViewResponse& response) {
    static const int statuses[] = {200, 206, 303, 400, 403, 404, 405, 409, 416, 422, 500, 503};
    require(std::find(std::begin(statuses), std::end(statuses), response.status) != std::end(statuses),
            "a status from the handler's list");
    require(response.header("Content-Security-Policy") && response.header("X-Content-Type-Options"),
            "every response carries the security headers");
    const bool sign_in = response.status == 303;
    require(signed_in || sign_in || response.status >= 400, "without the cookie only a refusal or the sign-in");
    for (const auto& field : response.headers)
        require(field.second.find_first_of("\r\n") == std::string::npos, "no header value holds a line break");
    if (response.source) {
        std::uint64_t sent = 0;
        response.source([&](const char*, std::size_t size) {
            sent += size;
            return sent < (4u << 20);
        });
        require(sent <= response.length, "a source gives no more than the length it announced");
    }
    (void)request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::vector<std::string> parts = lines(data + 1, size - 1);
    const bool with_cookie = data[0] & 1;
    ViewRequest request;
    request.method = parts[0];
    request.target = parts[1];
    const std::string host = data[0] & 2 ? "127.0.0.1:4242" : parts[4];
    request.headers.emplace_back("host", host);
    const bool right_host = host == "127.0.0.1:4242" || host == "[::1]:4242" || host == "localhost:4242";
    if (with_cookie) request.headers.emplace_back("cookie", "tolvane_view_4242=" + token);
    if (!parts[2].empty()) request.headers.emplace_back("range", parts[2]);
    if (data[0] & 4) request.headers.emplace_back("origin", parts[3]);
    if (data[0] & 8) request.headers.emplace_back("sec-fetch-site", parts[3]);
    const std::string* origin = request.header("origin");
    const std::string* site = request.header("sec-fetch-site");
    const bool trusted = with_cookie && right_host && (!origin || *origin == "http://" + host) &&
                         (!site || *site == "same-origin" || *site == "none");
    ViewHandler handler(model(), program_view_texts(), ViewSecrets{token, token + "x"});
    handler.set_port(4242);
    ViewResponse response = handler.handle(request);
    check(request, trusted, response);
    return 0;
}
