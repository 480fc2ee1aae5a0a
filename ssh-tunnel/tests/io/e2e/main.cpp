/*
 * Hands the command line to run_tunnel_tests and exits with its result.
 */
#include "../askpass_main.h"

int main(int argc, char** argv) { return run_tunnel_tests(argc, argv); }
