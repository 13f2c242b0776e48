// aerotile: the command-line face of the library.
//
// Exit status: 0 success, 1 a failure at run time (one line on standard error), 2 a usage error.
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "GlobalOptions.h"

namespace aerotile::cli {
namespace {

// A culture name as the service takes it ("en-US", "zh-Hant-TW"): letters, digits and '-'.
bool IsCultureName(const std::string& text) {
  // Accepts 1 to 35 characters with no hyphen at either end; doubled hyphens inside, as in
  // "en--US", are not refused.
  if (text.empty() || text.size() > 35 || text.front() == '-' || text.back() == '-') {
    return false;
  }
  // Plain ASCII ranges do not depend on the locale, and they refuse every byte of a non-ASCII
  // UTF-8 character.
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Builds an inclusive range check. CLI11 reads an empty result as a pass and any other text as the
// error message. The limits and the name are captured by value because the validator outlives this
// call.
CLI::Validator RangeCheck(double low, double high, const std::string& name) {
  return CLI::Validator(
      [low, high, name](std::string& text) -> std::string {
        double value = 0.0;
        // NaN is neither below low nor above high, so without isfinite it would pass.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < low ||
            value > high) {
          return name + " must be a number from " + CLI::detail::to_string(low) + " to " +
                 CLI::detail::to_string(high) + ", not '" + text + "'";
        }
        return std::string();
      },
      "[" + CLI::detail::to_string(low) + " to " + CLI::detail::to_string(high) + "]");
}

}  // namespace

void ApplyGlobalOptions(const GlobalOptions& options) {
  if (const auto service = kelvane::aerotile::ParseMapService(options.service)) {
    kelvane::aerotile::SetService(*service);
  }
  if (!options.root.empty()) {
    if (kelvane::aerotile::Service() == kelvane::aerotile::MapService::Azure) {
      kelvane::aerotile::SetAzureMapsUrl(options.root);
    } else {
      kelvane::aerotile::SetRestRootUrl(ktxt::twiden(options.root));
    }
  }
  kelvane::aerotile::SetApplicationKey(ktxt::twiden(options.key));
  if (!options.culture.empty()) {
    kelvane::aerotile::SetCulture(ktxt::twiden(options.culture));
  }
  if (!options.caBundle.empty()) {
    kelvane::aerotile::SetCaBundle(ktxt::twiden(options.caBundle));
  }
  if (options.retries >= 0) {
    kelvane::aerotile::ThrottleRetry retries = kelvane::aerotile::ThrottleRetries();
    retries.maxRetries = options.retries;
    kelvane::aerotile::SetThrottleRetries(retries);
  }
}

void ApplyServiceOptions(const GlobalOptions& options) {
  if (options.key.empty()) {
    throw CLI::ValidationError("--key",
                               "no application key: give the map service's key with --key KEY "
                               "or in the environment variable AEROTILE_KEY (none is built in)");
  }
  ApplyGlobalOptions(options);
}

// The lookup yields null for an unknown name. The resulting ValidationError lists the accepted
// names, and main turns it into exit status 2.
kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& text) {
  if (const auto* style = kelvane::aerotile::FindImageryStyle(std::string_view(text))) {
    return style->type;
  }
  std::string names;
  for (const auto& style : kelvane::aerotile::kImageryStyles) {
    names += names.empty() ? "" : ", ";
    names += style.name;
  }
  throw CLI::ValidationError(
      "STYLE", "unknown style '" + Printable(ktxt::twiden(text)) + "' (" + names + ")");
}

// A value missing from the table still gets a readable name, such as "style 7" for the number 7.
std::string StyleName(kelvane::aerotile::Bing_Imagery_Type style) {
  if (const auto* found = kelvane::aerotile::FindImageryStyle(style)) {
    return std::string(found->setName);
  }
  return "style " + std::to_string(static_cast<int>(style));
}

std::string StyleHelp() {
  std::string help;
  for (const auto& style : kelvane::aerotile::kImageryStyles) {
    help += help.empty() ? "" : ", ";
    help += std::string(style.name) + " (" + std::string(style.description) + ")";
  }
  return help;
}

// The static is built on first use and lives until the program ends, so the returned reference
// stays valid. The two checks below work the same way.
const CLI::Validator& LatitudeCheck() {
  static const CLI::Validator check = RangeCheck(-90.0, 90.0, "latitude");
  return check;
}

const CLI::Validator& LongitudeCheck() {
  static const CLI::Validator check = RangeCheck(-180.0, 180.0, "longitude");
  return check;
}

const CLI::Validator& ZoomCheck() {
  static const CLI::Validator check = RangeCheck(1.0, 21.0, "the zoom level");
  return check;
}

std::string Printable(const std::wstring& text) {
  // Whatever came from a server may repeat the key.
  return kelvane::aerotile::EscapeControlCharacters(
      kelvane::aerotile::RedactKey(text, kelvane::aerotile::ApplicationKey()));
}

}  // namespace aerotile::cli

