"""Quadkeys and the tile-system math, both ways, as the module binds them."""

import math
import os
import re

import pytest

import aerotile

from conftest import run_cli

# (level, x, y, quadkey): the service's documented example and the corners of a few levels.
QUADKEYS = [
    (3, 3, 5, "213"),
    (3, 4, 2, "120"),
    (1, 0, 0, "0"),
    (1, 1, 1, "3"),
    (2, 3, 0, "11"),
    (23, 2**23 - 1, 2**23 - 1, "3" * 23),
    (23, 0, 2**23 - 1, "2" * 23),
]


@pytest.mark.parametrize("level,x,y,key", QUADKEYS)
def test_quadkey_both_ways(level, x, y, key):
    assert aerotile.quadkey(level, x, y) == key
    assert aerotile.quadkey_to_tile(key) == (level, x, y)
    tile = aerotile.quadkey_to_tile(key)
    assert (tile.level, tile.x, tile.y) == (level, x, y)


def test_quadkey_matches_the_tool():
    for level, x, y, _ in QUADKEYS:
        assert run_cli("quadkey", str(level), str(x), str(y)).decode().strip() == \
            aerotile.quadkey(level, x, y)


@pytest.mark.parametrize("call", [
    lambda: aerotile.quadkey(0, 0, 0),
    lambda: aerotile.quadkey(24, 0, 0),
    lambda: aerotile.quadkey(-1, 0, 0),
    lambda: aerotile.quadkey(3, 8, 0),
    lambda: aerotile.quadkey(3, 0, -1),
    lambda: aerotile.quadkey_to_tile(""),
    lambda: aerotile.quadkey_to_tile("0124"),
    lambda: aerotile.quadkey_to_tile("0" * 24),
    lambda: aerotile.lat_lon_to_pixel(float("nan"), 0.0, 3),
    lambda: aerotile.map_size(0),
    lambda: aerotile.tile_to_pixel(2, 4, 0),
    lambda: aerotile.tile_bounds(2, 0, 2**32),
    lambda: aerotile.tiles_covering((10.0, 0.0, -10.0, 1.0), 5),
    lambda: aerotile.tiles_covering((0.0, 1.0, 1.0, 0.0), 5),
])
def test_invalid_arguments_raise_invalid_argument(call):
    with pytest.raises(aerotile.InvalidArgument) as caught:
        call()
    assert isinstance(caught.value, ValueError)
    assert isinstance(caught.value, aerotile.Error)
    assert str(caught.value)


@pytest.mark.parametrize("call, words", [
    (lambda: aerotile.quadkey(3, -1, 2), "column -1 is outside level 3 (columns 0 to 7)"),
    (lambda: aerotile.quadkey(3, 8, 2), "column 8 is outside level 3 (columns 0 to 7)"),
    (lambda: aerotile.quadkey(2, 0, -5), "row -5 is outside level 2 (rows 0 to 3)"),
])
def test_a_tile_outside_its_level_names_the_levels_range(call, words):
    with pytest.raises(aerotile.InvalidArgument) as caught:
        call()
    assert str(caught.value) == words


def test_a_bad_quadkey_character_is_named():
    with pytest.raises(aerotile.InvalidArgument, match="4"):
        aerotile.quadkey_to_tile("0124")


def test_points_pixels_and_tiles():
    assert aerotile.lat_lon_to_pixel(0.0, 0.0, 1) == (256.0, 256.0)
    assert aerotile.map_size(1) == 512 and aerotile.map_size(23) == 2**31
    assert aerotile.tile_count_per_side(3) == 8
    x, y = aerotile.lat_lon_to_pixel(aerotile.MAX_LATITUDE, -180.0, 5)
    assert (x, y) == (0.0, 0.0)
    # A pole and a longitude beyond 180 are clipped, not refused.
    assert aerotile.lat_lon_to_pixel(90.0, 540.0, 2) == (1024.0, 0.0)

    point = aerotile.pixel_to_lat_lon(256.0, 256.0, 1)
    assert point.latitude == pytest.approx(0.0, abs=1e-9)
    assert point.longitude == pytest.approx(0.0, abs=1e-9)
    for latitude, longitude in [(47.6062, -122.3321), (-33.8688, 151.2093), (0.5, 179.9)]:
        px, py = aerotile.lat_lon_to_pixel(latitude, longitude, 17)
        back = aerotile.pixel_to_lat_lon(px, py, 17)
        assert back == pytest.approx((latitude, longitude), abs=1e-9)
        tile = aerotile.lat_lon_to_tile(latitude, longitude, 17)
        assert tile == aerotile.pixel_to_tile(px, py, 17)
        corner = aerotile.tile_to_pixel(*tile)
        assert corner.x <= px < corner.x + 256 and corner.y <= py < corner.y + 256
        bounds = aerotile.tile_bounds(*tile)
        assert bounds.west <= longitude <= bounds.east
        assert bounds.south <= latitude <= bounds.north


def test_mercator():
    half = aerotile.MERCATOR_HALF_WIDTH
    assert aerotile.pixel_to_mercator(0.0, 0.0, 1) == pytest.approx((-half, half))
    assert aerotile.mercator_to_pixel(0.0, 0.0, 3) == pytest.approx((1024.0, 1024.0))
    assert aerotile.mercator_resolution(1) == pytest.approx(2 * math.pi * aerotile.EARTH_RADIUS / 512)
    assert aerotile.ground_resolution(60.0, 1) == pytest.approx(aerotile.mercator_resolution(1) / 2)
    box = aerotile.tile_bounds_mercator(1, 1, 0)
    assert box == pytest.approx((0.0, 0.0, half, half))
    assert (box.min_x, box.max_y) == pytest.approx((0.0, half))


def test_tiles_covering():
    tiles = aerotile.tiles_covering((-180.0, -90.0, 180.0, 90.0), 2)
    assert tiles == (2, 0, 0, 3, 3) and tiles.count == 16
    paris = aerotile.tiles_covering(aerotile.GeoBox(2.2, 48.8, 2.4, 48.9), 12)
    assert paris.level == 12 and paris.count == (paris.max_x - paris.min_x + 1) * \
        (paris.max_y - paris.min_y + 1)
    for corner in [(2.2, 48.8), (2.4, 48.9)]:
        tile = aerotile.lat_lon_to_tile(corner[1], corner[0], 12)
        assert paris.min_x <= tile.x <= paris.max_x and paris.min_y <= tile.y <= paris.max_y
    # A point still gets the tile it lies in.
    assert aerotile.tiles_covering((10.0, 10.0, 10.0, 10.0), 7).count == 1


def test_check_bbox_names_the_fault():
    aerotile.check_bbox((-180.0, -90.0, 180.0, 90.0))
    for bbox, words in [((0.0, 95.0, 1.0, 96.0), "95"), ((10.0, 0.0, -10.0, 1.0), "antimeridian"),
                        ((0.0, 2.0, 1.0, 1.0), "south"), ((float("nan"), 0.0, 1.0, 1.0), "")]:
        with pytest.raises(aerotile.InvalidArgument, match=words):
            aerotile.check_bbox(bbox)


def test_styles_come_from_the_library_table():
    assert [s.name for s in aerotile.STYLES] == ["aerial", "aerial-labels", "road"]
    assert [s.set_name for s in aerotile.STYLES] == ["Aerial", "AerialWithLabels", "Road"]
    assert all(s.description for s in aerotile.STYLES)


def test_the_version_is_the_librarys():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as file:
        version = re.search(r"project\(aerotile VERSION ([0-9.]+)", file.read())[1]
    assert aerotile.__version__ == version
