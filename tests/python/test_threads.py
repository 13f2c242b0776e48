"""A library in a host leaves no threads behind: a mosaic joins its download workers, and
GeoTIFFs are compressed on the calling thread unless the host asks for more. (Linux: the
process's threads are counted in /proc/self/task.)"""

import os
import sys
import time

import pytest

import aerotile

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc/self/task")

PARIS = (2.2, 48.8, 2.4, 48.9)


def threads(expected=None):
    """The process's threads; with `expected`, waited for (2 s at most) to come down to it: a
    joined thread can stay listed in /proc for a moment after pthread_join returns."""
    deadline = time.monotonic() + 2.0
    while True:
        count = len(os.listdir("/proc/self/task"))
        if expected is None or count <= expected or time.monotonic() > deadline:
            return count
        time.sleep(0.01)


def test_mosaics_leave_no_threads_behind(service, tmp_path):
    before = threads()
    aerotile.locate("Paris")
    aerotile.TileClient()
    assert threads(before) == before
    aerotile.write_mosaic(str(tmp_path / "streamed.tif"), PARIS, level=12)
    assert threads(before) == before
    picture = aerotile.mosaic(PARIS, level=12)
    picture.write(str(tmp_path / "built.tif"))
    assert threads(before) == before
