// The emulator's https listener: its certificate (made or given), https templates for
// "uriScheme=https", and tiles fetched through libcurl with that certificate as the CA bundle.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "emulator/Certificate.h"
#include "emulator/CurlGet.h"
#include "emulator/Emulator.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using aerotile::emulator::Emulator;
using aerotile::emulator::Options;
using aerotile::test::CurlGet;
using aerotile::test::Replace;
using nlohmann::json;

// Starts emulators with TLS on, then fetches tiles through libcurl with the emulator's certificate
// as the trust anchor. ImageUrl asks the plain http port for metadata and gives back the tile URL
// template, which the first test fills in and fetches over https. CertificatePath and TlsPort are
// read after Start, which sets up the listener and the certificate they describe. The later tests
// change where the certificate comes from: files handed in through Options, then files made under
// a TMPDIR that the test controls.
std::string ImageUrl(const Emulator& emulator, const std::string& target) {
  auto res = httplib::Client("127.0.0.1", emulator.Port()).Get(target.c_str());
  // A failed request leaves nothing to dereference, so a marker string goes back and the caller's
  // comparison fails with readable text.
  if (!res) return "(no answer)";
  return json::parse(res->body)["resourceSets"][0]["resources"][0]["imageUrl"];
}

TEST(EmulatorTls, TilesOverHttpsWithTheCertificateItMakes) {
  Options options;
  options.tls = true;
  Emulator emulator(options);
  emulator.Start();
  const std::string certificate = emulator.CertificatePath();
  // An ASSERT, because the fetches below use this path as their CA bundle and mean nothing without
  // it.
  ASSERT_FALSE(certificate.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(certificate));
  ASSERT_GT(emulator.TlsPort(), 0);
  EXPECT_NE(emulator.TlsPort(), emulator.Port());
  const std::string tls = std::to_string(emulator.TlsPort());

  // Metadata asked over http with uriScheme=https names https tiles on the TLS port.
  const std::string https =
      ImageUrl(emulator, "/REST/v1/Imagery/Metadata/AerialWithLabels?key=k&uriScheme=https");
  // The placeholders must arrive unfilled while the port is already the TLS one. AerialWithLabels
  // gives tile names starting with h, plain Aerial further down gives a.
  EXPECT_EQ(https, "https://ecn.{subdomain}.tiles.localhost:" + tls +
                       "/tiles/h{quadkey}.jpeg?g=14226&mkt={culture}&n=z");
  // Both the parameter name and its value change case here, and must still select https. rfind
  // with position 0 can match just at the start, so a result of 0 means "begins with". Metadata
  // for a point names a concrete host, hence "ecn.t" rather than a placeholder.
  EXPECT_EQ(
      ImageUrl(emulator, "/REST/v1/Imagery/Metadata/Aerial/48.85,2.35?zl=12&urischeme=HTTPS&key=k")
          .rfind("https://ecn.t", 0),
      0u);
  // Without it the templates stay http.
  EXPECT_EQ(ImageUrl(emulator, "/REST/v1/Imagery/Metadata/Aerial?key=k"),
            "http://ecn.{subdomain}.tiles.localhost:" + std::to_string(emulator.Port()) +
                "/tiles/a{quadkey}.jpeg?g=14226");

  const std::string url = Replace(
      Replace(Replace(https, "{subdomain}", "t1"), "{culture}", "en-US"), "{quadkey}", "12");
  // Drops the metadata requests made above, so the log read after the fetch holds one entry, the
  // tile.
  emulator.ClearRequests();
  const auto tile = CurlGet(url, {}, certificate);
  ASSERT_EQ(tile.code, CURLE_OK) << curl_easy_strerror(tile.code);
  EXPECT_EQ(tile.status, 200);
  EXPECT_EQ(tile.body, emulator.TileBytes(1, "12"));
  const auto log = emulator.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].tls);
  EXPECT_EQ(log[0].subdomain, "t1");

  // A client that does not trust the certificate gets no tile.
  const auto untrusted = CurlGet(url);
  // Which code libcurl reports depends on its TLS backend and on whether a default CA bundle can
  // be read. Each of the three means the connection failed before a tile could be sent.
  EXPECT_TRUE(untrusted.code == CURLE_PEER_FAILED_VERIFICATION ||
              untrusted.code == CURLE_SSL_CACERT_BADFILE ||
              untrusted.code == CURLE_SSL_CONNECT_ERROR)
      << curl_easy_strerror(untrusted.code);
  // REST is served over https too, under the name the certificate carries.
  EXPECT_EQ(emulator.TlsRoot(), "https://localhost:" + tls + "/REST/");
  // TlsRoot ends in a slash, so the path is appended without one.
  const auto rest = CurlGet(emulator.TlsRoot() + "v1/Locations?q=rome&key=k", {}, certificate);
  EXPECT_EQ(rest.code, CURLE_OK) << curl_easy_strerror(rest.code);
  EXPECT_EQ(rest.status, 200);

  // Stop is called by hand so that the removal can be checked here; the path was copied into a
  // string earlier and stays usable.
  emulator.Stop();
  EXPECT_FALSE(std::filesystem::exists(certificate)) << "the made certificate is removed at Stop";
}

