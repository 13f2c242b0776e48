// Compiles every public header together with nothing but Boost and the standard library:
// proof that no third-party header leaks into the interface.
#include <aerotile/Export.h>
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/JPEGDecoder.h>
#include <aerotile/JpegImage.h>
#include <aerotile/LocationResponse.h>
#include <aerotile/Mosaic.h>
#include <aerotile/MosaicWriter.h>
#include <aerotile/OutputFile.h>
#include <aerotile/RestRequest.h>
#include <aerotile/Settings.h>
#include <aerotile/TileCache.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileDecoder.h>
#include <aerotile/TileSystem.h>
#include <kelvane/common/ObjectBase.h>
#include <kelvane/jsonlib/Json.h>
#include <kerr/KerrException.h>
#include <kerr/MessageLog.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktim/PreciseTime.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>
