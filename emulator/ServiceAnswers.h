// The JSON bodies the emulator answers with, shaped on real answers of the service.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace aerotile::emulator {

// Writes the body as the service does: UTF-8, members in insertion order, "/" escaped as "\/".
struct ServiceBody {
  int status = 200;
  std::string json;
};

struct AnswerContext {
  // "http://ecn.{subdomain}.tiles.localhost:PORT/tiles/": where the templates point.
  std::string tileBase;
  std::string traceId;     // "hex|server|version|"
  int generation = 14226;  // the "g=" of the templates
};

struct EmulatedStyle;

struct MetadataPoint {
  double latitude;
  double longitude;
  int zoom;
  bool imagery = true;  // whether that point's tile has imagery
};

// A point answer names the concrete tile with the stray "}" the documented answer has in
// "mkt={culture}}". Where the point's tile has no imagery it says so in "errorDetails" and
// has no vintage, as the service does.
ServiceBody ImageryMetadataBody(const AnswerContext& context, const EmulatedStyle& style,
                                const std::optional<MetadataPoint>& point, bool includeProviders);

ServiceBody LocationsByQueryBody(const AnswerContext& context, const std::string& query,
                                 std::size_t maxResults);
ServiceBody LocationsByPointBody(const AnswerContext& context, double latitude, double longitude,
                                 std::size_t maxResults);

// A rate-limited answer: 200 with one empty resource set.
ServiceBody ThrottledBody(const AnswerContext& context);

// Error answers (401 InvalidCredentials, 403 DeniedCredentials, others ValidCredentials) with
// the service's status description and one error detail: `detail`, or the service's words
// for that status when it is empty.
ServiceBody ErrorBody(const AnswerContext& context, int status, const std::string& detail = {});

// The service's text for a status code ("Unauthorized", "Service Unavailable", ...).
const char* StatusDescription(int status);

}  // namespace aerotile::emulator
