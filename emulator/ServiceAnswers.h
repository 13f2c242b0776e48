// The JSON bodies the emulator answers with, shaped on real answers of the service.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace aerotile::emulator {

// Writes the body as the service does: UTF-8, members in insertion order, "/" escaped as "\/".
struct ServiceBody {
  int status = 200;
  std::string json;
};

struct AnswerContext {
  std::string tileBase;  // "http://HOST/tiles/"
  std::string traceId;   // "hex|server|version|"
};

enum class ImagerySet { Aerial, AerialWithLabels, Road };

// Case-insensitive set name; nullopt when it is none of the three.
std::optional<ImagerySet> ParseImagerySet(const std::string& name);

struct MetadataPoint {
  double latitude;
  double longitude;
  int zoom;
};

ServiceBody ImageryMetadataBody(const AnswerContext& context, ImagerySet set,
                                const std::optional<MetadataPoint>& point, bool includeProviders);

ServiceBody LocationsByQueryBody(const AnswerContext& context, const std::string& query,
                                 std::size_t maxResults);
ServiceBody LocationsByPointBody(const AnswerContext& context, double latitude, double longitude,
                                 std::size_t maxResults);

// A rate-limited answer: 200 with one empty resource set.
ServiceBody ThrottledBody(const AnswerContext& context);

// Error answers (401 InvalidCredentials, 403 DeniedCredentials, others ValidCredentials) with
// the service's status description and one error detail.
ServiceBody ErrorBody(const AnswerContext& context, int status, const std::string& detail = {});

// The service's text for a status code ("Unauthorized", "Service Unavailable", ...).
const char* StatusDescription(int status);

}  // namespace aerotile::emulator
