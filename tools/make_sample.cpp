// make_sample.cpp - writes the bundled sample archive: make_sample examples/sample.pak
#include <cstdio>

#include "sample.h"
#include "scratch.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.pak\n", argc > 0 ? argv[0] : "make_sample");
        return 2;
    }
    testsupport::write_file(argv[1], testsupport::sample_archive());
    return 0;
}
