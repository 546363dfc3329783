/*
 * Passes the command line to start-up, whose result becomes the exit status.
 */
#include "startup/lib.hpp"

int main(int argc, char** argv) { return app_lib::startup::run(argc, argv); }
