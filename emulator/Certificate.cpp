#include "emulator/Certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace aerotile::emulator {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("aerotile::emulator: cannot make a certificate: ") + what);
}

void AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) Fail("an extension");
}

std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) Fail("PEM output");
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

PemCertificate MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                         const std::vector<std::string>& ipAddresses) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) Fail("X509_new");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) Fail("random serial");
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) Fail("serial number");

  constexpr long kDay = 24L * 60 * 60;
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30 * kDay) == nullptr) {
    Fail("validity");
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) Fail("public key");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* commonName = reinterpret_cast<const unsigned char*>("aerotile emulator");
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1) {
    Fail("subject");
  }

  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about "literal" + a temporary
  // string in optimised builds.
  std::string alternatives;
  const auto addAlternative = [&alternatives](const char* kind, const std::string& value) {
    if (!alternatives.empty()) alternatives += ',';
    alternatives.append(kind).append(value);
  };
  for (const std::string& dns : dnsNames) addAlternative("DNS:", dns);
  for (const std::string& ip : ipAddresses) addAlternative("IP:", ip);
  AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(certificate.get(), NID_subject_key_identifier, "hash");
  if (!alternatives.empty()) AddExtension(certificate.get(), NID_subject_alt_name, alternatives);
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) Fail("signature");

  Bio certificateText(BIO_new(BIO_s_mem()));
  Bio keyText(BIO_new(BIO_s_mem()));
  if (!certificateText || !keyText ||
      PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    Fail("PEM output");
  }
  return {Drain(certificateText.get()), Drain(keyText.get())};
}

}  // namespace aerotile::emulator
