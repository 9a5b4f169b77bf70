// view_texts.cpp - the view's words, taken from the program's texts.
#include "view_texts.h"

#include "texts.h"

// Fills ViewTexts with lambdas that pass each report on to the program's text functions. They
// capture nothing, so the result depends on no other object's lifetime.
ViewTexts program_view_texts() {
    ViewTexts texts;
    texts.mark = [](const EntryReport& e) { return list_mark(e); };
    texts.problem = [](const EntryReport& e) {
        // A state that is no failure has no problem to report and gives an empty string.
        const StateText& row = state_text(e.state);
        return row.failure ? fill(row.problem, entry_values(e)) : std::string();
    };
    texts.word = [](EntryState state) { return state_text(state).word; };
    texts.image_problem = [](const ImageReport& image) { return image_problem(image); };
    texts.archive_failure = [](const std::string& archive, const InspectResult& result) {
        return archive_failure_text(archive, result);
    };
    return texts;
}
