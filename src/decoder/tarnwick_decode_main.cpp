// tarnwick-decode: prints the fields of a stored message and can extract its
// attachments.
#include <iostream>
#include <string>
#include <vector>

#include "decoder/DecodeCommand.h"

int main(int argc, char** argv) {
  // The report can be as long as the message: let the streams buffer it.
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::RunDecodeCommand(args, std::cin, std::cout, std::cerr);
}
