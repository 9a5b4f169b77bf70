// http_message.h - a request as the view's handler sees it and the response it gives, apart
// from any socket: the server layer fills one and sends the other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ViewRequest {
    std::string method;  // "GET", "HEAD", "POST", ...
    std::string target;  // the path and query, as sent
    // Header fields by lower-case name; a field sent twice appears twice.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of the field, or nullptr when it was not sent.
    const std::string* header(const std::string& lower_case_name) const;
};

struct ViewResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // A body too large to hold is given piece by piece instead: the source hands each piece
    // to `send`, which is false once the client has gone; the source is then false too, as it
    // is when the bytes cannot be had, and the connection is cut so that the client sees a
    // body that did not end.
    using Send = std::function<bool(const char* data, std::size_t size)>;
    std::function<bool(const Send& send)> source;
    std::uint64_t length = 0;  // of the source's body; chunked when `chunked`
    bool chunked = false;

    void set(const std::string& name, const std::string& value);
    const std::string* header(const std::string& name) const;
};
