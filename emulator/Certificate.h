// A throwaway certificate for the emulator's https listener.
#pragma once

#include <string>
#include <vector>

namespace aerotile::emulator {

struct PemCertificate {
  std::string certificate;  // PEM
  std::string privateKey;   // PEM, unencrypted
};

// A self-signed certificate with an EC P-256 key, valid from a day ago for 30 days, for the
// given DNS names and IP addresses. It is marked as a CA, so that a client can trust it by
// naming it as its CA bundle. Throws std::runtime_error when OpenSSL fails.
PemCertificate MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                         const std::vector<std::string>& ipAddresses);

}  // namespace aerotile::emulator
