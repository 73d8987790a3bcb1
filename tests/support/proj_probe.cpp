// Runs the front end's PROJ data discovery for the copy of this program that is started,
// then prints what it left in the environment.
#include <cstdio>
#include <cstdlib>

#include "app/proj_setup.h"

int main(int, char** argv) {
  skylay::setupProjData(argv[0]);
  const char* data = std::getenv("PROJ_DATA");
  const char* lib = std::getenv("PROJ_LIB");
  if (data)
    std::printf("PROJ_DATA=%s\n", data);
  else
    std::printf("PROJ_DATA unset PROJ_LIB%s%s\n", lib ? "=" : " unset", lib ? lib : "");
  return 0;
}
