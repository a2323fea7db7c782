// vlt-test-pki: writes a test deployment's certificate tree into a directory.
//
//   vlt-test-pki --out DIR [--profile full|builtin] [--key-bits N]
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "pki/TestPKI.h"

namespace {

int Usage() {
  std::cerr << "usage: vlt-test-pki --out DIR [--profile full|builtin] [--key-bits N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testpki::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--out") {
      options.outputDirectory = value;
    } else if (arg == "--profile") {
      options.profile = value;
    } else if (arg == "--key-bits") {
      options.keyBits = std::atoi(value.c_str());
    } else {
      return Usage();
    }
  }
  if (options.outputDirectory.empty()) return Usage();
  try {
    testpki::MakeDeployment(options);
  } catch (const std::exception& e) {
    std::cerr << "vlt-test-pki: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
