// main.cpp - the tolvane program.
#include "driver.h"
#include "platform.h"

int main(int argc, char** argv) {
    platform::init_process(platform::NameEncoding::ansi);
    // An output that is a pipe whose reader goes away is a failed write: the entries after it
    // are undone as after any fatal error.
    platform::ignore_broken_pipes();
    platform::Arguments arguments(argc, argv);
    return tolvane_main(arguments.count(), arguments.values());
}
