"""aerotile: the Bing Maps REST services, map tiles and tile decoding, for Python.

    import aerotile
    aerotile.configure(key="...")                 # root, key, culture, ca_bundle, tiles_over_https
    aerotile.quadkey(3, 4, 2)                     # '120'
    meta = aerotile.imagery_metadata("aerial")
    places = aerotile.locate("Paris")             # or locate(lat=48.85, lon=2.35)
    client = aerotile.TileClient()
    data = client.download("aerial", 3, 4, 2)     # the tile's bytes
    rgb = aerotile.decode_jpeg(data)              # numpy uint8, (256, 256, 3)
    m = aerotile.mosaic((2.2, 48.8, 2.4, 48.9), level=12)   # m.pixels (h, w, 4), m.geotransform
    m.write("paris.tif")                          # a GeoTIFF in EPSG:3857, m.attribution with it
    cached = aerotile.TileClient(cache=aerotile.TileCache("tiles"))

The key comes from the environment variable AEROTILE_KEY when it is set at import, as the
command-line tool takes it; configure(key=...) sets another. Without a key, every call that would
ask the service raises KeyRefused before anything is sent.

Styles are "aerial", "aerial-labels" and "road", or the service's names ("Aerial",
"AerialWithLabels", "Road"), in any case; STYLES lists them. Every failure raises a subclass of
aerotile.Error. Requests, downloads, decodes and mosaics release the GIL, so threads run them in
parallel.
"""

from ._errors import (BadRequest, CannotConnect, CannotStore, Cancelled, DecodeError, Error,
                      InvalidArgument, InvalidMosaic, KeyRefused, MissingTiles, MosaicError,
                      NoImagery, NotFound, NotOffered, OutOfRange, ServiceError, ServiceFailure,
                      Throttled, TooManyTiles, UnreadableAnswer, WriteFailed)
from ._records import (Address, CoverageArea, GeoBox, ImageryMetadata, ImageryProvider, LatLon,
                       LevelRange, Location, Locations, Mercator, MercatorBox, MosaicLayout,
                       MosaicProgress, MosaicWritten, Pixel, PixelWindow, Settings, Style,
                       ThrottleRetry, Tile, TileAnswer, TileCacheStats, TileRange)
from ._aerotile import (__version__, EARTH_RADIUS, MAX_LATITUDE, MAX_LEVEL, MAX_LONGITUDE,
                        MERCATOR_HALF_WIDTH, MIN_LATITUDE, MIN_LEVEL, MIN_LONGITUDE, STYLES,
                        TILE_SIZE, Mosaic, TileCache, TileClient, check_bbox, clip_latitude,
                        clip_longitude, configure, decode_jpeg, decode_tile, default_cache_folder,
                        ground_resolution, imagery_metadata, lat_lon_to_pixel, lat_lon_to_tile,
                        locate, map_size, mercator_resolution, mercator_to_pixel, mosaic,
                        pixel_to_lat_lon, pixel_to_mercator, pixel_to_tile, plan_mosaic, quadkey,
                        quadkey_to_tile, release_thread_decoder_memory, settings, tile_bounds,
                        tile_bounds_mercator, tile_count_per_side, tile_to_pixel, tiles_covering,
                        write_mosaic)


def _key_from_the_environment():
    import os
    key = os.environ.get("AEROTILE_KEY", "")
    if key and not settings().key:
        configure(key=key)


_key_from_the_environment()

__all__ = [name for name in dir() if not name.startswith("_")]
