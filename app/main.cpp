/*
 * Passes the arguments on and exits with the status returned.
 */
#include "app/entry-point.h"

int main(int argc, char** argv) { return lv::runEntryPoint(argc, argv); }
