// windows_names.cpp - which names Windows keeps as named, on any system: the Windows build
// judges its own paths by this rule, and elsewhere tolvane-pack foretells a Windows extraction.
#include "platform.h"

namespace platform {

namespace {

bool is_dot_or_space(char16_t c) { return c == u'.' || c == u' '; }

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool equals_ignoring_case(std::u16string_view text, std::u16string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_upper(text[i]) != upper[i]) return false;
    return true;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or LPT followed by a digit 0-9 or a
// superscript one, two or three: Windows opens the device whatever extension follows.
bool is_device_name(std::u16string_view base) {
    for (std::u16string_view name : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (equals_ignoring_case(base, name)) return true;
    if (base.size() != 4) return false;
    if (!equals_ignoring_case(base.substr(0, 3), u"COM") && !equals_ignoring_case(base.substr(0, 3), u"LPT"))
        return false;
    const char16_t digit = base[3];
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

}  // namespace

ComponentProblem windows_component_problem(std::u16string_view name) {
    if (name.empty() || name == u".") return ComponentProblem::none;

    // A colon names an alternate data stream of the file before it; the others Windows
    // refuses in any name.
    for (char16_t c : name)
        if (c < 32 || std::u16string_view(u":*?<>|\"").find(c) != std::u16string_view::npos)
            return ComponentProblem::bad_character;

    std::u16string_view base = name.substr(0, name.find(u'.'));
    while (!base.empty() && is_dot_or_space(base.back())) base.remove_suffix(1);
    if (is_device_name(base)) return ComponentProblem::reserved_name;

    // Windows drops trailing dots and spaces, so ".. " and "..." may reach the parent, and
    // "sub " becomes a directory "sub" that the unstripped path then misses.
    return is_dot_or_space(name.back()) ? ComponentProblem::trailing_dot_or_space : ComponentProblem::none;
}

}  // namespace platform
