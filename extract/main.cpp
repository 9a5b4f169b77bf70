// main.cpp - the tolvane program.
#include "driver.h"
#include "platform.h"

int main(int argc, char** argv) {
    platform::init_process(platform::NameEncoding::ansi);
    platform::Arguments arguments(argc, argv);
    return tolvane_main(arguments.count(), arguments.values());
}
