#include <string>
#include <vector>

#include "main/app.hpp"

int main(int argc, char** argv) { return quillet::main::run_process(std::vector<std::string>(argv, argv + argc)); }
