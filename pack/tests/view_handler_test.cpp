// The view's handler without sockets: who may ask, what every address answers, downloads with
// their ranges, pictures as the reader reads them, a replaced archive, and many threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "data.h"
#include "pak_writer.h"
#include "programs.h"
#include "url.h"
#include "scratch.h"
#include "view_content.h"
#include "view_handler.h"
#include "view_texts.h"

namespace {

using testsupport::ScratchDir;
using testsupport::compressed_entry;
using testsupport::stored_entry;

// The host header in request(), the cookie name and the access rows spell this port out again as
// text, so a new value has to be changed in all of them together.
constexpr unsigned port = 8123;
// Both secrets are 32 characters long, so a test that swaps one for the other differs in value and
// not in length.
const std::string token = "0123456789abcdef0123456789abcdef";
const std::string launch = "fedcba9876543210fedcba9876543210";
// The port is part of the cookie's name. The access rows rely on this: the right token under the
// name for 8124 is refused.
const std::string cookie = "tolvane_view_8123=" + token;

// Writes the low byte first whatever the host's byte order: le32(0xF800) is 00 F8 00 00. The
// braces build the string from four characters, so zero bytes stay in it. A negative argument
// wraps to unsigned, which turns a height of -1 into FF FF FF FF, its two's complement form.
std::string le32(std::uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }

// A BMP with the given header fields, palette and pixel block.
std::string bitmap(std::int32_t width, std::int32_t height, std::uint16_t bits, const std::string& extra,
                   const std::string& pixels, std::uint32_t compression = 0, std::uint32_t colours = 0) {
    // The pixels start after the 14-byte file header, the 40-byte info header and whatever lies
    // between: 54 with nothing extra, 62 with the 8-byte palette, 66 with the 12 bytes of masks.
    const std::uint32_t offset = 54 + static_cast<std::uint32_t>(extra.size());
    return "BM" + le32(offset + pixels.size()) + le32(0) + le32(offset) + le32(40) + le32(width) + le32(height) +
           le16(1) + le16(bits) + le32(compression) + le32(pixels.size()) + le32(2835) + le32(2835) + le32(colours) +
           le32(0) + extra + pixels;
}

const std::string big_text = [] {
    std::string text;
    while (text.size() < (9u << 20)) text += "line " + std::to_string(text.size()) + " of a long script\n";
    return text;
}();

// Index: 0 readme, 1 compressed text, 2 damaged stream, 3 data outside, 4 outside the
// directory, 5 large compressed, 6 24-bit, 7 8-bit, 8 16-bit, 9 16-bit bit fields (5-6-5), 10 4-bit,
// 11 a name that needs escaping in a header, 12 dir/sub/deep.txt, 13 dir/b.txt.
std::vector<testsupport::PakEntry> fixture_entries() {
    // Two rows of two 3-byte pixels, each row padded from 6 to 8 bytes. The length is given
    // because the string would otherwise end at the first zero byte.
    const std::string bgr("\x01\x02\x03" "\x04\x05\x06" "\x00\x00" "\x07\x08\x09" "\x0a\x0b\x0c" "\x00\x00", 16);
    // Palette entries are stored blue, green, red and a zero byte, so entry 0 is red 30, green 20,
    // blue 10 (hex).
    const std::string palette = std::string("\x10\x20\x30\x00" "\x40\x50\x60\x00", 8);
    const std::string masks = le32(0xF800) + le32(0x07E0) + le32(0x001F);
    auto damaged = compressed_entry("damaged.txt", "stream that will be broken");
    // The byte is changed after the entry is built, so only the stored payload differs from that
    // of a good entry.
    damaged.payload[2] ^= 0x55;
    auto outside = stored_entry("outside.bin", "abc");
    // About 2 GiB, far past the end of this archive, while the entry's place in the table stays
    // ordinary.
    outside.data_offset = 0x7FFFFFF0;
    // The position in this list is the index the tests pass as i=, and the order also decides
    // folder ids and listing totals. A new entry belongs at the end, and even then the total of 9
    // and the row that expects index 14 to be absent need another look.
    return {stored_entry("readme.txt", "Read me.\n"),
            compressed_entry("text/hello.txt", std::string(5000, 'h')),
            damaged,
            outside,
            stored_entry("../up.txt", "up"),
            compressed_entry("big/script.txt", big_text, 1),
            stored_entry("img/24.bmp", bitmap(2, 2, 24, "", bgr)),
            stored_entry("img/8.bmp", bitmap(2, -1, 8, palette, std::string("\x01\x00\x00\x00", 4), 0, 2)),
            stored_entry("img/16.bmp", bitmap(2, 1, 16, "", le16(0x7C00) + le16(0x001F))),
            stored_entry("img/565.bmp", bitmap(1, 1, 16, masks, le16(0xF800) + le16(0), 3)),
            stored_entry("img/4.bmp", bitmap(2, 2, 4, "", std::string(8, '\0'))),
            stored_entry("a\"b;c\r\nd\xc3\xa9.txt", "x"),
            stored_entry("dir\\sub\\deep.txt", "deep"),
            stored_entry("dir/b.txt", "b")};
}

// Googletest makes a new object for each test, so using up the launch token or reloading the
// archive in one test does not reach the next.
class ViewHandlerTest : public ::testing::Test {
protected:
    // The archive has to be on disk before load_model reads it, and the port has to be set before
    // the first request, since the Host and cookie checks depend on it. If the model does not
    // load, the fatal assertion ends the setup and the test body is not run.
    void SetUp() override {
        path_ = scratch_ / "view.pak";
        testsupport::write_file(path_, testsupport::build_pak(fixture_entries()));
        ModelResult loaded = load_model(path_);
        ASSERT_TRUE(loaded.model);
        handler_ = std::make_unique<ViewHandler>(loaded.model, program_view_texts(), ViewSecrets{token, launch});
        handler_->set_port(port);
    }

