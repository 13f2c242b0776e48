// The emulator's https listener: its certificate (made or given), https templates for
// "uriScheme=https", and tiles fetched through libcurl with that certificate as the CA bundle.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "emulator/Certificate.h"
#include "emulator/CurlGet.h"
#include "emulator/Emulator.h"
#include "support/CaseFolder.h"

namespace {

using aerotile::emulator::Emulator;
using aerotile::emulator::Options;
using aerotile::test::CurlGet;
using aerotile::test::Replace;
using nlohmann::json;

std::string ImageUrl(const Emulator& emulator, const std::string& target) {
  auto res = httplib::Client("127.0.0.1", emulator.Port()).Get(target.c_str());
  if (!res) return "(no answer)";
  return json::parse(res->body)["resourceSets"][0]["resources"][0]["imageUrl"];
}

TEST(EmulatorTls, TilesOverHttpsWithTheCertificateItMakes) {
  Options options;
  options.tls = true;
  Emulator emulator(options);
  emulator.Start();
  const std::string certificate = emulator.CertificatePath();
  ASSERT_FALSE(certificate.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(certificate));
  ASSERT_GT(emulator.TlsPort(), 0);
  EXPECT_NE(emulator.TlsPort(), emulator.Port());
  const std::string tls = std::to_string(emulator.TlsPort());

  // Metadata asked over http with uriScheme=https names https tiles on the TLS port.
  const std::string https =
      ImageUrl(emulator, "/REST/v1/Imagery/Metadata/AerialWithLabels?key=k&uriScheme=https");
  EXPECT_EQ(https, "https://ecn.{subdomain}.tiles.localhost:" + tls +
                       "/tiles/h{quadkey}.jpeg?g=14226&mkt={culture}&n=z");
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
  EXPECT_TRUE(untrusted.code == CURLE_PEER_FAILED_VERIFICATION ||
              untrusted.code == CURLE_SSL_CACERT_BADFILE ||
              untrusted.code == CURLE_SSL_CONNECT_ERROR)
      << curl_easy_strerror(untrusted.code);
  // REST is served over https too, under the name the certificate carries.
  EXPECT_EQ(emulator.TlsRoot(), "https://localhost:" + tls + "/REST/");
  const auto rest = CurlGet(emulator.TlsRoot() + "v1/Locations?q=rome&key=k", {}, certificate);
  EXPECT_EQ(rest.code, CURLE_OK) << curl_easy_strerror(rest.code);
  EXPECT_EQ(rest.status, 200);

  emulator.Stop();
  EXPECT_FALSE(std::filesystem::exists(certificate)) << "the made certificate is removed at Stop";
}

TEST(EmulatorTls, ACertificateItIsGivenIsUsedAndKept) {
  const auto pem = aerotile::emulator::MakeSelfSignedCertificate(
      {"localhost", "ecn.t0.tiles.localhost"}, {"127.0.0.1"});
  ASSERT_NE(pem.certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  const auto folder = aerotile::test::FreshCaseFolder("aerotile-tls-test");
  const std::string certificate = (folder / "cert.pem").string();
  const std::string key = (folder / "key.pem").string();
  std::ofstream(certificate) << pem.certificate;
  std::ofstream(key) << pem.privateKey;
  {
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
    EXPECT_NE(other.code, CURLE_OK);
  }
  EXPECT_TRUE(std::filesystem::exists(certificate)) << "a given certificate is the owner's";

  // A certificate without its key, a key that is not one, or a missing file: Start fails.
  struct Case {
    std::string certificate, key;
  };
  for (const Case& c : {Case{certificate, ""}, Case{certificate, certificate},
                        Case{(folder / "missing.pem").string(), key}}) {
    SCOPED_TRACE(c.certificate + " " + c.key);
    Options options;
    options.tls = true;
    options.certificateFile = c.certificate;
    options.privateKeyFile = c.key;
    Emulator emulator(options);
    EXPECT_THROW(emulator.Start(), std::runtime_error);
    EXPECT_EQ(emulator.Port(), 0) << "nothing listens after a failed Start";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
