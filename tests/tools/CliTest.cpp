// The request faces of the command-line tool, run as a child process: url, metadata,
// locate, quadkey and tile, with their exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"
#include "support/ScriptedServer.h"

namespace {

using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::ScriptedServer;
using aerotile::test::ToolRun;

// The CliUrl tests that pass no --root expect their URLs to begin with this text, so it has to
// equal the tool's default root.
constexpr char kRoot[] = "https://dev.virtualearth.net/REST/";

// Each case runs twice, once with --show-key and once without, and the whole output is compared,
// so a stray space or a second line fails too.
TEST(CliUrl, WorkedExamplesComeOutByteForByte) {
  // Coordinates come out with six significant digits: 47.6062095 becomes 47.6062 and -122.3320708
  // becomes -122.332. A box goes in as west, south, east, north and comes out as south, west,
  // north, east, so -122.5,47.5,-122.0,47.8 gives 47.5,-122.5,47.8,-122. Each expected URL must
  // end with the one-letter key, because the masked run below replaces its last character.
  const struct {
    const char* arguments;
    const char* url;
  } cases[] = {
      {"url imagery AerialWithLabels", "v1/Imagery/Metadata/AerialWithLabels?&key=K"},
      {"url imagery aerial-labels", "v1/Imagery/Metadata/AerialWithLabels?&key=K"},
      {"url imagery AERIAL", "v1/Imagery/Metadata/Aerial?&key=K"},
      {"url imagery road --lat 47.6062095 --lon -122.3320708 --zoom 12",
       "v1/Imagery/Metadata/Road?centerPoint=47.6062,-122.332&zoomLevel=12&key=K"},
      {"url locate --lat 47.6062095 --lon -122.3320708", "v1/Locations/47.6062,-122.332?&key=K"},
      {"url locate 'Main Street 5, Springfield'",
       "v1/Locations?q=Main%20Street%205%2C%20Springfield&key=K"},
      {"url staticmap --bbox -122.5,47.5,-122.0,47.8 --size 400,300",
       "v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&mapSize=400,300&key=K"},
      {"url staticmap --bbox -122.5,47.5,-122.0,47.8 --size 400,300 --escape",
       "v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&amp;mapSize=400,300&amp;key=K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Each case must start with "url ", since substr(4) cuts those four characters off to put
    // --show-key in between: "url imagery road" is run as "url --show-key imagery road".
    const std::string arguments = c.arguments;
    // --show-key belongs to "url", before its subcommand.
    const ToolRun run = RunTool("--key K url --show-key " + arguments.substr(4));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kRoot) + c.url + "\n");
    // Without it the key is not printed.
    const ToolRun masked = RunTool("--key SECRET-0123456789 " + arguments);
    EXPECT_EQ(masked.status, 0) << masked.err;
    std::string url = c.url;
    // Swaps the final K for the placeholder, so "...Road?&key=K" is expected as
    // "...Road?&key={key}".
    url.replace(url.size() - 1, 1, "{key}");
    EXPECT_EQ(masked.out, std::string(kRoot) + url + "\n");
  }
}

// No --key is given, so the key in the output can only come from the environment variable. The
// root already ends in a slash and the request path follows it directly.
TEST(CliUrl, KeyFromTheEnvironmentAndRootFromTheCommandLine) {
  const ToolRun run = RunTool("--root http://127.0.0.1:9/REST/ url --show-key imagery road", {},
                              "AEROTILE_KEY=fromenv");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "http://127.0.0.1:9/REST/v1/Imagery/Metadata/Road?&key=fromenv\n");
}

TEST(CliUrl, UsageErrorsExitWithTwo) {
  // Level 3 has 2^3 = 8 columns and rows, numbered 0 to 7, so 8 is the first number outside. In
  // the box 1,50,2,40 the south edge lies above the north edge. nan and inf are listed because
  // they can be read as numbers, and nan compares false with any limit.
  for (const char* arguments :
       {"", "url", "url imagery", "url imagery satellite", "url imagery road --lat 1",
        "url imagery road --lat 1 --lon 2", "url locate", "url staticmap --bbox 1,2,3",
        "url staticmap --bbox 1,2,3,4 --size x,3", "nosuchcommand", "quadkey 1 2",
        // Tiles outside the tile system: no level 0, none past 23, no column or row past 2^level.
        "quadkey 0 0 0", "quadkey 24 0 0", "quadkey 3 8 0", "quadkey 3 0 8",
        // Empty queries and coordinates off the globe.
        "url locate ''", "url locate '  '", "locate ''", "locate ' '",
        "url locate --lat 90.5 --lon 0", "url locate --lat 0 --lon -180.01",
        "url locate --lat nan --lon 0", "url locate --lat 0 --lon inf", "locate --lat -91 --lon 0",
        "locate --lat 0 --lon 181", "metadata aerial --lat 91 --lon 0 --zoom 5",
        "metadata aerial --lat 1 --lon 200 --zoom 5", "metadata aerial --lat 1 --lon 2 --zoom 0",
        "metadata aerial --lat 1 --lon 2 --zoom 22", "url imagery road --lat 1 --lon 2 --zoom 30",
        "metadata satellite", "url staticmap --bbox -190,1,2,3 --size 400,300",
        "url staticmap --bbox 1,-95,2,3 --size 400,300",
        "url staticmap --bbox 1,50,2,40 --size 400,300",
        "url staticmap --bbox 1,2,3,4 --size 79,300",
        "url staticmap --bbox 1,2,3,4 --size 400,1501",
        // Global options.
        "--cacert /no/such/file.pem url imagery road", "--culture 'fr FR' url imagery road",
        "--culture '' url imagery road", "--culture 'en-US}' url imagery road",
        "--retries -1 url imagery road"}) {
    SCOPED_TRACE(arguments);
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // A bare exit status would leave the user guessing, so each refusal has to print something on
    // the error stream.
    EXPECT_FALSE(run.err.empty());
  }
  // Asking for help is no error: it exits with 0 and its text goes to standard output, where it
  // can be piped.
  const ToolRun help = RunTool("url staticmap --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--bbox"), std::string::npos);
}

