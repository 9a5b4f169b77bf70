// view_handler.h - tolvane-pack view's server, without its sockets: one request in, one
// response out.
//
// Who may ask:
// - the Host header names the loopback address (or localhost) and the server's own port,
//   so a name an attacker's DNS points here is refused (check_access);
// - the request carries the token of this run: in the address printed, once, after which a
//   cookie (HttpOnly, SameSite=Strict) holds it (check_access, sign_in);
// - a request another origin's page makes (Origin, Sec-Fetch-Site) is refused, and no
//   response carries cross-origin headers (check_access);
// - every response forbids inline script and anything from elsewhere (secure_headers);
// - entries are named by their index in the table, never by a name or path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http_message.h"
#include "image_description.h"
#include "view_model.h"

// The words of the verdicts, which are the program's (texts.cpp): the handler shows them as
// they are given.
struct ViewTexts {
    std::function<std::string(const EntryReport&)> mark;     // as list marks the entry
    std::function<std::string(const EntryReport&)> problem;  // as test reports it
    std::function<const char*(EntryState)> word;             // list --json's status
    std::function<std::string(const ImageReport&)> image_problem;
    std::function<std::string(const std::string& archive, const InspectResult&)> archive_failure;
};

struct ViewSecrets {
    std::string token;         // held in the cookie; valid for the whole run
    std::string launch_token;  // for the browser this program opens: valid once
};

// 32 hexadecimal digits (128 bits) from the system's random source; false when there is none.
bool make_token(std::string& token);

class ViewHandler {
public:
    ViewHandler(std::shared_ptr<const ViewModel> model, ViewTexts texts, ViewSecrets secrets);

    // The port is known once the server listens; requests before then are refused.
    void set_port(unsigned port);

    // Safe to call from several threads at once. A response with a source reads the archive
    // while it is sent, and keeps the model it reads alive.
    ViewResponse handle(const ViewRequest& request);

    // Where tolvane-pack view sends the user: the loopback address with the token.
    std::string address(const std::string& token) const;

private:
    struct Query;

    // False, with the refusal, unless the request may be answered. `signing_in`: it carries a
    // token in the page's address instead of the cookie.
    bool check_access(const ViewRequest& request, bool signing_in, ViewResponse& refusal) const;
    ViewResponse sign_in(const std::string& given);
    ViewResponse route(const ViewRequest& request, const std::string& path, const Query& query);
    ViewResponse api(const std::string& path, const Query& query, const ViewRequest& request);
    ViewResponse list(const ViewModel& model, const Query& query, std::uint32_t generation);
    std::shared_ptr<const ViewModel> current_model();
    ViewResponse reload();
    ViewResponse status();

    ViewTexts texts_;
    ViewSecrets secrets_;
    std::atomic<unsigned> port_{0};
    std::mutex mutex_;  // guards everything below
    std::shared_ptr<const ViewModel> model_;
    std::uint32_t generation_ = 1;
    bool launch_used_ = false;
    // The last orders and searches asked for, which the next page of the same list reuses.
    std::map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>> orders_;
};

// The headers every response carries.
void secure_headers(ViewResponse& response);

// A response with a plain-text body.
ViewResponse text_response(int status, const std::string& text);
