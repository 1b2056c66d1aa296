/*
 * Process entry point; the exit status is whatever run_relay returns.
 */
#include "cli.hpp"

int main(int argc, char** argv) { return quillet::relay::run_relay(argc, argv); }