namespace {

// A failure the tool did not foresee, in words for a person: library texts that name a C++
// operation ("SendRestRequest", "kelvane::...") say nothing to a user.
std::string Unforeseen(const std::exception& e) {
  std::string what = e.what();
  // "some::Operation: what went wrong" keeps what went wrong.
  const auto colon = what.find(": ");
  // The prefix goes only if it has no space and contains "::". "a::Open: bad reply" becomes "bad
  // reply", while "cannot open a::b: denied" stays whole.
  if (colon != std::string::npos && what.find(' ') > colon &&
      what.substr(0, colon).find("::") != std::string::npos) {
    what.erase(0, colon + 2);
  }
  // Catches what is left without meaning for a user: nothing at all, or a bare operation name such
  // as "a::Open" with no space in it.
  if (what.empty() || what == "SendRestRequest" ||
      (what.find("::") != std::string::npos && what.find(' ') == std::string::npos)) {
    return "the operation failed unexpectedly";
  }
  return aerotile::cli::Printable(ktxt::twiden(what));
}

// The secrets of this run: the values of --key (the application key, and the emulator's key of
// "serve") and of AEROTILE_KEY. CLI11 quotes arguments in its messages, so every message is
// cleared of them before it is printed.
std::vector<std::string> Secrets(int argc, char** argv) {
  std::vector<std::string> secrets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--key" && i + 1 < argc) {
      secrets.emplace_back(argv[i + 1]);
    } else if (argument.starts_with("--key=")) {
      secrets.emplace_back(argument.substr(6));
    }
  }
  if (const char* key = std::getenv("AEROTILE_KEY")) {
    secrets.emplace_back(key);
  }
  // Longest first, so that a key that contains another is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// The text with every secret replaced by "<key>". Secrets under 4 characters are left alone:
// they hide nothing worth hiding, and replacing them would garble the message.
std::string Redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) {
      continue;
    }
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "<key>");
    }
  }
  return text;
}

// What the user can do about a failure of the service.
std::string Hint(const kelvane::aerotile::ServiceError& error) {
  using kelvane::aerotile::ServiceErrorKind;
  switch (error.Kind()) {
    case ServiceErrorKind::CannotConnect:
      if (error.Answer().certificateProblem) {
        return "; give the certificates to trust with --cacert FILE (PEM)";
      }
      return "; check the network connection and --root";
    case ServiceErrorKind::KeyRefused:
      return "; check the key given with --key or AEROTILE_KEY";
    case ServiceErrorKind::Throttled:
      return "; try again later";
    case ServiceErrorKind::NotOffered:
      return "; only Bing Maps offers it (--service bing)";
    default:
      return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace aerotile::cli;
  // The one line of failure says what the library's warnings would; they are not repeated.
  // Its notices (level 1: "throttled by the service, waiting 4 s") tell why nothing moves.
  kerr_SetMessageSink([](int level, const std::wstring& text) {
    if (level == 1) {
      std::fflush(stdout);
      std::cerr << "aerotile: " << Printable(text) << '\n';
    }
  });

  CLI::App app{
      "aerotile: Bing Maps or Azure Maps imagery, locations and tiles from the command line"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "aerotile " AEROTILE_VERSION);
  // The options below are taken after the subcommand too: "aerotile metadata aerial --key K".
  // An option of the subcommand's own (mosaic --retries, serve --key) comes first.
  app.fallthrough();
  GlobalOptions global;
  app.add_option("--service", global.service,
                 "The map service: bing (the default) or azure; the key is then its key")
      ->envname("AEROTILE_SERVICE")
      ->check(CLI::Validator(
          [](std::string& text) {
            return kelvane::aerotile::ParseMapService(text) ? std::string()
                                                            : "the service is bing or azure";
          },
          "bing|azure"));
  app.add_option("--root", global.root,
                 "Root URL of the chosen service: Bing's REST root, Azure's base URL (default: "
                 "the public one)")
      ->envname("AEROTILE_ROOT")
      ->check(CLI::Validator(
          [](std::string& text) {
            const std::string lower = [&text] {
              std::string out = text.substr(0, 8);
              for (char& c : out)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              return out;
            }();
            const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
            return web ? std::string()
                       : "--root must be an http or https URL, such as "
                         "https://dev.virtualearth.net/REST/";
          },
          "URL"));
  app.add_option("--key", global.key, "Application key")->envname("AEROTILE_KEY");
  app.add_option("--cacert", global.caBundle,
                 "PEM file of certificates to trust instead of the system's (a company CA, an "
                 "emulator's own)")
      ->check(CLI::ExistingFile);
  app.add_option("--culture", global.culture,
                 "Culture of labels and place names, e.g. en-US (the default), fr-FR, ja-JP")
      ->check(CLI::Validator(
          [](std::string& text) {
            return IsCultureName(text) ? std::string()
                                       : "a culture is letters, digits and '-', like fr-FR";
          },
          "NAME"));
  app.add_option("--retries", global.retries,
                 "Retries of a request the service throttles (default 3, waiting 1, 2, 4 s)")
      ->check(CLI::Range(0, 20));

  AddUrlCommands(app, global);
  AddServiceCommands(app, global);
  AddTileCommands(app, global);
#ifdef AEROTILE_HAVE_DECODE_COMMAND
  AddDecodeCommand(app);
#endif
#ifdef AEROTILE_HAVE_SERVE_COMMAND
  AddServeCommand(app);
#endif
#ifdef AEROTILE_HAVE_MOSAIC_COMMAND
  AddMosaicCommand(app, global);
#endif
#ifdef AEROTILE_HAVE_DEMO_COMMAND
  AddDemoCommand(app, global);
#endif

  const std::vector<std::string> secrets = Secrets(argc, argv);
  const auto fail = [&secrets](const std::string& line) {
    std::fflush(stdout);
    std::cerr << Redacted("aerotile: " + line, secrets) << '\n';
    return 1;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    app.exit(e, out, err);
    std::cout << Redacted(out.str(), secrets);
    std::cerr << Redacted(err.str(), secrets);
    return 2;
  } catch (const kelvane::aerotile::ServiceError& e) {
    return fail(e.Describe() + Hint(e));
  } catch (const RuntimeFailure& e) {
    return fail(Printable(ktxt::twiden(e.what())));
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(Unforeseen(e));
  }
  return 0;
}