// The root is judged as an argument before a request is tried. Status 2 and the missing word
// "network" tell this apart from a service that cannot be reached.
TEST(CliUrl, ARootThatIsNoUrlIsAUsageError) {
  const ToolRun run = RunTool("--root not-a-url --key k metadata aerial");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--root must be an http or https URL"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("network"), std::string::npos) << run.err;
}

TEST(CliUrl, HelpListsTheStylesOfTheTable) {
  const ToolRun help = RunTool("metadata --help");
  EXPECT_EQ(help.status, 0);
  for (const char* name : {"aerial", "aerial-labels", "road", "road map"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  }
  // The message for an unknown style lists the accepted names in this order, separated by commas,
  // so a new or reordered style changes the expected text.
  const ToolRun unknown = RunTool("url imagery satellite");
  EXPECT_NE(unknown.err.find("aerial, aerial-labels, road"), std::string::npos) << unknown.err;
  const ToolRun global = RunTool("--help");
  for (const char* option : {"--cacert", "--culture", "--retries"}) {
    EXPECT_NE(global.out.find(option), std::string::npos) << option;
  }
}

// The culture becomes the c parameter between the query and the key, and the key stays last.
TEST(CliUrl, CultureGoesIntoLocationRequests) {
  const ToolRun run = RunTool("--key K --culture fr-FR url --show-key locate Paris");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kRoot) + "v1/Locations?q=Paris&c=fr-FR&key=K\n");
  // Imagery URLs keep their exact form: the culture fills the tile templates instead.
  const ToolRun imagery = RunTool("--key K --culture fr-FR url --show-key imagery road");
  EXPECT_EQ(imagery.out, std::string(kRoot) + "v1/Imagery/Metadata/Road?&key=K\n");
}

// The arguments are level, column and row. Column 3 is 011 and row 5 is 101 in three bits; each
// digit is the column bit plus twice the row bit, from the highest bit down: 0+2, 1+0, 1+2 gives
// 213.
TEST(CliQuadkey, PrintsTheQuadkey) {
  const ToolRun run = RunTool("quadkey 3 3 5");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "213\n");
}

class CliService : public aerotile::test::EmulatorSuite {
 protected:
  // The default key is a text that does not turn up in ordinary output, so a test can search for
  // it to prove it stayed hidden. The trailing space lets the subcommand follow directly.
  static std::string Service(const std::string& key = "secret-key-123") {
    return "--root " + Quote(emulator_->Root()) + " --key " + key + " ";
  }
};

