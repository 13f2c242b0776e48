/*
 * Makes a self-signed server certificate with OpenSSL and puts it, with its key, into files a TLS
 * server can load. MakeSelfSignedCertificate builds both as PEM text in memory,
 * WriteCertificateFiles stores them in a fresh private folder, and RemoveCertificateFiles takes
 * them away again, also when writing stops half way. OpenSSL objects are held in smart pointers,
 * so a failure reported by exception releases what was built so far. File helpers report through
 * errno instead, which their callers must read before any other call changes it.
 */
#include "emulator/Certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace aerotile::emulator {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the smart pointers below stay
// the size of a plain pointer.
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

// Builds the extension from OpenSSL's textual configuration syntax, such as "critical,CA:TRUE".
// The certificate is given as both issuer and subject because it signs itself.
void AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it after
  // those already present.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) Fail("an extension");
}

// Copies the text out, because the pointer refers to the BIO's own buffer and dies with it. Empty
// output counts as a failure.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) Fail("PEM output");
  return std::string(data, static_cast<std::size_t>(length));
}

[[noreturn]] void FailToWrite(const std::string& path, int error) {
  throw std::runtime_error("aerotile::emulator: cannot write " + path + ": " +
                           std::generic_category().message(error));
}

std::string RandomHex() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) Fail("random name");
  // Two digits a byte and the final null: 8 bytes need 17 characters. Each snprintf ends with a
  // null that the next one overwrites.
  char text[2 * sizeof(bytes) + 1];
  for (std::size_t i = 0; i < sizeof(bytes); ++i) {
    std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  }
  return text;
}

// A folder only its owner may enter; false (errno set) when anything has that name.
bool MakePrivateFolder(const std::filesystem::path& path) {
#ifdef _WIN32
  // The wide call takes the path's native form on Windows.
  return _wmkdir(path.c_str()) == 0;
#else
  return ::mkdir(path.c_str(), 0700) == 0;
#endif
}

// Creates `path` exclusively (O_EXCL: never through anything already there, a link included)
// and writes `text`; errno is set when it returns false.
bool WriteNewFile(const std::filesystem::path& path, const std::string& text, bool secret) {
#ifdef _WIN32
  const int file = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
#else
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          secret ? 0600 : 0644);
#endif
  if (file < 0) return false;
  const char* data = text.data();
  std::size_t left = text.size();
  bool written = true;
  // A write may take less than it was given, so the loop goes on from where the last one ended.
  while (left > 0) {
#ifdef _WIN32
    const int done = _write(file, data, static_cast<unsigned int>(left));
#else
    const ssize_t done = ::write(file, data, left);
    // A signal interrupted the call before anything was written; the same bytes are tried again.
    if (done < 0 && errno == EINTR) continue;
#endif
    if (done <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      if (done == 0) errno = EIO;
      written = false;
      break;
    }
    data += done;
    left -= static_cast<std::size_t>(done);
  }
  // Kept because a successful close after a failed write could still change errno.
  const int saved = errno;
#ifdef _WIN32
  const bool closed = _close(file) == 0;
#else
  const bool closed = ::close(file) == 0;
#endif
  // Data may be refused as late as the close. In that case errno is the one close has just set, so
  // it is not overwritten with the saved value.
  if (written && !closed) return false;
  errno = saved;
  return written;
}

}  // namespace

CertificateFiles WriteCertificateFiles(const PemCertificate& pem,
                                       const std::filesystem::path& parent) {
  CertificateFiles files;
  std::filesystem::path folder;
  // A name already taken is tried again with new random digits, up to 17 attempts in all (0 to
  // 16); any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    folder = parent / ("aerotile-emulator-" + RandomHex());
    if (MakePrivateFolder(folder)) break;
    if (errno != EEXIST || attempt == 16) FailToWrite(folder.string(), errno);
  }
  files.folder = folder.string();
  files.certificate = (folder / "certificate.pem").string();
  files.privateKey = (folder / "key.pem").string();
  if (!WriteNewFile(files.privateKey, pem.privateKey, true)) {
    // Saved first, since removing the folder can change errno.
    const int error = errno;
    RemoveCertificateFiles(files);
    FailToWrite(files.privateKey, error);
  }
  if (!WriteNewFile(files.certificate, pem.certificate, false)) {
    const int error = errno;
    RemoveCertificateFiles(files);
    FailToWrite(files.certificate, error);
  }
  return files;
}

// The files go before the folder, because remove deletes a directory only when it is empty. Empty
// paths are skipped, so a default CertificateFiles is a no-op.
void RemoveCertificateFiles(const CertificateFiles& files) noexcept {
  std::error_code ignored;
  for (const std::string* path : {&files.privateKey, &files.certificate, &files.folder}) {
    if (!path->empty()) std::filesystem::remove(*path, ignored);
  }
}

PemCertificate MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                         const std::vector<std::string>& ipAddresses) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  Certificate certificate(X509_new());
  // X.509 versions count from zero: 2 means version 3, which extensions require.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) Fail("X509_new");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) Fail("random serial");
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
  // The serial number is written in place through the certificate's internal pointer; the BIGNUM
  // is only an intermediate and is freed whether or not that worked.
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) Fail("serial number");

  constexpr long kDay = 24L * 60 * 60;
  // Starting a day back tolerates a client whose clock runs a little behind.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30 * kDay) == nullptr) {
    Fail("validity");
  }
  // Must come before the subject key identifier below, whose "hash" value is computed from this
  // public key.
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) Fail("public key");
  // This pointer belongs to the certificate, so adding an entry changes the subject directly. The
  // issuer then becomes a copy of it, as a self-signed certificate needs.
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
  // Signed last, because the signature covers the names, dates, key and extensions set above.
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
