// view_texts.h - the program's words for the verdicts and failures the view shows.
#pragma once

#include "view_handler.h"

// The words of list and test (texts.cpp), so the page says what they say.
ViewTexts program_view_texts();
