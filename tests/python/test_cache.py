"""The disk tile cache through Python: a second mosaic of the same box asks the service for no
tile (the emulator's request log shows it), also through another cache object on the folder,
and gives the same pixels."""

import re

import pytest

import aerotile

from conftest import KEY, Emulator

PARIS = (2.2, 48.8, 2.4, 48.9)


def test_a_second_mosaic_asks_for_no_tile(restore_settings, tmp_path):
    server = Emulator("--verbose")
    try:
        aerotile.configure(root=server.root, key=KEY)
        cache = aerotile.TileCache(tmp_path / "tiles")
        client = aerotile.TileClient(cache=cache)
        first = aerotile.mosaic(PARIS, level=12, client=client)
        count = first.layout.tile_count
        assert cache.stats().stored == count and cache.stats().hits == 0
        second = aerotile.mosaic(PARIS, level=12, client=client)
        assert cache.stats().hits == count and cache.stats().stored == count
        # A new cache object on the folder, as another process would open it.
        other = aerotile.TileCache(tmp_path / "tiles")
        third = aerotile.mosaic(PARIS, level=12, client=aerotile.TileClient(cache=other))
        assert other.stats().hits == count and other.stats().misses == 0
        assert cache.size_bytes() > 0
    finally:
        server.stop()
    assert (first.pixels == second.pixels).all() and (first.pixels == third.pixels).all()
    # Counted in the whole text: the emulator writes a line in pieces, and its threads' pieces
    # may interleave.
    tile_requests = re.findall(r"/tiles/[^ ?]*\.jpeg", "".join(server.log))
    assert len(tile_requests) == count, server.log


def test_answers_say_when_they_come_from_the_cache(service, tmp_path):
    client = aerotile.TileClient()
    assert client.cache is None
    client.cache = aerotile.TileCache(tmp_path / "tiles", max_bytes=1 << 20,
                                      default_lifetime=60, no_imagery_lifetime=0)
    assert client.cache.folder == str(tmp_path / "tiles") and client.cache.max_bytes == 1 << 20
    data, answer = client.download_with_answer("aerial", 5, 16, 11)
    assert not answer.from_cache
    again, answer = client.download_with_answer("aerial", 5, 16, 11)
    assert answer.from_cache and again == data
    client.cache.clear()
    assert client.cache.size_bytes() == 0
    assert not client.download_with_answer("aerial", 5, 16, 11)[1].from_cache
    client.cache = None
    assert client.cache is None


def test_a_cache_folder_that_is_a_file_is_refused(tmp_path):
    (tmp_path / "a-file").write_text("not a folder")
    with pytest.raises(aerotile.Error, match="a-file"):
        aerotile.TileCache(tmp_path / "a-file")
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.TileCache(tmp_path / "tiles", max_bytes=0)
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.TileCache(tmp_path / "tiles", default_lifetime=-1)
    assert aerotile.default_cache_folder()
