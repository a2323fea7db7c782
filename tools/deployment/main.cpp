// vlt-make-deployment: writes a signed site masthead made from the test PKI.
//
//   vlt-make-deployment --pki DIR --out FILE [--site actionsite|repositorysite]
//       [--digest sha256|sha384|sha1] [--header NAME=VALUE]... [--omit NAME]...
//       [--signer NAME [--chain NAME]...] [--no-operator-list]
#include <exception>
#include <iostream>
#include <string>

#include "deployment/DeploymentMaker.h"

namespace {

// Returns 2 for a wrong command line, to tell it from a masthead that could not be made, which
// ends with 1.
int Usage() {
  std::cerr << "usage: vlt-make-deployment --pki DIR --out FILE [--site S] [--digest D] [--header N=V]...\n"
               "                           [--omit N]... [--signer NAME [--chain NAME]...] [--no-operator-list]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  deployment::MastheadOptions options;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Handled before a value is fetched, as this option has none; further down it would be refused
    // as the last argument.
    if (arg == "--no-operator-list") {
      options.withoutOperatorList = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    // The next argument is taken as it stands, even if it looks like an option: "--out --site"
    // names the file "--site".
    const std::string value = argv[++i];
    if (arg == "--pki") {
      options.pkiDirectory = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--site") {
      options.site = value;
    } else if (arg == "--digest") {
      options.digest = value;
    } else if (arg == "--header") {
      // Split at the first '=', so "a=b=c" gives the header "a" with the value "b=c".
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos) return Usage();
      options.extraHeaders.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (arg == "--omit") {
      options.omitHeaders.push_back(value);
    } else if (arg == "--signer") {
      options.signerName = value;
    } else if (arg == "--chain") {
      options.chainNames.push_back(value);
    } else {
      return Usage();
    }
  }
  // Only these two are required; everything else falls back on the defaults in MastheadOptions.
  if (options.pkiDirectory.empty() || out.empty()) return Usage();
  try {
    deployment::WriteMasthead(options, out);
  } catch (const std::exception& e) {
    std::cerr << "vlt-make-deployment: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
