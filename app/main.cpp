#include "startup/lib.hpp"

int main(int argc, char** argv) { return app_lib::shell::run(argc, argv); }
