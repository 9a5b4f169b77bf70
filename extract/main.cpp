// main.cpp - the tolvane program.
#include "driver.h"
#include "platform.h"

int main(int argc, char** argv) {
    platform::init_process();
    return tolvane_main(argc, argv);
}
