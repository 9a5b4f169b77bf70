// view_handler.cpp - who may ask, and which answer each address gives.
#include "view_handler.h"

#include <algorithm>

#include "url.h"
#include "view_assets.h"
#include "view_content.h"
#include "view_listing.h"

// Turns one request into one response: handle decodes the target, lets check_access judge the
// headers, then signs in or routes to a built-in asset or an api call, and puts the security
// headers on what it returns, refusals included. The model, its generation, the cached row orders
// and the mark of a used launch token are shared between requests and guarded by mutex_. Calls
// copy the model's shared_ptr under the lock and work on it unlocked, so a reload can swap the
// model while older answers are still being built from the previous one. Requests are refused
// while the port is 0, so set_port has to come first.
const std::string* ViewRequest::header(const std::string& name) const {
    for (const auto& field : headers)
        if (field.first == name) return &field.second;
    return nullptr;
}

// Replaces the value when the name is already there, so a header is not sent twice. Names are
// compared exactly: "Allow" and "allow" would be two fields.
void ViewResponse::set(const std::string& name, const std::string& value) {
    for (auto& field : headers)
        if (field.first == name) {
            field.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

const std::string* ViewResponse::header(const std::string& name) const {
    for (const auto& field : headers)
        if (field.first == name) return &field.second;
    return nullptr;
}

// handle calls this last, and set overwrites, so these values win over what a route has set. The
// policy allows scripts and styles only as files from this server: inline ones in the page would
// not run or apply.
void secure_headers(ViewResponse& response) {
    response.set("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                 "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; require-trusted-types-for 'script'");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cache-Control", "no-store");
    response.set("X-Frame-Options", "DENY");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
}

ViewResponse text_response(int status, const std::string& text) {
    ViewResponse response;
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = text;
    return response;
}

bool make_token(std::string& token) {
    unsigned char bytes[16];
    // On failure token is left as it was. Otherwise 16 bytes become 32 digits, high half first:
    // 0xA7 gives "a7".
    if (!platform::random_bytes(bytes, sizeof bytes)) return false;
    static const char digits[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return true;
}

namespace {

// Compares in time that depends on the lengths alone, so the token cannot be guessed a
// character at a time.
bool same_secret(const std::string& a, const std::string& b) {
    // An empty string matches nothing, not even another empty one, so a missing cookie, which
    // cookie_value gives as "", cannot equal a token that was never set.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char differ = 0;
    // Gathers the differences of all positions instead of returning at the first one; an early
    // exit would let the time taken show how many characters were right.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// The value of cookie `name` in a Cookie header, or "".
std::string cookie_value(const std::string* header, const std::string& name) {
    if (!header) return "";
    std::string_view rest(*header);
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The name must be followed at once by "=", and the size test makes that index valid.
        // Looking for "tolvane_view_80", the part "tolvane_view_8080=x" has "8" at position 15 and
        // is passed over.
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
    }
    return "";
}

}  // namespace

struct ViewHandler::Query {
    std::map<std::string, std::string> values;
    // nullptr means that the parameter was not given, which differs from one given empty. The
    // pointer stays good only as long as this Query and its map are unchanged.
    const std::string* get(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second;
    }
};

ViewHandler::ViewHandler(std::shared_ptr<const ViewModel> model, ViewTexts texts, ViewSecrets secrets)
    : texts_(std::move(texts)), secrets_(std::move(secrets)), model_(std::move(model)) {}

void ViewHandler::set_port(unsigned port) { port_ = port; }

std::string ViewHandler::address(const std::string& token) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token;
}

bool ViewHandler::check_access(const ViewRequest& request, bool signing_in, ViewResponse& refusal) const {
    // Read once, so that the host names and the cookie's name below are made from the same port.
    const unsigned port = port_;
    const std::string at = ":" + std::to_string(port);
    const std::string hosts[] = {"127.0.0.1" + at, "[::1]" + at, "localhost" + at};
    const std::string* host = request.header("host");
    if (port == 0 || !host || std::find(std::begin(hosts), std::end(hosts), *host) == std::end(hosts)) {
        refusal = text_response(403, "This server answers only at the loopback address it printed.");
        return false;
    }
    const std::string* origin = request.header("origin");
    const std::string* site = request.header("sec-fetch-site");
    // Either header may be absent, as browsers leave Origin out of plain navigation. When present,
    // Origin must name the very host that was asked: a page from localhost does not pass for
    // 127.0.0.1. "none" is what a browser sends for an address the user opened directly.
    if ((origin && *origin != "http://" + *host) || (site && *site != "same-origin" && *site != "none")) {
        refusal = text_response(403, "Requests from other pages are refused.");
        return false;
    }
    // The page's own address may carry the token instead: sign_in exchanges it for the cookie.
    const std::string cookie = cookie_value(request.header("cookie"), "tolvane_view_" + std::to_string(port));
    // Cookies are shared by all ports of a host, so the port in the name keeps two running views
    // from overwriting each other's.
    if (!signing_in && !same_secret(cookie, secrets_.token)) {
        refusal = text_response(403, "This page needs the address tolvane-pack view printed, with its token.");
        return false;
    }
    return true;
}

ViewResponse ViewHandler::handle(const ViewRequest& request) {
    const std::string path = target_path(request.target);
    Query query;
    const bool decoded = query_parameters(request.target, query.values);
    // A token counts only at "/" and only when the whole query decoded; elsewhere it is ignored
    // and the cookie is required.
    const std::string* token = path == "/" && decoded ? query.get("token") : nullptr;
    ViewResponse response;
    // When access is refused, response already holds the refusal and goes straight on to the
    // headers, without touching the model.
    if (check_access(request, token != nullptr, response)) {
        const bool reading = request.method == "GET" || request.method == "HEAD";
        if (!reading && !(request.method == "POST" && path == "/api/reload")) {
            response = text_response(405, "Only GET and HEAD are answered here.");
            response.set("Allow", "GET, HEAD");
        } else if (token) {
            response = sign_in(*token);
        } else if (!decoded) {
            response = text_response(400, "a parameter does not decode");
        } else {
            // Running out of memory while an answer is built costs only that request. A download's
            // source runs after this function has returned, so it is not covered by this catch.
            try {
                response = route(request, path, query);
            } catch (const std::bad_alloc&) {
                response = text_response(503, "out of memory");
            }
        }
    }
    secure_headers(response);
    return response;
}

ViewResponse ViewHandler::sign_in(const std::string& given) {
    bool valid = same_secret(given, secrets_.token);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lasting token works any number of times, the launch token once. Test and mark share
        // one lock, so two requests arriving together cannot both use it up.
        if (!valid && !launch_used_ && same_secret(given, secrets_.launch_token)) valid = launch_used_ = true;
    }
    if (!valid) return text_response(403, "This page needs the address tolvane-pack view printed, with its token.");
    // The token leaves the address, so that it stays out of the history and of what is copied.
    ViewResponse response = text_response(303, "");
    response.set("Location", "/");
    // Whichever token was given, the cookie carries the lasting one, which check_access compares
    // with. HttpOnly keeps it from the page's scripts, and SameSite=Strict from requests that
    // other sites start.
    response.set("Set-Cookie", "tolvane_view_" + std::to_string(port_) + "=" + secrets_.token +
                                   "; Path=/; HttpOnly; SameSite=Strict");
    return response;
}

std::shared_ptr<const ViewModel> ViewHandler::current_model() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy of the pointer, which keeps this model alive for the caller even if reload
    // replaces it meanwhile.
    return model_;
}

