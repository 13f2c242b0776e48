// A throwaway certificate for the emulator's https listener.
#pragma once

#include <filesystem>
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

// Where WriteCertificateFiles put a certificate and its key.
struct CertificateFiles {
  std::string folder;
  std::string certificate;  // folder/certificate.pem
  std::string privateKey;   // folder/key.pem
};

// Writes `pem` into a new folder "aerotile-emulator-<16 random hex digits>" in `parent` (the
// system's temporary folder, shared with every user). The folder is made exclusively, only its
// owner may enter it, and both files are created exclusively in it (never through a file or
// link that is there already), the key readable by its owner alone from the start. Throws
// std::runtime_error naming what could not be written and why; nothing is left behind then.
CertificateFiles WriteCertificateFiles(const PemCertificate& pem,
                                       const std::filesystem::path& parent);

// Removes the files and their folder; quietly when they are gone already.
void RemoveCertificateFiles(const CertificateFiles& files) noexcept;

}  // namespace aerotile::emulator
