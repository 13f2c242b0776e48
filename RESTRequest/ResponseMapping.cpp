/*
 * Connects the request classes to the transport and turns parsed answers into the library's
 * records. Each SendRequestToServer first looks at the configured service: the Bing path sends
 * through SendRestRequest and reads the first resource set here, while the Azure path goes to the
 * Azure Maps functions instead. Failures leave as exceptions, so a returned record comes from an
 * accepted answer or from the style table. The readers rely on the transport having checked the
 * outer shape of the document.
 */
#include "RESTRequest/ResponseMapping.h"

#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>

#include <boost/make_shared.hpp>
#include <string>
#include <utility>

#include "RESTRequest/AzureMaps.h"
#include "RESTRequest/RestTransport.h"

namespace kelvane::aerotile {

using kelvane::jsonlib::Value;

// Only the first resource is read; further sets or resources in the answer are ignored.
ImageryMetadataResponse ReadImageryMetadata(Value& root) {
  Value& resource = root[L"resourceSets"][0][L"resources"][0];
  ImageryMetadataResponse response;
  response.imageUrl = resource[L"imageUrl"].asString();
  response.imageHeight = resource[L"imageHeight"].asInt();
  response.imageWidth = resource[L"imageWidth"].asInt();
  response.zoomMax = resource[L"zoomMax"].asInt();
  response.zoomMin = resource[L"zoomMin"].asInt();
  Value& subdomains = resource[L"imageUrlSubdomains"];
  for (unsigned i = 0; i < subdomains.size(); ++i) {
    response.imageUrlSubdomains.push_back(subdomains[i].asString());
  }
  Value& providers = resource[L"imageryProviders"];
  for (auto it = providers.begin(); it != providers.end(); ++it) {
    Value& entry = *it;
    ImageryProvider provider;
    provider.attribution = entry[L"attribution"].asString();
    // Each provider may cover several areas, each with its own box and zoom range, so the areas
    // are kept as a list under their provider.
    Value& areas = entry[L"coverageAreas"];
    for (auto area = areas.begin(); area != areas.end(); ++area) {
      Value& bbox = (*area)[L"bbox"];
      CoverageArea coverage;
      // The service writes the box south, west, north, east.
      coverage.south = bbox[0].asDouble();
      coverage.west = bbox[1].asDouble();
      coverage.north = bbox[2].asDouble();
      coverage.east = bbox[3].asDouble();
      coverage.zoomMin = (*area)[L"zoomMin"].asInt();
      coverage.zoomMax = (*area)[L"zoomMax"].asInt();
      provider.coverageAreas.push_back(coverage);
    }
    response.imageryProviders.push_back(std::move(provider));
  }
  response.copyright = root[L"copyright"].asString();
  return response;
}

boost::shared_ptr<LocationResponse> ReadLocations(Value& root) {
  Value& set = root[L"resourceSets"][0];
  auto response = boost::make_shared<LocationResponse>();
  // This is the service's own figure and need not equal the number of resources read below;
  // ReadAzureLocations counts the places it keeps instead.
  response->estimatedTotal = set[L"estimatedTotal"].asInt();
  Value& list = set[L"resources"];
  for (auto it = list.begin(); it != list.end(); ++it) {
    Value& entry = *it;
    auto location = boost::make_shared<LocationResponse::LocationType>();
    Value& bbox = entry[L"bbox"];
    // Same south, west, north, east order as in the imagery boxes: index 0 is south and index 3 is
    // east.
    location->west = bbox[1].asDouble();
    location->north = bbox[2].asDouble();
    location->east = bbox[3].asDouble();
    location->south = bbox[0].asDouble();
    location->name = entry[L"name"].asString();
    Value& coordinates = entry[L"point"][L"coordinates"];
    // Bing writes a point latitude first, so [47.6, -122.3] becomes latitude 47.6 and longitude
    // -122.3. Azure Maps answers use the opposite order, which is one reason they have a reader of
    // their own.
    location->longitude = coordinates[1].asDouble();
    location->latitude = coordinates[0].asDouble();
    Value& address = entry[L"address"];
    location->address.addressLine = address[L"addressLine"].asString();
    location->address.adminDistrict = address[L"adminDistrict"].asString();
    location->address.adminDistrict2 = address[L"adminDistrict2"].asString();
    location->address.countryRegion = address[L"countryRegion"].asString();
    location->address.formattedAddress = address[L"formattedAddress"].asString();
    location->address.locality = address[L"locality"].asString();
    location->address.postalCode = address[L"postalCode"].asString();
    location->confidence = entry[L"confidence"].asString();
    location->entityType = entry[L"entityType"].asString();
    response->resources.push_back(location);
  }
  return response;
}

ImageryMetadataResponse ImageryMetadataRequest::SendRequestToServer() {
  if (Service() == MapService::Azure) {
    // Azure Maps has no metadata call: what applies (tile size, levels, URL template) comes
    // from the style table. An unknown style is refused as Bing's service refuses it.
    const ImageryStyle* style = FindImageryStyle(imageryType);
    // No exchange takes place here, so the error carries a reason but no HTTP status, and the
    // transport's retries and log lines are not involved.
    if (style == nullptr) {
      ServiceAnswer answer;
      answer.reason = "imagery style " + std::to_string(imageryType) + " is not one of the service";
      throw RestError(ServiceErrorKind::BadRequest, std::move(answer));
    }
    // The URL template in this record does not contain the key.
    return AzureStyleRecord(*style, AzureMapsUrl(), Culture());
  }
  Value root = SendRestRequest(*this);
  return ReadImageryMetadata(root);
}

ImageryMetadataResponse ImageryMetadataRequestForPoint::SendRequestToServer() {
  // The constructor puts a "centerPoint=" parameter into the request, and that is what
  // AzureRequestURL refuses. The throw keeps this request from going on to SendRestRequest, which
  // accepts only answers with Bing's "resourceSets".
  if (Service() == MapService::Azure) {
    (void)AzureRequestURL(*this, AzureMapsUrl());  // throws NotOffered
  }
  Value root = SendRestRequest(*this);
  return ReadImageryMetadata(root);
}

boost::shared_ptr<LocationResponse> LocationRequest::SendRequestToServer() {
  if (Service() == MapService::Azure) {
    // BuildURL has already put the key into the URL; it is passed again so that the transport can
    // remove it from error texts. The culture travels as a header, because the Azure URL leaves it
    // out.
    Value root = SendAzureRequest(BuildURL(), applicationKey, AzureRequestHeaders(*this));
    return ReadAzureLocations(root);
  }
  Value root = SendRestRequest(*this);
  return ReadLocations(root);
}

}  // namespace kelvane::aerotile