TEST_F(CliService, MetadataAsJsonGivesTheTemplateAndSubdomains) {
  const ToolRun run = RunTool(Service() + "metadata aerial --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  const std::string url = json.at("imageUrl");
  // rfind with position 0 can match only at the start, so this checks that the template begins
  // with the emulator's tile root.
  EXPECT_EQ(url.rfind(emulator_->TileRoot(), 0), 0u) << url;
  // The placeholder has to survive into the output, since whoever uses the template fills it in
  // for each tile.
  EXPECT_NE(url.find("{quadkey}"), std::string::npos);
  EXPECT_EQ(json.at("imageUrlSubdomains"), nlohmann::json({"t0", "t1", "t2", "t3"}));
  EXPECT_EQ(json.at("imageHeight"), 256);
  EXPECT_EQ(json.at("imageWidth"), 256);
  EXPECT_TRUE(json.contains("zoomMin"));
  EXPECT_TRUE(json.contains("zoomMax"));

  const ToolRun table = RunTool(Service() + "metadata road --lat 48.85 --lon 2.35 --zoom 10");
  ASSERT_EQ(table.status, 0) << table.err;
  // Asked for a point at zoom 10, the record reports 10 as its highest zoom. The run of spaces is
  // the table's padding, so a change of column width breaks this check.
  EXPECT_NE(table.out.find("zoomMax             10"), std::string::npos) << table.out;
}

TEST_F(CliService, LocateParisGivesABoxAroundItsPoint) {
  const ToolRun run = RunTool(Service() + "locate paris --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  const auto& first = json.at("resources").at(0);
  EXPECT_NE(first.at("name").get<std::string>().find("Paris"), std::string::npos);
  // Strict comparisons put the point inside the box and not on an edge, and they also fail if two
  // edges or the two coordinates are swapped.
  EXPECT_LT(first.at("west").get<double>(), first.at("longitude").get<double>());
  EXPECT_LT(first.at("longitude").get<double>(), first.at("east").get<double>());
  EXPECT_LT(first.at("south").get<double>(), first.at("latitude").get<double>());
  EXPECT_LT(first.at("latitude").get<double>(), first.at("north").get<double>());
  EXPECT_EQ(first.at("address").at("countryRegion"), "France");
  EXPECT_GE(json.at("estimatedTotal").get<int>(), 1);
  for (const char* member : {"confidence", "entityType"}) {
    EXPECT_TRUE(first.contains(member)) << member;
  }

  // The search in the other direction, from a point to a place, this time through the plain table
  // and not through JSON.
  const ToolRun point = RunTool(Service() + "locate --lat 48.8566 --lon 2.3522");
  ASSERT_EQ(point.status, 0) << point.err;
  EXPECT_NE(point.out.find("Paris"), std::string::npos);
}

// Nothing found is said in words and fails, so that a script notices; --json keeps the record.
TEST_F(CliService, LocateSaysSoWhenItFindsNoPlace) {
  const ToolRun run = RunTool(Service() + "locate 'Atlantis under the sea'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("no place found for 'Atlantis under the sea'"), std::string::npos)
      << run.err;
  // With no place found, standard output must not carry an empty table that a script could take
  // for a result.
  EXPECT_EQ(run.out.find("estimatedTotal"), std::string::npos) << run.out;

  const ToolRun json = RunTool(Service() + "locate 'Atlantis under the sea' --json");
  // With --json an empty list is a valid answer, so the status is 0 and the caller has to look at
  // the size of the list.
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out).at("resources").size(), 0u) << json.out;
}

TEST_F(CliService, FailuresExitWithOneAndNeverShowTheKey) {
  aerotile::emulator::Faults faults;
  faults.status = 500;
  // From here on the emulator answers with status 500, so the three commands below, which reach
  // metadata, locations and tiles, fail at the service and not in their arguments.
  emulator_->SetFaults(faults);
  for (const char* command : {"metadata aerial --json", "locate paris", "tile road 1 0 0 -o -"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool(Service() + command);
    EXPECT_EQ(run.status, 1);
    // Nothing may reach standard output, which matters most for the tile command: "-o -" would
    // otherwise pass on part of an answer as image bytes.
    EXPECT_TRUE(run.out.empty());
    // Exactly one newline means a one-line message, without a trace or a second report.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find("secret-key-123"), std::string::npos) << run.err;
  }
  const ToolRun unreachable =
      RunTool("--root http://127.0.0.1:1/REST/ --key secret-key-123 metadata road");
  // The command line was valid, so a failed connection gives 1 and not 2. The message also has to
  // name --root, the option that decides where the tool connects.
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("cannot reach the service"), std::string::npos) << unreachable.err;
  EXPECT_NE(unreachable.err.find("--root"), std::string::npos) << unreachable.err;
}

// The root and the key stand behind the subcommand here, and the key is given both as two words
// and joined with an equals sign. Each form has to reach the same global option.
TEST_F(CliService, GlobalOptionsAlsoComeAfterTheSubcommand) {
  const std::string root = "--root " + Quote(emulator_->Root());
  const ToolRun metadata = RunTool("metadata aerial --json " + root + " --key secret-key-123");
  EXPECT_EQ(metadata.status, 0) << metadata.err;
  EXPECT_NE(metadata.out.find("imageUrl"), std::string::npos) << metadata.out;
  const ToolRun locate = RunTool("locate paris --key=secret-key-123 " + root + " --culture fr-FR");
  EXPECT_EQ(locate.status, 0) << locate.err;
  EXPECT_NE(locate.out.find("Paris"), std::string::npos) << locate.out;
}

TEST(CliOptions, UsageErrorsNeverShowTheKey) {
  // CLI11 quotes the arguments it did not expect or could not convert; the key is hidden in
  // each of its messages, whichever way it came.
  const struct {
    const char* arguments;
    const char* environment;
    bool quoted;  // whether CLI11's message quotes the argument that is the key
  } cases[] = {
      {"metadata aerial --bogus --key SECRET-0123456789", "", false},
      {"metadata aerial SECRET-0123456789 --key SECRET-0123456789", "", true},
      {"quadkey 3 4 2 --key=SECRET-0123456789 SECRET-0123456789", "", true},
      {"--key SECRET-0123456789 --retries SECRET-0123456789 quadkey 1 0 0", "", true},
      {"metadata aerial SECRET-0123456789", "AEROTILE_KEY=SECRET-0123456789", true},
  };
  // The cases cover a key given before or after the subcommand, with a space or an equals sign,
  // and from the environment. In those marked as quoted the key's text also stands where the
  // parser will complain about it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // A working folder is passed only because the environment is the third parameter; these
    // commands fail before they would write a file.
    const ToolRun run = RunTool(c.arguments, std::filesystem::temp_directory_path(), c.environment);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_FALSE(run.err.empty());
    // Searching for the first part of the key also catches a message that cuts it short.
    EXPECT_EQ((run.out + run.err).find("SECRET"), std::string::npos) << run.err;
    // The two sides must agree in both directions: the placeholder appears where the message
    // quotes the key, and does not appear for --bogus, where the message has no key to hide.
    EXPECT_EQ(run.err.find("<key>") != std::string::npos, c.quoted) << run.err;
  }
}