ViewResponse ViewHandler::route(const ViewRequest& request, const std::string& path, const Query& query) {
    if (path.compare(0, 5, "/api/") == 0) return api(path, query, request);
    const ViewAsset* asset = find_asset(path == "/" ? "/index.html" : path);
    if (!asset) return text_response(404, "nothing here");
    ViewResponse response;
    response.set("Content-Type", asset->type);
    response.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
    return response;
}

namespace {

bool number_parameter(const std::map<std::string, std::string>& values, const std::string& name, std::uint64_t& out,
                      std::uint64_t fallback) {
    // Only an absent parameter takes the fallback. One that is present but not a number gives
    // false, so that a typing error is reported rather than read as the default.
    auto found = values.find(name);
    if (found == values.end()) {
        out = fallback;
        return true;
    }
    return parse_count(found->second, out);
}

std::string order_key(const ListChoice& choice, std::uint32_t generation) {
    // Offset and limit are left out, so all pages of one listing share its rows. The pattern comes
    // last, as raw UTF-16 units, so a "/" inside it cannot be mistaken for a separator.
    std::string key = std::to_string(generation) + "/" + std::to_string(choice.folder) + "/" +
                      std::to_string(static_cast<int>(choice.order)) + (choice.descending ? "d/" : "a/");
    key.append(reinterpret_cast<const char*>(choice.pattern.data()), choice.pattern.size() * 2);
    return key;
}

ViewResponse json_response(std::string json) {
    ViewResponse response;
    response.set("Content-Type", "application/json");
    response.body = std::move(json);
    return response;
}

}  // namespace