    // Starts from a request that would be let in, with the right host and cookie, and lays the
    // extra fields over it, so a test names only what differs. A field of the same name is
    // replaced and others are appended. Names are compared exactly, so they must be in lower case.
    // {"cookie", ""} leaves an empty cookie field and does not remove it.
    static ViewRequest request(const std::string& target, std::vector<std::pair<std::string, std::string>> extra = {},
                               const std::string& method = "GET") {
        ViewRequest r;
        r.method = method;
        r.target = target;
        r.headers = {{"host", "127.0.0.1:8123"}, {"cookie", cookie}};
        for (auto& field : extra) {
            bool replaced = false;
            for (auto& have : r.headers)
                if (have.first == field.first) have.second = field.second, replaced = true;
            if (!replaced) r.headers.push_back(field);
        }
        return r;
    }

    // The whole body, a source run to its end; `whole` tells whether it ended.
    static std::string body(ViewResponse& response, bool* whole = nullptr) {
        // Small answers lie in the body and large ones come from the source, so both are joined
        // and callers need not know which they got. The sink returns true to ask for more. Without
        // a source, `whole` is left as it was.
        std::string out = response.body;
        if (response.source) {
            const bool ended = response.source([&](const char* data, std::size_t size) {
                out.append(data, size);
                return true;
            });
            if (whole) *whole = ended;
        }
        return out;
    }

    // A wrong status is reported but does not stop the test; the body comes back either way, which
    // lets callers compare the text of a refusal too.
    std::string get(const std::string& target, int expected = 200) {
        ViewResponse response = handler_->handle(request(target));
        EXPECT_EQ(response.status, expected) << target << ": " << response.body;
        return body(response);
    }

    // Runs the real pack program on the same archive, so the expected bytes come from the command
    // line and not from the handler being tested.
    std::string extract_stdout(const std::string& pattern) {
        return testsupport::run_collecting_output({testsupport::pack_program(), "extract", "-O", path_, pattern},
                                                  scratch_.path())
            .out;
    }

