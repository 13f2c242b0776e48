"""The plain records that aerotile's functions return.

Points, tiles and boxes are named tuples, so they unpack like tuples; the service's answers
are frozen dataclasses with the fields of the library's records, in snake_case.
"""

from dataclasses import dataclass, field
from typing import List, NamedTuple, Tuple


class Tile(NamedTuple):
    """A tile address without its style."""
    level: int
    x: int
    y: int


class Pixel(NamedTuple):
    """A global pixel position at some level; fractions say where in the pixel a point lies."""
    x: float
    y: float


class LatLon(NamedTuple):
    """A point in degrees."""
    latitude: float
    longitude: float


class Mercator(NamedTuple):
    """A point in EPSG:3857 metres: x eastwards, y northwards."""
    x: float
    y: float


class GeoBox(NamedTuple):
    """A box in degrees, west, south, east, north."""
    west: float
    south: float
    east: float
    north: float


class MercatorBox(NamedTuple):
    """A box in EPSG:3857 metres."""
    min_x: float
    min_y: float
    max_x: float
    max_y: float


class TileRange(NamedTuple):
    """The tiles of one level from column min_x to max_x and row min_y to max_y, both included."""
    level: int
    min_x: int
    min_y: int
    max_x: int
    max_y: int

    @property
    def count(self) -> int:
        return (self.max_x - self.min_x + 1) * (self.max_y - self.min_y + 1)


class LevelRange(NamedTuple):
    """The levels of detail a style serves, both ends included."""
    min: int
    max: int


class TileAnswer(NamedTuple):
    """What the service said about a tile it delivered: the HTTP status, whether it is the
    service's no-imagery placeholder, the bytes stored, whether they came from the client's
    TileCache, and when the pictures were taken (the header X-VE-TILEMETA-CaptureDatesRange,
    e.g. "10/21/2022-10/21/2022"; "" when none)."""
    status: int
    no_imagery: bool
    bytes: int
    from_cache: bool
    capture_dates: str


class TileCacheStats(NamedTuple):
    """What one TileCache object did since it was opened, in this process."""
    hits: int
    no_imagery_hits: int
    misses: int
    revalidated: int
    replaced: int
    stored: int
    not_stored: int
    ignored_files: int
    evicted: int


@dataclass(frozen=True)
class Style:
    """An imagery style: its short name, the service's name of its imagery set, a description."""
    name: str
    set_name: str
    description: str


class ThrottleRetry(NamedTuple):
    """How a throttled REST request is retried: max_retries after the first attempt, waits
    doubling from first_wait seconds, each cut to max_wait, all together at most
    max_total_wait (a Retry-After from the service replaces a wait)."""
    max_retries: int = 3
    first_wait: float = 1.0
    max_wait: float = 10.0
    max_total_wait: float = 20.0


@dataclass(frozen=True)
class Settings:
    """The library's settings; the key never appears in the text of the record."""
    root: str
    key: str = field(repr=False)
    culture: str
    ca_bundle: str
    tiles_over_https: bool
    throttle_retries: ThrottleRetry
    # "bing" or "azure"; root and key are that service's.
    service: str = "bing"

    def __repr__(self) -> str:
        return (f"Settings(root={self.root!r}, key={'<set>' if self.key else '<empty>'}, "
                f"culture={self.culture!r}, ca_bundle={self.ca_bundle!r}, "
                f"tiles_over_https={self.tiles_over_https!r}, "
                f"throttle_retries={self.throttle_retries!r}, service={self.service!r})")


@dataclass(frozen=True)
class CoverageArea:
    """Where and at which levels a provider's pictures are used; the box in degrees."""
    south: float
    west: float
    north: float
    east: float
    zoom_min: int
    zoom_max: int


@dataclass(frozen=True)
class ImageryProvider:
    """A provider whose attribution must be shown with its pictures."""
    attribution: str
    coverage_areas: List[CoverageArea]


@dataclass(frozen=True)
class ImageryMetadata:
    """How the tiles of an imagery style are served. Members the answer lacks are 0 and empty."""
    image_url: str
    image_url_subdomains: List[str]
    image_width: int
    image_height: int
    zoom_min: int
    zoom_max: int
    imagery_providers: List[ImageryProvider]
    copyright: str


@dataclass(frozen=True)
class Address:
    """The address of a location."""
    address_line: str
    admin_district: str
    admin_district2: str
    country_region: str
    formatted_address: str
    locality: str
    postal_code: str


@dataclass(frozen=True)
class Location:
    """One place the service found: its name, point, box (degrees) and address."""
    name: str
    latitude: float
    longitude: float
    west: float
    south: float
    east: float
    north: float
    address: Address
    confidence: str
    entity_type: str

    @property
    def bbox(self) -> GeoBox:
        return GeoBox(self.west, self.south, self.east, self.north)


@dataclass(frozen=True)
class Locations:
    """The places a location request found, in the service's order; estimated_total is the
    service's own estimate of the number of matches, which need not be len(resources)."""
    estimated_total: int
    resources: List[Location]

    def __len__(self) -> int:
        return len(self.resources)

    def __iter__(self):
        return iter(self.resources)

    def __getitem__(self, index):
        return self.resources[index]


class PixelWindow(NamedTuple):
    """A rectangle of global pixels at one level: columns left to left + width - 1, rows top
    to top + height - 1."""
    left: int
    top: int
    width: int
    height: int


class MosaicProgress(NamedTuple):
    """How far a mosaic is: tiles done (fetched + missing) of total."""
    total: int
    done: int
    fetched: int
    missing: int
    no_imagery: int


@dataclass(frozen=True)
class MosaicLayout:
    """What a mosaic covers: its style, level, window of global pixels, the tiles under it,
    GDAL's geotransform in EPSG:3857 metres and the extent; the copyright and the providers'
    attributions, which the service's terms ask to be shown with the picture, and the two in
    one line (attribution)."""
    style: str
    level: int
    window: PixelWindow
    tiles: TileRange
    tile_count: int
    geotransform: Tuple[float, float, float, float, float, float]
    epsg: int
    extent: MercatorBox
    copyright: str
    attributions: List[str]
    attribution: str


@dataclass(frozen=True)
class MosaicWritten:
    """What write_mosaic() wrote: the files (the image first), the layout and the counts."""
    files: List[str]
    layout: MosaicLayout
    fetched_tiles: int
    missing_tiles: int
    no_imagery_tiles: int