ViewResponse ViewHandler::api(const std::string& path, const Query& query, const ViewRequest& request) {
    if (path == "/api/status") return status();
    if (path == "/api/reload") return reload();
    std::shared_ptr<const ViewModel> model;
    std::uint32_t generation;
    {
        // Both are taken under one lock: a reload between two separate reads would pair the old
        // model with the new generation, and the check below would pass indices of the wrong
        // archive.
        std::lock_guard<std::mutex> lock(mutex_);
        model = model_;
        generation = generation_;
    }
    if (path == "/api/summary") return json_response(summary_json(*model, generation, texts_));
    // Indices and folders name the archive the page was made from.
    std::uint64_t asked_generation = 0;
    // Without "g" the current generation is assumed and the request passes; one that sends it is
    // held to it.
    if (!number_parameter(query.values, "g", asked_generation, generation) || asked_generation != generation)
        return text_response(409, "The archive has been opened again since this page was made: reload the page.");
    if (path == "/api/list") return list(*model, query, generation);
    std::uint64_t index = 0;
    // The index has no default: get is asked first, so the fallback of 0 is never used.
    if (!query.get("i") || !number_parameter(query.values, "i", index, 0))
        return text_response(400, "an entry is named by its index: i=N");
    if (index >= model->entries.size())
        return text_response(404, "no entry " + std::to_string(index) + ": the archive has " +
                                      std::to_string(model->entries.size()));
    const ViewEntry& entry = model->entries[index];
    if (path == "/api/entry") return json_response(entry_json(*model, entry, texts_));
    if (path == "/api/picture") return picture_response(*model, entry, texts_);
    if (path == "/api/head") {
        std::uint64_t size = 0;
        if (!number_parameter(query.values, "size", size, 64 << 10)) return text_response(400, "size=N");
        return head_response(*model, entry, size);
    }
    // Gets the shared_ptr rather than a reference, because a large entry is streamed after this
    // call has ended and the model must live until then.
    if (path == "/api/download") return download_response(model, entry, request.header("range"));
    return text_response(404, "nothing here");
}

ViewResponse ViewHandler::list(const ViewModel& model, const Query& query, std::uint32_t generation) {
    ListChoice choice;
    std::uint64_t folder = 0, offset = 0, count = 0;
    if (!number_parameter(query.values, "folder", folder, 0) || folder >= model.folders.size())
        return text_response(404, "no such folder");
    choice.folder = static_cast<std::uint32_t>(folder);
    if (!number_parameter(query.values, "offset", offset, 0) || !number_parameter(query.values, "limit", count, 200))
        return text_response(400, "offset=N&limit=N");
    // A larger limit is cut to 1000 rows without an error, so the page has to ask again with a
    // higher offset for the rest.
    count = std::min<std::uint64_t>(count, 1000);
    const std::string* pattern = query.get("q");
    if (pattern && !utf16_from_utf8(*pattern, choice.pattern)) return text_response(400, "the pattern is not UTF-8");
    const std::string* order = query.get("sort");
    if (order && *order != "table" && *order != "name" && *order != "size")
        return text_response(400, "sort=table, name or size");
    choice.order = !order || *order == "table" ? ListOrder::table : *order == "name" ? ListOrder::name : ListOrder::size;
    const std::string* descending = query.get("desc");
    choice.descending = descending && *descending == "1";
    const std::string key = order_key(choice, generation);
    std::shared_ptr<const std::vector<std::uint32_t>> rows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = orders_.find(key);
        if (found != orders_.end()) rows = found->second;
    }
    if (!rows) {
        // Filtering and sorting run without the lock, so other requests are not held up. Two equal
        // requests may both do the work; the later result simply replaces the earlier. If a reload
        // comes in between, the rows are stored under the old generation and no later request
        // finds them.
        rows = std::make_shared<const std::vector<std::uint32_t>>(list_rows(model, choice));
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps at most 8 orders: a ninth empties the map and starts again with itself. Answers
        // still using a dropped order hold it through their own pointer.
        if (orders_.size() >= 8) orders_.clear();
        orders_[key] = rows;
    }
    return json_response(rows_json(model, choice, *rows, offset, count, generation, texts_));
}

ViewResponse ViewHandler::status() {
    std::shared_ptr<const ViewModel> model = current_model();
    FileStamp now;
    // A file that can no longer be stamped, for instance because it was deleted, counts as changed
    // too. The disk is asked before the lock is taken.
    const bool changed = !stamp_of_path(model->path, now) || now != model->stamp;
    std::lock_guard<std::mutex> lock(mutex_);
    return json_response("{\"generation\": " + std::to_string(generation_) +
                         ", \"changed\": " + (changed ? "true" : "false") + "}");
}

ViewResponse ViewHandler::reload() {
    const std::string path = current_model()->path;
    // Loaded without the lock, so the old model goes on answering meanwhile, and it stays in place
    // when loading fails.
    ModelResult loaded = load_model(path);
    if (!loaded.model) return text_response(500, texts_.archive_failure(path, loaded.inspect));
    std::lock_guard<std::mutex> lock(mutex_);
    // Model, generation and cache change under one lock. Raising the generation is what makes api
    // refuse, with 409, indices from pages made before.
    model_ = std::move(loaded.model);
    ++generation_;
    orders_.clear();
    return json_response("{\"generation\": " + std::to_string(generation_) + "}");
}
