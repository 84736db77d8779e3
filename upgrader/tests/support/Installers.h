#pragma once

#include <string>

// The Windows installers built for the tests (see fixtures/make_installers.sh) and the CA that signed
// the trusted ones.
namespace installers {

inline std::string Path(const std::string& name) { return std::string(UPGRADER_INSTALLERS) + "/" + name; }
inline std::string TrustedCa() { return Path("ca.pem"); }

}  // namespace installers
