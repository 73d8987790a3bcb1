/*
 * Hands the process arguments to runMain and returns its exit status.
 */
#include "app/commands.h"

int main(int argc, char** argv) { return skylay::runMain(argc, argv); }