TEST(EmulatorTls, ACertificateItIsGivenIsUsedAndKept) {
  // The names include ecn.t0 but leave out ecn.t1, which the failing fetch below relies on.
  const auto pem = aerotile::emulator::MakeSelfSignedCertificate(
      {"localhost", "ecn.t0.tiles.localhost"}, {"127.0.0.1"});
  ASSERT_NE(pem.certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  const auto folder =
      std::filesystem::temp_directory_path() / ("aerotile-tls-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string certificate = (folder / "cert.pem").string();
  const std::string key = (folder / "key.pem").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the emulator reads it.
  std::ofstream(certificate) << pem.certificate;
  std::ofstream(key) << pem.privateKey;
  {
    // The inner scope destroys the emulator before the check that the certificate file still
    // exists.
    Options options;
    options.tls = true;
    options.certificateFile = certificate;
    options.privateKeyFile = key;
    Emulator emulator(options);
    emulator.Start();
    EXPECT_EQ(emulator.CertificatePath(), certificate);
    const auto tile =
        CurlGet("https://ecn.t0.tiles.localhost:" + std::to_string(emulator.TlsPort()) +
                    "/tiles/a0.jpeg?g=14226",
                {}, certificate);
    EXPECT_EQ(tile.code, CURLE_OK) << curl_easy_strerror(tile.code);
    EXPECT_EQ(tile.status, 200);
    // A name the given certificate does not carry fails verification.
    const auto other = CurlGet(
        "https://ecn.t1.tiles.localhost:" + std::to_string(emulator.TlsPort()) + "/tiles/a0.jpeg",
        {}, certificate);
    // Port, CA bundle and tile match the fetch that worked; the host name is what makes this one
    // fail.
    EXPECT_NE(other.code, CURLE_OK);
  }
  EXPECT_TRUE(std::filesystem::exists(certificate)) << "a given certificate is the owner's";

  // A certificate without its key, a key that is not one, or a missing file: Start fails.
  struct Case {
    std::string certificate, key;
  };
  // The second case passes a readable PEM file of the wrong kind as the key; the third has a good
  // key but no certificate file.
  for (const Case& c : {Case{certificate, ""}, Case{certificate, certificate},
                        Case{(folder / "missing.pem").string(), key}}) {
    SCOPED_TRACE(c.certificate + " " + c.key);
    Options options;
    options.tls = true;
    options.certificateFile = c.certificate;
    options.privateKeyFile = c.key;
    Emulator emulator(options);
    // The emulator is built outside the EXPECT_THROW, so the error has to come from Start and not
    // from the constructor.
    EXPECT_THROW(emulator.Start(), std::runtime_error);
    EXPECT_EQ(emulator.Port(), 0) << "nothing listens after a failed Start";
  }
  std::filesystem::remove_all(folder);
}

#ifndef _WIN32
// The made key goes into a folder of its own with a name nobody can guess, never through a
// link that someone sharing the temporary folder planted at the names it once had.
TEST(EmulatorTls, TheMadeKeyIsWrittenPrivatelyAndNeverThroughALink) {
  namespace fs = std::filesystem;
  const fs::path scratch =
      fs::temp_directory_path() / ("aerotile-tls-links-" + std::to_string(::getpid()));
  // A leftover folder from an earlier run with the same process id would make create_symlink throw
  // on names that exist.
  fs::remove_all(scratch);
  fs::create_directories(scratch / "victim");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  // Puts TMPDIR back on leaving the test, even through an exception. It is declared before the
  // emulators and so destroyed after them. The flag tells an unset variable from an empty one.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{previous != nullptr, saved};

  // Links at every name the old scheme (process id and a counter) would have chosen.
  const fs::path victim = scratch / "victim" / "file";
  std::ofstream(victim) << "precious";
  // 100 numbers times two kinds makes the 200 links counted at the end.
  for (int n = 0; n < 100; ++n) {
    for (const char* kind : {"key", "certificate"}) {
      const std::string name = "aerotile-emulator-" + std::to_string(::getpid()) + "-" +
                               std::to_string(n) + "-" + kind + ".pem";
      fs::create_symlink(victim, scratch / name);
    }
  }
  // Counts symbolic links directly in scratch; the victim folder and the emulators' own folders
  // add nothing.
  const auto planted = [&scratch] {
    std::size_t links = 0;
    for (const auto& entry : fs::directory_iterator(scratch)) links += entry.is_symlink();
    return links;
  };
  // lstat does not follow links, so a link in place of a folder or file would fail the type checks
  // below.
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  };

  Options options;
  options.tls = true;
  // Two emulators run at once in one process, so a folder name built from the process id alone
  // would collide.
  Emulator first(options);
  Emulator second(options);
  first.Start();
  second.Start();
  std::set<fs::path> folders;
  for (const Emulator* emulator : {&first, &second}) {
    const fs::path certificate = emulator->CertificatePath();
    const fs::path folder = certificate.parent_path();
    folders.insert(folder);
    EXPECT_EQ(folder.parent_path(), scratch);
    const std::string name = folder.filename().string();
    EXPECT_EQ(name.rfind("aerotile-emulator-", 0), 0u) << name;
    // The prefix has 18 characters, so the whole name has 34.
    EXPECT_EQ(name.size(), std::string("aerotile-emulator-").size() + 16) << name;
    EXPECT_TRUE(S_ISDIR(mode(folder)));
    EXPECT_EQ(mode(folder) & 0777, 0700u) << "only its owner may enter the folder";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
      EXPECT_TRUE(S_ISREG(mode(entry.path())));
    }
    // Comparing whole sets also catches an extra file left beside the two.
    EXPECT_EQ(names, (std::set<std::string>{"certificate.pem", "key.pem"}));
    EXPECT_EQ(mode(folder / "key.pem") & 0777, 0600u);
    std::ifstream key(folder / "key.pem");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("PRIVATE KEY-----"), std::string::npos);
    // And it serves with it.
    const auto tile =
        CurlGet("https://ecn.t0.tiles.localhost:" + std::to_string(emulator->TlsPort()) +
                    "/tiles/a0.jpeg?g=14226",
                {}, certificate.string());
    EXPECT_EQ(tile.code, CURLE_OK) << curl_easy_strerror(tile.code);
    EXPECT_EQ(tile.status, 200);
  }
  // The set folds duplicates, so two entries prove the emulators did not share a folder.
  EXPECT_EQ(folders.size(), 2u);
  first.Stop();
  second.Stop();
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;

  std::ifstream in(victim);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious") << "written through a planted link";
  EXPECT_EQ(planted(), 200u) << "the links are not the emulator's to remove";
  fs::remove_all(scratch);
}
#endif

}  // namespace