    // Declared first and so destroyed last: the directory outlives the handler that was opened on
    // a file inside it.
    ScratchDir scratch_;
    std::string path_;
    std::unique_ptr<ViewHandler> handler_;
};

// One request and the status it must get. The headers are laid over the signed-in request by
// request(), so an empty list means a request with nothing wrong in its headers.
struct AccessRow {
    const char* what;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
};

TEST_F(ViewHandlerTest, OnlyThisRunsPageAtTheLoopbackAddressGetsIn) {
    // Most rows change one thing in an accepted request, so a wrong status points at a single
    // rule. The cookie with one more character shows that a matching beginning is not enough, and
    // the row with other cookies around it shows that the field is split before comparing.
    const std::vector<AccessRow> rows = {
        {"signed in", "GET", "/api/summary", {}, 200},
        {"the page itself", "GET", "/", {}, 200},
        {"localhost", "GET", "/api/summary", {{"host", "localhost:8123"}}, 200},
        {"::1", "GET", "/api/summary", {{"host", "[::1]:8123"}}, 200},
        {"own origin", "GET", "/api/summary", {{"origin", "http://127.0.0.1:8123"}, {"sec-fetch-site", "same-origin"}}, 200},
        {"typed address", "GET", "/", {{"sec-fetch-site", "none"}}, 200},
        {"no cookie", "GET", "/api/summary", {{"cookie", ""}}, 403},
        {"another token", "GET", "/api/summary", {{"cookie", "tolvane_view_8123=" + launch}}, 403},
        {"another port's cookie", "GET", "/api/summary", {{"cookie", "tolvane_view_8124=" + token}}, 403},
        {"cookie among others", "GET", "/api/summary", {{"cookie", "a=b; " + cookie + "; c=d"}}, 200},
        {"a token one longer", "GET", "/api/summary", {{"cookie", cookie + "0"}}, 403},
        {"rebinding name", "GET", "/api/summary", {{"host", "evil.example:8123"}}, 403},
        {"another port", "GET", "/api/summary", {{"host", "127.0.0.1:8124"}}, 403},
        {"no port", "GET", "/api/summary", {{"host", "127.0.0.1"}}, 403},
        {"other origin", "GET", "/api/summary", {{"origin", "http://evil.example"}}, 403},
        {"same site, other port", "POST", "/api/reload", {{"sec-fetch-site", "same-site"}}, 403},
        {"cross site", "GET", "/api/summary", {{"sec-fetch-site", "cross-site"}}, 403},
        {"null origin", "POST", "/api/reload", {{"origin", "null"}}, 403},
        {"put", "PUT", "/api/summary", {}, 405},
        {"post elsewhere", "POST", "/api/list", {}, 405},
        {"wrong token in the address", "GET", "/?token=00000000000000000000000000000000", {{"cookie", ""}}, 403},
        {"nothing there", "GET", "/etc/passwd", {}, 404},
        {"dot segments", "GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 404},
    };
    for (const AccessRow& row : rows) {
        ViewResponse response = handler_->handle(request(row.target, row.headers, row.method));
        EXPECT_EQ(response.status, row.status) << row.what;
        // Refusals must carry the policy as well as successes. This one is fatal because the next
        // line follows the pointer.
        ASSERT_TRUE(response.header("Content-Security-Policy")) << row.what;
        EXPECT_NE(response.header("Content-Security-Policy")->find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(*response.header("X-Content-Type-Options"), "nosniff") << row.what;
        // With position 0, rfind looks only at the start of the name, so it gives 0 exactly when
        // the name begins with the prefix. No answer may open itself to other origins.
        for (const auto& field : response.headers)
            EXPECT_NE(field.first.rfind("Access-Control-", 0), 0u) << row.what << ": " << field.first;
    }
    ViewRequest bare = request("/api/summary");
    // Host is the first field that request() puts in, so begin() is the one removed. The extra
    // list can only replace or add fields, which is why this case is made by hand.
    bare.headers.erase(bare.headers.begin());  // no Host at all
    EXPECT_EQ(handler_->handle(bare).status, 403);
}

TEST_F(ViewHandlerTest, TheTokenBecomesACookieAndTheBrowsersTokenServesOnce) {
    // The lasting token works before and after the launch token, and both lead to the same cookie,
    // which holds the lasting one. The redirect to "/" leaves an address without a secret in it.
    for (const std::string& given : {token, launch, token}) {
        ViewResponse response = handler_->handle(request("/?token=" + given, {{"cookie", ""}}));
        ASSERT_EQ(response.status, 303) << given;
        EXPECT_EQ(*response.header("Location"), "/");
        EXPECT_EQ(*response.header("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
    }
    // The launch token was used up in the loop above, so the same address is now refused.
    EXPECT_EQ(handler_->handle(request("/?token=" + launch, {{"cookie", ""}})).status, 403);
}

TEST_F(ViewHandlerTest, ListsFoldersThenEntriesInTableOrderAndPages) {
    const std::string top = get("/api/list?g=1");
    // Nine rows at the top: the five folders text, .., big, img and dir, and the four entries 0,
    // 2, 3 and 11, whose names have no folder.
    EXPECT_NE(top.find("\"total\": 9"), std::string::npos) << top;
    const std::string order[] = {"\"text\"", "\"..\"", "\"big\"", "\"img\"", "\"dir\"", "\"readme.txt\"",
                                 "\"damaged.txt\"", "\"outside.bin\""};
    std::size_t at = 0;
    for (const std::string& name : order) {
        // Each search starts where the last name was found, so a name that comes too early is not
        // found and the order is proved, not just the presence.
        const std::size_t found = top.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " after " << at << " in " << top;
        at = found;
    }
    EXPECT_NE(top.find("\"status\": \"payload_outside\", \"action\": \"skips\", \"mark\": \"skipped: data outside "
                       "the archive\""),
              std::string::npos)
        << top;
    // Folders and entries are paged as one sequence. The five folders fill rows 0 to 4, so rows 5
    // and 6 are readme.txt and damaged.txt, and outside.bin in row 7 must be missing.
    const std::string page = get("/api/list?g=1&offset=5&limit=2");
    EXPECT_NE(page.find("\"offset\": 5, "), std::string::npos);
    EXPECT_NE(page.find("readme.txt"), std::string::npos);
    EXPECT_NE(page.find("damaged.txt"), std::string::npos);
    EXPECT_EQ(page.find("outside.bin"), std::string::npos);
    // Folder ids follow first appearance in the table, with 0 for the top: text 1, .. 2, big 3,
    // img 4, dir 5, and sub 6 inside dir. The name written with backslashes lands in the same dir
    // as dir/b.txt.
    const std::string dir = get("/api/list?g=1&folder=5");
    EXPECT_NE(dir.find("\"path\": [{\"id\": 0, \"name\": \"\"}, {\"id\": 5, \"name\": \"dir\"}], \"rows\": "
                       "[{\"folder\": 6, \"name\": \"sub\", \"entries\": 1, \"size\": 4}, {\"index\": 13, \"name\": \"b.txt\""),
              std::string::npos)
        << dir;
    EXPECT_NE(get("/api/list?g=1&q=*.bmp").find("\"total\": 5"), std::string::npos);
    // 24.bmp has 54 + 16 = 70 bytes and 16.bmp has 54 + 4 = 58, so falling size puts 24 first,
    // while sorting by name puts 16 first. The two orders differ, so a sort that is ignored shows
    // in one of them.
    const std::string by_size = get("/api/list?g=1&q=img&sort=size&desc=1");
    EXPECT_LT(by_size.find("img/24.bmp"), by_size.find("img/16.bmp")) << by_size;
    const std::string by_name = get("/api/list?g=1&q=img&sort=name");
    EXPECT_LT(by_name.find("img/16.bmp"), by_name.find("img/24.bmp")) << by_name;
}

TEST_F(ViewHandlerTest, BadParametersAreRefusedWithAReason) {
    // A malformed number gets 400, and a well-formed one that names nothing gets 404: index 14 is
    // one past the last entry, while the 20-digit index does not fit in 64 bits. A generation
    // other than the current 1, or an empty one, gets 409.
    const std::pair<const char*, int> rows[] = {
        {"/api/list?g=1&folder=999", 404},      {"/api/list?g=1&offset=-1", 400},
        {"/api/list?g=1&limit=x", 400},          {"/api/list?g=1&q=%FF", 400},
        {"/api/list?g=1&sort=date", 400},        {"/api/list?g=1&q=%zz", 400},
        {"/api/list?g=2", 409},                  {"/api/list?g=", 409},
        {"/api/entry?g=1", 400},                 {"/api/entry?g=1&i=14", 404},
        {"/api/entry?g=1&i=-1", 400},            {"/api/entry?g=1&i=99999999999999999999", 400},
        {"/api/entry?g=1&i=1e3", 400},           {"/api/head?g=1&i=0&size=big", 400},
        {"/api/download?g=1&i=3", 404},          {"/api/picture?g=1&i=0", 422},
        {"/api/nothing?g=1&i=0", 404},
    };
    for (const auto& [target, status] : rows) get(target, status);
}

TEST_F(ViewHandlerTest, EntryFactsCarryListsVerdictsAndTheReadersImageFacts) {
    const std::string up = get("/api/entry?g=1&i=4");
    EXPECT_NE(up.find("\"action\": \"skips\", \"mark\": \"skipped: outside the current directory\""), std::string::npos)
        << up;
    EXPECT_NE(up.find("tolvane skips it"), std::string::npos) << up;
    const std::string image = get("/api/entry?g=1&i=7");
    // The stored height of -1 means one row kept from the top down, so it is reported as height 1
    // with top_down true.
    EXPECT_NE(image.find("\"image\": {\"width\": 2, \"height\": 1, \"bits_per_pixel\": 8, \"palette_count\": 2, "
                         "\"top_down\": true, \"error\": \"\"}"),
              std::string::npos)
        << image;
    EXPECT_NE(get("/api/entry?g=1&i=10").find("unsupported color depth (4-bit)"), std::string::npos);
}

TEST_F(ViewHandlerTest, PicturesAreTheReadersPixelsTopRowFirst) {
    // The answer is width and height as little-endian 32-bit numbers, then four bytes a pixel in
    // the order red, green, blue, alpha.
    auto rgba = [](std::uint32_t w, std::uint32_t h, const std::string& pixels) { return le32(w) + le32(h) + pixels; };
    // 24 bits, bottom-up: the second stored row is the top one.
    EXPECT_EQ(get("/api/picture?g=1&i=6"),
              rgba(2, 2, "\x09\x08\x07\xff\x0c\x0b\x0a\xff\x03\x02\x01\xff\x06\x05\x04\xff"));
    // The pixel bytes 01 00 pick palette entry 1 and then entry 0, and blue and red change places:
    // 40 50 60 becomes 60 50 40. The other two bytes of the stored row are padding.
    EXPECT_EQ(get("/api/picture?g=1&i=7"), rgba(2, 1, std::string("\x60\x50\x40\xff\x30\x20\x10\xff", 8)));
    // Without masks 16 bits are read as 5-5-5: 0x7C00 is full red and 0x001F full blue, and 31 out
    // of 31 must widen to FF.
    EXPECT_EQ(get("/api/picture?g=1&i=8"), rgba(2, 1, std::string("\xff\x00\x00\xff\x00\x00\xff\xff", 8)));
    // Here the masks make red the top five bits, so 0xF800 is full red. The second 16-bit zero
    // only pads the row to four bytes.
    EXPECT_EQ(get("/api/picture?g=1&i=9"), rgba(1, 1, std::string("\xff\x00\x00\xff", 4)));
    EXPECT_EQ(get("/api/picture?g=1&i=10", 422), "unsupported color depth (4-bit)");
}

TEST_F(ViewHandlerTest, DownloadsAreWhatExtractOWrites) {
    // Covers a stored, a compressed, a damaged, a large and a nested entry. For the damaged one,
    // too, the download has to match what the program writes.
    for (int i : {0, 1, 2, 5, 12}) {
        const std::string bytes = get("/api/download?g=1&i=" + std::to_string(i));
        // Indexed by entry number, with empty strings in the places the loop does not visit. Entry
        // 12 is asked for with slashes although the table holds backslashes.
        const std::string name[] = {"readme.txt", "text/hello.txt", "damaged.txt", "", "", "big/script.txt", "",
                                    "", "", "", "", "", "dir/sub/deep.txt"};
        EXPECT_EQ(bytes, extract_stdout(name[i])) << i;
    }
    ViewResponse response = handler_->handle(request("/api/download?g=1&i=5"));
    EXPECT_TRUE(response.source) << "a large entry is streamed";
    // The full length is known before the source has run, and the file name offered is only the
    // last part of big/script.txt.
    EXPECT_EQ(response.length, big_text.size());
    EXPECT_EQ(*response.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(*response.header("Content-Disposition"), "attachment; filename=\"script.txt\"; filename*=UTF-8''script.txt");
}

TEST(ContentDisposition, NamesAreQuotedSafelyAndGivenExactly) {
    // The plain filename gets an underscore for each character that could end the quotes, split
    // the header or is not ASCII, and the second form carries the exact name as escaped UTF-8. A
    // lone surrogate has no UTF-8 form and becomes U+FFFD, EF BF BD. An empty name still offers
    // "entry".
    const std::pair<std::u16string, std::string> rows[] = {
        {u"plain.txt", "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt"},
        {u"a\"b;c\r\nd\u00e9.txt", "attachment; filename=\"a_b_c__d_.txt\"; filename*=UTF-8''a%22b%3Bc%0D%0Ad%C3%A9.txt"},
        {u"\u30c7\u30fc\u30bf.bin", "attachment; filename=\"___.bin\"; filename*=UTF-8''%E3%83%87%E3%83%BC%E3%82%BF.bin"},
        {u"x\xd800", "attachment; filename=\"x_\"; filename*=UTF-8''x%EF%BF%BD"},
        {u"", "attachment; filename=\"entry\"; filename*=UTF-8''"},
    };
    for (const auto& [name, header] : rows) EXPECT_EQ(content_disposition(name), header);
}

TEST(Url, UTF8IsDecodedStrictlyAndPercentEscapesWhole) {
    // One case for each length from one to four bytes; the last needs a surrogate pair in UTF-16.
    // Converting back must give the same bytes.
    const std::pair<std::string, const char16_t*> valid[] = {
        {"abc", u"abc"}, {"\xc3\xa9", u"\u00e9"}, {"\xe3\x83\x87", u"\u30c7"}, {"\xf0\x9f\x98\x80", u"\U0001F600"}};
    for (const auto& [utf8, units] : valid) {
        std::u16string out;
        EXPECT_TRUE(utf16_from_utf8(utf8, out)) << utf8;
        EXPECT_EQ(out, units);
        EXPECT_EQ(utf8_from_utf16(out), utf8);
    }
    // In order: two overlong forms of the slash, an encoded surrogate, a value above U+10FFFF, two
    // sequences cut short, a continuation byte alone and a byte that never occurs in UTF-8.
    for (const char* invalid : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xe3\x83",
                                "\x80", "\xff"}) {
        std::u16string out;
        EXPECT_FALSE(utf16_from_utf8(invalid, out)) << testing::PrintToString(std::string(invalid));
    }
    std::string decoded;
    // A plus sign stays a plus here; only query_parameters below turns it into a space.
    EXPECT_TRUE(percent_decode("a%2Fb%e3%83%87+", decoded));
    EXPECT_EQ(decoded, "a/b\xe3\x83\x87+");
    for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(percent_decode(bad, decoded)) << bad;
    std::map<std::string, std::string> values;
    // The first of two equal names wins, and a name without an equals sign is still recorded.
    EXPECT_TRUE(query_parameters("/x?q=a+b&q=second&empty&=v", values));
    EXPECT_EQ(values["q"], "a b");
    EXPECT_EQ(values.count("empty"), 1u);
    EXPECT_EQ(percent_encode("a b/\xc3\xa9~"), "a%20b%2F%C3%A9~");
}

TEST_F(ViewHandlerTest, RangesOfStoredAndStreamedEntries) {
    // The expected status and slice. A count of 0 in a 206 row means up to the end of the entry,
    // because the two entries differ in size.
    struct Row {
        const char* range;
        int status;
        std::uint64_t first, count;
    };
    // A range that is backwards, multiple or in another unit is ignored and the whole entry comes
    // with 200. One that can match no byte gets 416, and an end past the entry is cut to its last
    // byte.
    const Row rows[] = {
        {"bytes=0-4", 206, 0, 5},         {"bytes=5-", 206, 5, 0},      {"bytes=-3", 206, 0, 3},
        {"bytes=3-1", 200, 0, 0},         {"bytes=0-1,3-4", 200, 0, 0}, {"items=0-1", 200, 0, 0},
        {"bytes=999999999-", 416, 0, 0},  {"bytes=-0", 416, 0, 0},      {"bytes=2-99999999999", 206, 2, 0},
    };
    // The same rows run against a short stored entry of 9 bytes and against the streamed one.
    for (int i : {0, 5}) {
        const std::string whole = i == 0 ? std::string("Read me.\n") : big_text;
        for (const Row& row : rows) {
            ViewResponse response = handler_->handle(request("/api/download?g=1&i=" + std::to_string(i), {{"range", row.range}}));
            ASSERT_EQ(response.status, row.status) << row.range;
            if (row.status == 416) {
                EXPECT_EQ(*response.header("Content-Range"), "bytes */" + std::to_string(whole.size()));
                continue;
            }
            // The table cannot give the start of bytes=-3, as it depends on the size: for the
            // 9-byte entry it is 6, and the header must read bytes 6-8/9. An ignored range then
            // resets the slice to the whole entry.
            std::uint64_t first = row.first, count = row.count ? row.count : whole.size() - first;
            if (std::string(row.range) == "bytes=-3") first = whole.size() - 3;
            if (row.status == 200) first = 0, count = whole.size();
            EXPECT_EQ(body(response), whole.substr(first, count)) << row.range << " of " << i;
            if (row.status == 206) {
                EXPECT_EQ(*response.header("Content-Range"), "bytes " + std::to_string(first) + "-" +
                                                                 std::to_string(first + count - 1) + "/" +
                                                                 std::to_string(whole.size()));
            }
        }
    }
}

TEST_F(ViewHandlerTest, AStreamedDownloadStopsWhenTheClientGoes) {
    ViewResponse response = handler_->handle(request("/api/download?g=1&i=5"));
    ASSERT_TRUE(response.source);
    std::size_t taken = 0;
    // The sink refuses at its first call. The source must report that it did not finish, and must
    // not have handed over the entire entry by then.
    EXPECT_FALSE(response.source([&](const char*, std::size_t size) {
        taken += size;
        return false;
    }));
    EXPECT_LT(taken, big_text.size());
}

TEST_F(ViewHandlerTest, HeadIsWhatTolvaneWritesAndSaysHowMuchThereIs) {
    ViewResponse head = handler_->handle(request("/api/head?g=1&i=1&size=10"));
    // Only the ten bytes asked for come back, while the header gives the full size, so the page
    // can tell that there is more.
    EXPECT_EQ(body(head), std::string(10, 'h'));
    EXPECT_EQ(*head.header("X-Entry-Size"), "5000");
    EXPECT_EQ(get("/api/head?g=1&i=2"), extract_stdout("damaged.txt")) << "a stream that does not inflate: as stored";
}

TEST_F(ViewHandlerTest, AReplacedArchiveIsNoticedAndOpenedAgain) {
    EXPECT_EQ(get("/api/status"), "{\"generation\": 1, \"changed\": false}");
    const std::string next = scratch_ / "next.pak";
    testsupport::write_file(next, testsupport::build_pak({stored_entry("only.txt", "1")}));
    // The rename puts a new file under the old path while the handler still has the first archive
    // loaded. Status reports the change, but generation 1 goes on answering until a reload.
    ASSERT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
    EXPECT_EQ(get("/api/status"), "{\"generation\": 1, \"changed\": true}");
    EXPECT_NE(get("/api/download?g=1&i=0"), "1") << "the page's own archive until it reloads";
    EXPECT_EQ(handler_->handle(request("/api/reload", {}, "POST")).status, 200);
    // The reload raises the generation, and requests with g=1 now get 409, so an index taken from
    // the old listing cannot pick an entry of the new table.
    EXPECT_EQ(get("/api/status"), "{\"generation\": 2, \"changed\": false}");
    get("/api/entry?g=1&i=0", 409);
    EXPECT_EQ(get("/api/download?g=2&i=0"), "1");
    // The earlier rename moved next.pak away, so it is written again. A reload that fails must
    // leave generation 2 answering as before.
    testsupport::write_file(next, "not an archive");
    ASSERT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
    ViewResponse refused = handler_->handle(request("/api/reload", {}, "POST"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("damaged archive"), std::string::npos) << refused.body;
    EXPECT_EQ(get("/api/download?g=2&i=0"), "1") << "the archive it had stays";
}

// Many threads asking at once get what one thread asking in turn gets.
TEST_F(ViewHandlerTest, ThreadsAtOnceGetWhatOneGetsInTurn) {
    std::vector<std::string> targets;
    for (int i = 0; i < 14; ++i) {
        targets.push_back("/api/entry?g=1&i=" + std::to_string(i));
        targets.push_back("/api/head?g=1&i=" + std::to_string(i));
    }
    for (const char* list : {"/api/list?g=1&q=*&sort=name", "/api/list?g=1&q=*&sort=size&desc=1", "/api/list?g=1",
                             "/api/list?g=1&folder=3&sort=name", "/api/summary", "/api/picture?g=1&i=6"})
        targets.push_back(list);
    // The status is joined to the body so that refusals are compared as well. The lambda is shared
    // by the threads, and all of them use the one handler.
    auto answer = [&](const std::string& target) {
        ViewResponse response = handler_->handle(request(target));
        return std::to_string(response.status) + ":" + body(response);
    };
    std::vector<std::string> expected;
    // The expected answers are collected before any thread starts, and nothing here reloads, so
    // g=1 holds throughout.
    for (const std::string& target : targets) expected.push_back(answer(target));
    std::vector<std::vector<std::string>> got(6);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it. The outer vector has its final
    // size already and each thread appends only to its own got[t], so the results need no lock.
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread starts five targets further on and wraps round: thread 1 begins at
            // target 5, thread 2 at 10. Different requests thus tend to overlap, and the
            // comparison below uses the same index.
            for (std::size_t k = 0; k < targets.size(); ++k) got[t].push_back(answer(targets[(k + 5 * t) % targets.size()]));
        });
    // The results may be read only after the joins, when no thread is still appending.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < got.size(); ++t)
        for (std::size_t k = 0; k < targets.size(); ++k)
            EXPECT_EQ(got[t][k], expected[(k + 5 * t) % targets.size()]) << targets[(k + 5 * t) % targets.size()];
}

}  // namespace
