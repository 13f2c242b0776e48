"""Azure Maps from Python against the emulator: the same calls and records as on Bing Maps
(locations, tiles, mosaics georeferenced alike), AerialWithLabels as the composite of imagery and
overlay, attribution as plain text, and the key in no output."""

import urllib.request

import numpy
import pytest

import aerotile

from conftest import KEY, Emulator


@pytest.fixture(scope="module")
def emulator():
    server = Emulator("--key", KEY)
    yield server
    server.stop()


@pytest.fixture
def azure(emulator, restore_settings):
    aerotile.configure(service="azure", root=emulator.azure_root, key=KEY)
    return emulator


def bing(emulator):
    aerotile.configure(service="bing", root=emulator.root, key=KEY)


def test_configure_chooses_the_service_and_its_root(azure):
    now = aerotile.settings()
    assert now.service == "azure"
    assert now.root == azure.azure_root
    assert KEY not in repr(now)
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.configure(service="google")
    assert aerotile.settings().service == "azure"


def test_locations_are_the_same_records_in_the_right_order(azure):
    found = aerotile.locate("Paris")
    bing(azure)
    expected = aerotile.locate("Paris")
    assert len(found) == len(expected) > 0
    for mine, theirs in zip(found, expected):
        assert (mine.latitude, mine.longitude) == pytest.approx((theirs.latitude, theirs.longitude))
        assert (mine.west, mine.south, mine.east, mine.north) == pytest.approx(
            (theirs.west, theirs.south, theirs.east, theirs.north))
        assert mine.entity_type == theirs.entity_type
    aerotile.configure(service="azure", root=azure.azure_root)
    here = aerotile.locate(lat=48.8584, lon=2.2945)
    assert len(here) >= 1
    place = here[0]
    assert 48 < place.latitude < 49 and 2 < place.longitude < 3
    assert place.address.locality == "Paris"


def test_tiles_follow_their_bytes(azure):
    client = aerotile.TileClient()
    assert client.levels("aerial") == (1, 19)
    assert client.download("aerial", 5, 16, 11)[:2] == b"\xff\xd8"
    assert client.download("road", 5, 16, 11)[:8] == b"\x89PNG\r\n\x1a\n"
    # AerialWithLabels is the composite, as one PNG.
    assert client.download("aerial-labels", 5, 16, 11)[:8] == b"\x89PNG\r\n\x1a\n"
    _, answer = client.download_with_answer("aerial", 5, 16, 11)
    assert answer.capture_dates


def overlay_tile(emulator, level, x, y):
    """The overlay tile as RGBA, straight from the emulator and decoded by GDAL."""
    from osgeo import gdal
    url = (f"{emulator.azure_root}map/tile?api-version=2024-04-01&tilesetId="
           f"microsoft.base.hybrid.road&zoom={level}&x={x}&y={y}&tileSize=256"
           f"&subscription-key={KEY}")
    with urllib.request.urlopen(url, timeout=30) as answer:
        data = answer.read()
    name = f"/vsimem/overlay-{level}-{x}-{y}.png"
    gdal.FileFromMemBuffer(name, data)
    dataset = gdal.Open(name)
    table = dataset.GetRasterBand(1).GetColorTable()
    if dataset.RasterCount == 1 and table is not None:
        lut = numpy.array([table.GetColorEntry(i) for i in range(table.GetCount())],
                          dtype=numpy.uint8)
        index = dataset.GetRasterBand(1).ReadAsArray()
        rgba = lut[index]
    else:
        rgba = numpy.dstack([dataset.GetRasterBand(b + 1).ReadAsArray() for b in range(4)])
    gdal.Unlink(name)
    return rgba


def test_mosaics_of_the_three_styles_match_bings_grid(azure):
    bbox = (2.25, 48.82, 2.42, 48.9)
    mosaics = {style: aerotile.mosaic(bbox, level=11, style=style)
               for style in ("aerial", "aerial-labels", "road")}
    bing(azure)
    for style, mine in mosaics.items():
        theirs = aerotile.mosaic(bbox, level=11, style=style)
        assert (mine.width, mine.height) == (theirs.width, theirs.height), style
        assert mine.geotransform == theirs.geotransform, style
        assert mine.epsg == theirs.epsg
        assert mine.missing_tiles == 0
        for text in mine.attributions:
            assert "<" not in text and "&copy;" not in text and text.strip() == text
        assert any("\u00a9" in text for text in mine.attributions), mine.attributions


def test_aerial_with_labels_pixels_are_the_composite(azure):
    tiles = aerotile.TileRange(6, 32, 22, 33, 22)
    aerial = aerotile.mosaic(tiles=tiles, style="aerial").pixels.astype(numpy.uint32)
    labelled = aerotile.mosaic(tiles=tiles, style="aerial-labels").pixels
    overlay = numpy.hstack([overlay_tile(azure, 6, 32, 22), overlay_tile(azure, 6, 33, 22)])
    alpha = overlay[:, :, 3:4].astype(numpy.uint32)
    expected = (overlay[:, :, :3] * alpha + aerial[:, :, :3] * (255 - alpha) + 127) // 255
    assert (alpha > 0).sum() > 100  # the overlay draws something here
    numpy.testing.assert_array_equal(labelled[:, :, :3], expected.astype(numpy.uint8))


def test_failures_are_typed_and_never_show_the_key(azure):
    aerotile.configure(key="not-the-key-0123456789")
    with pytest.raises(aerotile.KeyRefused) as refused:
        aerotile.locate("Paris")
    assert "not-the-key-0123456789" not in str(refused.value)
    with pytest.raises(aerotile.NotOffered):
        aerotile.imagery_metadata("aerial", lat=48.0, lon=2.0, zoom=10)
