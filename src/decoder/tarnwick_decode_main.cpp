// tarnwick-decode: prints the fields of a stored message and can extract its
// attachments.
#include <iostream>
#include <string>
#include <vector>

#include "decoder/DecodeCommand.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::RunDecodeCommand(args, std::cin, std::cout, std::cerr);
}
