// A service program with the plain service object, for the program tests.
#include "service/SvcObj.h"

int main(int argc, char** argv) {
  tw::BlockServiceSignals();
  new tw::TService("Tarnwick", "Tarnwick");
  return tw::ServiceProgramMain(argc, argv);
}
