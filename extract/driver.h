// driver.h - the extraction program: its command line, its walk over the entry table and
// its messages.
#pragma once

// Runs the extractor as the program does, writing under the current working directory and
// reporting on standard error. Returns the exit status: 0 when every entry was handled,
// 1 when some entries could not be extracted, -1 for a usage error or a fatal error.
int tolvane_main(int argc, char** argv);
