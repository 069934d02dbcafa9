// Nestshift: converts the older web mail product's address books and folders.
#include <iostream>

#include "utilities/nestshift.h"

int main(int argc, char** argv) {
    return qn::util::NestshiftMain(std::vector<std::string>(argv + 1, argv + argc), std::cout);
}