// Only the name at the start and some digit are required, so a new release does not break the
// test.
TEST(CliOptions, VersionNamesTheTool) {
  const ToolRun run = RunTool("--version");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("aerotile ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find_first_of("0123456789"), std::string::npos) << run.out;
}

TEST_F(CliService, WithoutAKeyNothingIsSent) {
  // The process number keeps parallel runs apart. The folder starts out empty, which the check at
  // the end relies on.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("aerotile-nokey-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The emulator is shared by the suite and remembers earlier requests; without this the check for
  // an empty list would count those of other tests.
  emulator_->ClearRequests();
  for (const char* command :
       {"metadata aerial", "metadata road --lat 48.85 --lon 2.35 --zoom 10", "locate paris",
        "locate --lat 48.85 --lon 2.35", "tile road 3 4 2 -o t.png",
        "mosaic --bbox 2.2,48.8,2.4,48.9 --level 8 -o m.tif", "demo --service -q"}) {
    SCOPED_TRACE(command);
    // "env -u" removes the variable for the child, so a key set in the shell that runs the tests
    // cannot make these commands succeed.
    const ToolRun run = RunTool("--root " + Quote(emulator_->Root()) + " " + command, folder,
                                "env -u AEROTILE_KEY");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("no application key"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("AEROTILE_KEY"), std::string::npos) << run.err;
  }
  // Together with the next check this shows that the missing key is noticed before any request is
  // sent and before any output file is created, also for mosaic and demo, which do much more work.
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

// A separate emulator keeps the required key and the throttle fault set below away from the one
// that CliService shares.
TEST(CliEmulator, AWrongKeyIsRefusedInTheServicesWords) {
  aerotile::emulator::Options options;
  options.key = "GOOD-KEY-0123456789";
  aerotile::emulator::Emulator emulator(options);
  emulator.Start();
  const std::string root = "--root " + Quote(emulator.Root()) + " ";
  const ToolRun bad = RunTool(root + "--key BAD metadata aerial");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  // The message joins the tool's own words with the status, code and text of the service, so a
  // user sees why the key was turned down.
  EXPECT_NE(bad.err.find("refused the application key (401 InvalidCredentials: Access was denied"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.err.find("BAD"), std::string::npos) << bad.err;
  // The same root with the right key succeeds, which shows that the refusal above came from the
  // key alone.
  const ToolRun good = RunTool(root + "--key GOOD-KEY-0123456789 metadata aerial --json");
  EXPECT_EQ(good.status, 0) << good.err;

  // The emulator's throttle mode: a marked empty answer, retried, then said to be throttling.
  aerotile::emulator::Faults faults;
  faults.throttle = true;
  emulator.SetFaults(faults);
  // Drops the two requests made above, so the count at the end belongs to the throttled run only.
  emulator.ClearRequests();
  const ToolRun throttled = RunTool(root + "--key GOOD-KEY-0123456789 --retries 1 metadata aerial");
  EXPECT_EQ(throttled.status, 1);
  EXPECT_NE(throttled.err.find("throttling requests with this key"), std::string::npos)
      << throttled.err;
  EXPECT_NE(throttled.err.find("gave up after 1 retry"), std::string::npos) << throttled.err;
  // One first attempt and the one retry allowed by --retries 1 make two requests.
  EXPECT_EQ(emulator.Requests().size(), 2u);
}

TEST_F(CliService, TileGoesToAFileOrToStandardOutput) {
  // Per process: other runs of this suite may share the temporary folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("aerotile-cli-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const ToolRun toFile = RunTool(Service() + "tile aerial 3 4 2 -o t.jpg", folder);
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  std::ifstream in(folder / "t.jpg", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Level 3, column 4 (100) and row 2 (010) give the digits 1, 2, 0, hence quadkey "120". Index 0
  // selects the aerial tiles here and 2 the road tiles below. Comparing all bytes shows that the
  // file is written unchanged.
  EXPECT_EQ(bytes, emulator_->TileBytes(0, "120"));

  const ToolRun toStdout = RunTool(Service() + "tile road 3 4 2 -o -", folder);
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  // Standard output has to hold the tile and nothing else; a single progress line in it would
  // spoil an image piped onward.
  EXPECT_EQ(toStdout.out, emulator_->TileBytes(2, "120"));
  std::filesystem::remove_all(folder);
}

TEST_F(CliService, TileRefusesToWriteBinaryToATerminal) {
  // script(1) gives the tool a terminal as its standard output.
  const auto folder =
      std::filesystem::temp_directory_path() / ("aerotile-tty-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  emulator_->ClearRequests();
  // This whole command is quoted once more on the next line, because script takes it as a single
  // argument of -c and hands it to a shell of its own.
  const std::string tool = Quote(AEROTILE_CLI) + " " + Service() + "tile road 3 4 2 -o -";
  const std::string command =
      "script -qec " + Quote(tool) + " /dev/null > " + Quote((folder / "out").string()) + " 2>&1";
  // The -e option makes script exit with the status of the command it ran; without it the status
  // checked below would not be the tool's.
  const int raw = std::system(command.c_str());
  std::ifstream in(folder / "out", std::ios::binary);
  // Under script both streams of the tool go to the same terminal, so the error message is found
  // in this one file.
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  // The exit status means something only if the process ended by itself and not by a signal, so
  // this is checked first.
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 2) << out;
  EXPECT_NE(out.find("standard output is a terminal"), std::string::npos) << out;
  // The refusal has to come before the download, not after the tile was fetched for nothing.
  EXPECT_TRUE(emulator_->Requests().empty());
  std::filesystem::remove_all(folder);
}

// Reads a test data file as raw bytes. A missing file records a failure under its name and gives
// an empty string, so the test goes on and may fail again further down. The TLS test also calls
// this from its server's thread.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/service/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tool against answers replayed by a scripted server, with their real statuses.
class CliScripted : public ::testing::Test {
 protected:
  // The default key is a word that ExpectOneCleanLine looks for, so tests using it also check that
  // the key is hidden. Tests that pass "k" give that up, since a single letter appears in ordinary
  // words.
  std::string Service(const std::string& key = "BAD") const {
    return "--root " + Quote(server_.Root()) + " --key " + key + " ";
  }
  // The shape of a failed run: nothing on standard output and one line on the error stream that
  // begins with the tool's name and shows neither internal names nor the default key. ASSERT
  // leaves only this helper, so the calling test carries on after a failure.
  static void ExpectOneCleanLine(const ToolRun& run) {
    EXPECT_TRUE(run.out.empty()) << run.out;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("aerotile: ", 0), 0u) << run.err;
    for (const char* word : {"SendRestRequest", "kelvane", "::", "BAD"}) {
      EXPECT_EQ(run.err.find(word), std::string::npos) << word << " in " << run.err;
    }
    // The last character is left out because the closing newline is itself below 0x20. Without the
    // cast, bytes of UTF-8 text above 0x7f could be negative where char is signed and would count
    // as control characters.
    for (const char c : run.err.substr(0, run.err.size() - 1)) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << run.err;
    }
  }

  // googletest builds a new fixture object for each test, so answers and recorded requests do not
  // carry over from one test to the next.
  ScriptedServer server_;
};

TEST_F(CliScripted, ARefusedKeySaysSoInTheServicesWords) {
  struct Case {
    const char* file;
    int status;
    const char* code;
    const char* words;
  };
  for (const Case& c :
       {Case{"error-401.json", 401, "401 InvalidCredentials", "Access was denied"},
        Case{"error-403.json", 403, "403 DeniedCredentials", "denied or suspended"}}) {
    SCOPED_TRACE(c.file);
    // Metadata and location searches use different paths, so both get the error and each command
    // below meets the same refusal.
    for (const std::string path : {"/REST/v1/Imagery/Metadata/Aerial", "/REST/v1/Locations"}) {
      server_.Answer(path, Fixture(c.file), c.status);
    }
    for (const char* command : {"metadata aerial", "metadata aerial --json", "locate Rome"}) {
      SCOPED_TRACE(command);
      const ToolRun run = RunTool(Service() + command);
      EXPECT_EQ(run.status, 1);
      ExpectOneCleanLine(run);
      EXPECT_NE(run.err.find("refused the application key"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.code), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
      // The message must also point to the option that sets the key, so that the user knows what
      // to change.
      EXPECT_NE(run.err.find("--key"), std::string::npos) << run.err;
    }
  }
}

TEST_F(CliScripted, ThrottlingSaysSoAfterTheRetries) {
  // An ordinary empty result with status 200. Only the X-MS-BM-WS-INFO header added in the first
  // case turns it into a sign of throttling; the end of the test sends the same body without it.
  const std::string empty = Fixture("locations-empty-200.json");
  struct Case {
    const char* name;
    ScriptedServer::Reply reply;
  };
  // Retry-After: 0 keeps the default retries from waiting.
  const Case cases[] = {
      {"throttled 200",
       {200, empty, "application/json", {{"X-MS-BM-WS-INFO", "1"}, {"Retry-After", "0"}}}},
      {"429", {429, "{}", "application/json", {{"Retry-After", "0"}}}},
      {"503", {503, "", "application/json", {{"Retry-After", "0"}}}},
  };
  // A 503 is the service being unavailable, not throttling.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the number of recorded paths counts the requests of one run
    // only.
    ScriptedServer server;
    server.Answer("/REST/v1/Locations", c.reply);
    const ToolRun run =
        RunTool("--root " + Quote(server.Root()) + " --key secret-key-123 locate Italy");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    // True for the 503 case alone. There "throttling" must be missing and "unavailable" present;
    // for the other two cases both conditions turn round.
    const bool unavailable = std::string(c.name) == "503";
    EXPECT_EQ(run.err.find("throttling") == std::string::npos, unavailable) << run.err;
    EXPECT_EQ(run.err.find("unavailable") != std::string::npos, unavailable) << run.err;
    EXPECT_NE(run.err.find("after 3 retries"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret-key-123"), std::string::npos) << run.err;
    // One first attempt and the three default retries make four requests.
    EXPECT_EQ(server.Paths().size(), 4u);
  }
  // --retries 0 gives up at once.
  server_.Answer("/REST/v1/Locations", {429, "{}", "application/json", {}});
  const ToolRun once = RunTool(Service() + "--retries 0 locate Italy");
  EXPECT_EQ(once.status, 1);
  EXPECT_NE(once.err.find("throttling"), std::string::npos) << once.err;
  // This answer has no Retry-After header, and with no retries allowed the tool stops after its
  // first request.
  EXPECT_EQ(server_.Paths().size(), 1u);
  // The same empty answer without the marker is a search that found nothing.
  server_.Answer("/REST/v1/Locations", empty);
  // The answer set just before replaces the 429 for this path, so the run gets a plain success
  // with no places, and status 0 goes with a total of 0.
  const ToolRun nothing = RunTool(Service() + "locate Atlantis --json");
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nlohmann::json::parse(nothing.out).at("estimatedTotal"), 0);
}

TEST_F(CliScripted, UnreadableAnswersNeverPrintZeros) {
  const std::string aerial = "/REST/v1/Imagery/Metadata/Aerial";
  // Each body breaks the reading in a different place: text that is not JSON, 1e999, which is
  // beyond the range of a double, 100000 open brackets, which strain a parser that recurses for
  // each level, and valid JSON that lacks the expected members.
  for (const std::string& body :
       {std::string("<html>maintenance</html>"), std::string(""), std::string("1e999"),
        std::string(100000, '['), std::string(R"({"statusCode":200})")}) {
    // Only the first 20 characters go into the trace, or a failure would print all 100000
    // brackets.
    SCOPED_TRACE(body.substr(0, 20));
    server_.Answer(aerial, body);
    for (const char* command : {"metadata aerial", "metadata aerial --json"}) {
      const ToolRun run = RunTool(Service("k") + command);
      EXPECT_EQ(run.status, 1);
      ExpectOneCleanLine(run);
      // All of these have to end in the same plain message, not in a crash or a record filled with
      // default values.
      EXPECT_NE(run.err.find("cannot be read"), std::string::npos) << run.err;
    }
  }
  // A well-formed answer without any resource is not a record of zeros either.
  server_.Answer(aerial, R"({"resourceSets":[{"estimatedTotal":0,"resources":[]}]})");
  const ToolRun empty = RunTool(Service("k") + "metadata aerial");
  EXPECT_EQ(empty.status, 1);
  ExpectOneCleanLine(empty);
  EXPECT_NE(empty.err.find("no imagery metadata for Aerial"), std::string::npos) << empty.err;
}

TEST_F(CliScripted, ControlCharactersFromTheServiceArePrintedEscaped) {
  // The raw string keeps the backslashes, so the service sends JSON escapes and the control
  // characters come into being only when the tool parses them. They stand in the name, the entity
  // type and the address, since each is printed separately.
  const std::string body =
      R"({"resourceSets":[{"estimatedTotal":1,"resources":[{"name":"Evil\u001b[2J\u0007Town\u009b\u007f",)"
      R"("point":{"coordinates":[1,2]},"bbox":[0,1,2,3],"entityType":"Pop\u001bulated",)"
      R"("address":{"formattedAddress":"Line\nbreak"}}]}]})";
  server_.Answer("/REST/v1/Locations", body);
  const ToolRun table = RunTool(Service("k") + "locate evil");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Evil\\x1b[2J\\x07Town\\u{009b}\\x7f"), std::string::npos) << table.out;
  // A line break inside a value would split the table row in two, so it is escaped as well,
  // although a newline is allowed between rows.
  EXPECT_NE(table.out.find("Line\\x0abreak"), std::string::npos) << table.out;
  const ToolRun json = RunTool(Service("k") + "locate evil --json");
  ASSERT_EQ(json.status, 0) << json.err;
  for (const ToolRun* run : {&table, &json}) {
    for (std::size_t i = 0; i < run->out.size(); ++i) {
      const auto c = static_cast<unsigned char>(run->out[i]);
      // The newline is the only byte below 0x20 that may appear, because both output forms use it
      // to end lines; 0x7f is DEL.
      EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << "raw byte " << int(c) << " at " << i;
      EXPECT_FALSE(c == 0xc2 && i + 1 < run->out.size() &&
                   static_cast<unsigned char>(run->out[i + 1]) < 0xa0)
          << "raw C1 control at " << i;
    }
  }
  // The JSON still reads back as the service's text.
  const auto parsed = nlohmann::json::parse(json.out);
  // In JSON the control characters are escaped by the rules of the format, so nothing is lost:
  // parsing gives back the exact name that the service sent.
  EXPECT_EQ(parsed.at("resources").at(0).at("name"), "Evil\x1b[2J\aTown\u009b\x7f");

  // Also in the error line.
  server_.Answer("/REST/v1/Locations",
                 R"({"errorDetails":["bad\u001b]0;owned\u0007 request"],"statusDescription":"x"})",
                 400);
  const ToolRun bad = RunTool(Service("k") + "locate evil");
  EXPECT_EQ(bad.status, 1);
  // The message takes its text from errorDetails, so the same escaping has to work on the error
  // stream, where this helper rejects any raw control byte before the final newline.
  ExpectOneCleanLine(bad);
  EXPECT_NE(bad.err.find("bad\\x1b]0;owned\\x07 request"), std::string::npos) << bad.err;
}

TEST_F(CliScripted, MetadataShowsTheProvidersAndCopyright) {
  server_.Answer("/REST/v1/Imagery/Metadata/AerialWithLabels",
                 Fixture("imagery-aerialwithlabels.json"));
  const ToolRun run = RunTool(Service("k") + "metadata aerial-labels --json");
  ASSERT_EQ(run.status, 0) << run.err;
  // ordered_json keeps the members in the order in which they were printed. The plain json type
  // sorts them by name, which would make the order check below meaningless.
  const auto json = nlohmann::ordered_json::parse(run.out);
  ASSERT_EQ(json.at("imageryProviders").size(), 28u);
  const auto& area = json.at("imageryProviders").at(0).at("coverageAreas").at(0);
  EXPECT_EQ(area.at("south"), -67.0);
  EXPECT_EQ(area.at("west"), -179.99);
  EXPECT_EQ(area.at("zoomMin"), 14);
  EXPECT_NE(json.at("copyright").get<std::string>().find("Microsoft"), std::string::npos);
  // The record's own members come first, in their order.
  auto it = json.begin();
  // Walks the printed members in step with this list, so an extra member in between or a changed
  // order fails at the first difference.
  for (const char* member :
       {"imageHeight", "imageWidth", "zoomMax", "zoomMin", "imageUrlSubdomains", "imageUrl"}) {
    EXPECT_EQ(it.key(), member);
    ++it;
  }
  // The providers were asked for.
  ASSERT_EQ(server_.Queries().size(), 1u);
  EXPECT_EQ(server_.Queries()[0].count("include"), 1u);
  EXPECT_EQ(server_.Queries()[0].find("include")->second, "ImageryProviders");

  const ToolRun table = RunTool(Service("k") + "metadata aerial-labels");
  // The table gives the number of providers where JSON gives the full list. The spaces are the
  // padding of the table's first column.
  EXPECT_NE(table.out.find("imageryProviders    28"), std::string::npos) << table.out;
}

// A server that sends a tile of 5 MiB: `tile` fails naming the cap and writes no file.
TEST_F(CliScripted, ATileOverTheTileCapIsNotWritten) {
  // The image template points back to this same server, so the tile request that follows the
  // metadata also gets a scripted answer.
  for (const char* set : {"Aerial", "AerialWithLabels", "Road"}) {
    server_.Answer(std::string("/REST/v1/Imagery/Metadata/") + set,
                   R"({"resourceSets":[{"estimatedTotal":1,"resources":[{"imageUrl":")" +
                       server_.Base() +
                       R"(/t/{quadkey}.jpeg","imageUrlSubdomains":["t0"],"zoomMin":1,)"
                       R"("zoomMax":19}]}]})");
  }
  // Level 1, column 1, row 1 has the quadkey digit 1 + 2 = 3, hence /t/3.jpeg. The body is 3 + 5 *
  // 2^20 = 5242883 bytes, above the cap of 4 * 2^20 = 4194304. It begins like a JPEG, so that its
  // size is what the tool objects to.
  server_.Answer(
      "/t/3.jpeg",
      ScriptedServer::Reply{200, "\xFF\xD8\xFF" + std::string(5 << 20, '\0'), "image/jpeg", {}});
  const auto folder = std::filesystem::temp_directory_path() /
                      ("aerotile-cli-big-tile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const ToolRun run = RunTool(Service("k") + "tile aerial 1 1 1 -o big.jpg", folder);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the tile is larger than 4 MiB"), std::string::npos) << run.err;
  // An empty folder also rules out a partly written big.jpg.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

// A service that repeats the key (in any case) in the template, the copyright and a
// provider's attribution: no output of `metadata` shows it.
TEST_F(CliScripted, MetadataNeverPrintsTheKeyTheServiceRepeats) {
  // The key mixes cases, and the body repeats it as SK3, sk3, Sk3 and sK3, so a replacement that
  // compared letters exactly would let some of them through.
  const std::string key = "Sk3";
  const std::string body =
      R"({"authenticationResultCode":"ValidCredentials","copyright":"(c) for SK3 only",)"
      R"("resourceSets":[{"estimatedTotal":1,"resources":[{"imageHeight":256,"imageWidth":256,)"
      R"("imageUrl":"http://t.localhost/a{quadkey}.jpeg?key=sk3&x=Sk3",)"
      R"("imageUrlSubdomains":["sK3"],"imageryProviders":[{"attribution":"by sk3",)"
      R"("coverageAreas":[{"bbox":[-90,-180,90,180],"zoomMin":1,"zoomMax":21}]}],)"
      R"("zoomMax":21,"zoomMin":1}]}],"statusCode":200,"statusDescription":"OK"})";
  server_.Answer("/REST/v1/Imagery/Metadata/Aerial", body);
  for (const char* command : {"metadata aerial", "metadata aerial --json"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool(Service(key) + command);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string lower = run.out + run.err;
    // Lowering both streams together lets one search find each spelling. The cast is needed
    // because tolower is undefined for negative values, which bytes above 0x7f can be where char
    // is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("sk3"), std::string::npos) << run.out;
    // The placeholder shows that the fields were printed with the key replaced and not simply left
    // out.
    EXPECT_NE(run.out.find("(key)"), std::string::npos) << run.out;
  }
}

// An https server with a certificate made for the test by the openssl program.
class CliTls : public ::testing::Test {
 protected:
  // The order matters: the certificate must exist before the server is built from it, and the port
  // is bound before the thread starts, so that Root already knows it. An ASSERT that fails here
  // skips the test body but not TearDown.
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("aerotile-cli-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    cert_ = (folder_ / "cert.pem").string();
    const std::string key = (folder_ / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        Quote(key) + " -out " + Quote(cert_) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/REST/v1/Imagery/Metadata/Road",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(Fixture("imagery-road.json"), "application/json");
                 });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits in steps of a millisecond, at least five seconds in all, until the thread is
    // listening, so that the first run of the tool does not come too early.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Stopping the server makes listen_after_bind return, and only then can the join finish. Both
  // steps are guarded because SetUp may have failed before the server or the thread existed; a
  // thread still joinable when destroyed would end the program.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(folder_);
  }
  std::string Root() const { return "https://127.0.0.1:" + std::to_string(port_) + "/REST/"; }

  std::filesystem::path folder_;
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(CliTls, CacertTrustsAServerTheSystemDoesNot) {
  const std::string base = "--root " + Quote(Root()) + " --key k ";
  // Without --cacert nothing vouches for the self-signed certificate. The message has to name that
  // cause and the option that helps, and must not send the user off to check the network.
  const ToolRun refused = RunTool(base + "metadata road");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot reach the service"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("not signed by a trusted issuer"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--cacert"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("check the network"), std::string::npos) << refused.err;
  // Trusted, but made out to 127.0.0.1, not to localhost.
  const std::string byName = "https://localhost:" + std::to_string(port_) + "/REST/";
  // The name leads to the same machine and the issuer is accepted now, so the host name is the
  // only thing left to be refused.
  const ToolRun otherName =
      RunTool("--cacert " + Quote(cert_) + " --root " + Quote(byName) + " --key k metadata road");
  EXPECT_EQ(otherName.status, 1);
  EXPECT_NE(otherName.err.find("made out to another name"), std::string::npos) << otherName.err;
  EXPECT_NE(otherName.err.find("--cacert"), std::string::npos) << otherName.err;
  // A CA file that holds no certificate.
  const std::string notPem = (folder_ / "not.pem").string();
  // The file exists, so it is not the usage error that a missing path gives; it fails with 1 when
  // the tool tries to load it.
  std::ofstream(notPem) << "no certificate here\n";
  const ToolRun unreadable = RunTool("--cacert " + Quote(notPem) + " " + base + "metadata road");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("CA bundle file cannot be read"), std::string::npos)
      << unreadable.err;
  // A self-signed certificate is its own issuer, so the server's certificate also serves as the CA
  // file.
  const ToolRun trusted = RunTool("--cacert " + Quote(cert_) + " " + base + "metadata road --json");
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  // The six providers come from the fixture file, which proves that the answer travelled over the
  // TLS connection.
  EXPECT_EQ(nlohmann::json::parse(trusted.out).at("imageryProviders").size(), 6u);
}

}  // namespace
