"""mosaic(), Mosaic.write(), write_mosaic() and plan_mosaic() against the emulator: the same
pixels and georeferencing as the tool's `mosaic`, the library's refusals as exceptions, and
cancellation by the progress callback and by Ctrl-C."""

import os
import signal
import stat
import subprocess
import threading
import time

import numpy as np
import pytest

import aerotile

from conftest import HELPER, KEY, Emulator, releases_the_gil, run_cli

PARIS = (2.2, 48.8, 2.4, 48.9)


def read_raster(path):
    """The samples (height, width, bands) and the geotransform of an image GDAL opens."""
    assert os.access(HELPER, os.X_OK), f"the helper {HELPER!r} was not built"
    done = subprocess.run([HELPER, "raster", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, check=True)
    header, samples = done.stdout.split(b"\n", 1)
    fields = header.split()
    width, height, bands = (int(v) for v in fields[:3])
    transform = tuple(float(v) for v in fields[3:])
    return np.frombuffer(samples, dtype=np.uint8).reshape(height, width, bands), transform


def cli_mosaic(root, path, *arguments):
    run_cli("--root", root, "--key", KEY, "mosaic", *arguments, "-o", str(path), "-q")
    return read_raster(path)


@pytest.mark.parametrize("style,level", [("aerial", 12), ("road", 11), ("aerial-labels", 10)])
def test_a_mosaic_equals_the_tools(service, tmp_path, style, level):
    mosaic = aerotile.mosaic(PARIS, level=level, style=style)
    expected, transform = cli_mosaic(service.root, tmp_path / "cli.tif", "--bbox",
                                     ",".join(map(str, PARIS)), "--level", str(level),
                                     "--style", style)
    assert mosaic.pixels.shape == (expected.shape[0], expected.shape[1], 4)
    assert mosaic.pixels.dtype == np.uint8
    assert np.array_equal(mosaic.pixels[:, :, :3], expected[:, :, :3])
    assert (mosaic.pixels[:, :, 3] == 255).all()
    assert mosaic.geotransform == pytest.approx(transform, rel=1e-12, abs=1e-9)
    assert mosaic.epsg == 3857 and mosaic.level == level and mosaic.style == style
    assert mosaic.attribution.startswith(mosaic.copyright) and mosaic.copyright
    assert mosaic.fetched_tiles == mosaic.layout.tile_count and mosaic.missing_tiles == 0
    assert (mosaic.width, mosaic.height) == (mosaic.layout.window.width,
                                             mosaic.layout.window.height)
    # Not a flat picture: the comparison means something.
    assert len(np.unique(mosaic.pixels.reshape(-1, 4), axis=0)) > 2


def test_written_files_hold_the_mosaic(service, tmp_path):
    mosaic = aerotile.mosaic(PARIS, level=12)
    files = mosaic.write(tmp_path / "paris.tif")
    assert files == [str(tmp_path / "paris.tif")]
    pixels, transform = read_raster(files[0])
    assert np.array_equal(pixels[:, :, :3], mosaic.pixels[:, :, :3])
    assert transform == pytest.approx(mosaic.geotransform, rel=1e-12, abs=1e-9)

    files = mosaic.write(tmp_path / "paris.png")
    assert files[0] == str(tmp_path / "paris.png") and len(files) == 3
    assert all(os.path.exists(f) for f in files)
    assert np.array_equal(read_raster(files[0])[0][:, :, :3], mosaic.pixels[:, :, :3])

    cog = mosaic.write(tmp_path / "paris.cog", format="cog", compression="none")
    assert np.array_equal(read_raster(cog[0])[0][:, :, :3], mosaic.pixels[:, :, :3])
    lossy = mosaic.write(tmp_path / "lossy.tif", compression="jpeg", jpeg_quality=90)
    difference = np.abs(read_raster(lossy[0])[0][:, :, :3].astype(int) -
                        mosaic.pixels[:, :, :3].astype(int))
    assert 0 < difference.max() and difference.mean() < 8

    with pytest.raises(aerotile.InvalidArgument):
        mosaic.write(tmp_path / "paris.bmp")
    with pytest.raises(aerotile.InvalidArgument):
        mosaic.write(tmp_path / "paris.tif", compression="lzma")
    with pytest.raises(aerotile.WriteFailed) as caught:
        mosaic.write(tmp_path / "no" / "such" / "folder" / "paris.tif")
    assert isinstance(caught.value, OSError) and isinstance(caught.value, aerotile.MosaicError)


def read_fifo(path):
    """What a writer puts into the FIFO until it closes it, or what came within a minute."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    data = b""
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            try:
                chunk = os.read(descriptor, 65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                data += chunk
            elif chunk == b"" and data:
                break
            else:
                time.sleep(0.005)
    finally:
        os.close(descriptor)
    return data


def test_special_output_paths_are_written_through_not_replaced(service, tmp_path):
    mosaic = aerotile.mosaic(PARIS, level=10)
    # A link: the file it names gets the image; the link stays a link.
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "out.tif").write_bytes(b"old")
    os.symlink("real/out.tif", tmp_path / "link.tif")
    mosaic.write(tmp_path / "link.tif")
    assert os.path.islink(tmp_path / "link.tif")
    assert np.array_equal(read_raster(tmp_path / "real" / "out.tif")[0][:, :, :3],
                          mosaic.pixels[:, :, :3])
    # A FIFO: its reader gets the image; it stays a FIFO.
    fifo = tmp_path / "pipe.tif"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(read_fifo(fifo)))
    reader.start()
    try:
        aerotile.write_mosaic(fifo, PARIS, level=10)
    finally:
        reader.join()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert received and received[0][:4] == b"II*\0"
    # A character device (the null device, made here when the tests run as root).
    device = tmp_path / "null.png"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        device = None
    if device is not None:
        assert mosaic.write(device) == [str(device)]  # no world file beside a device
        assert stat.S_ISCHR(os.lstat(device).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["real", "link.tif", "pipe.tif"] + (["null.png"] if device else []))


def test_formats_and_compressions_are_the_tools_own(service, tmp_path):
    mosaic = aerotile.mosaic(PARIS, level=11)
    # The tool's names and no others; its checks of names, levels and extensions.
    written = mosaic.write(tmp_path / "z.tif", format="gtiff", compression="zstd",
                           compression_level=3)
    assert np.array_equal(read_raster(written[0])[0][:, :, :3], mosaic.pixels[:, :, :3])
    assert mosaic.write(tmp_path / "auto.tif", format="auto")[0] == str(tmp_path / "auto.tif")
    refused = [
        ({"format": "geotiff"}, "z2.tif", "the formats are auto, gtiff, cog and png"),
        ({"format": "png"}, "m.tif", "named as gtiff but the format is png"),
        ({"format": "cog"}, "x.png", "named as png but the format is cog"),
        ({"compression": "jpeg"}, "x.png", "cannot take jpeg"),
        ({"compression": "deflate", "compression_level": 13}, "x.tif", "outside 1 to 12"),
        ({"compression": "jpeg", "jpeg_quality": 0}, "x.tif", "quality 0 is outside 1 to 100"),
    ]
    for options, name, message in refused:
        with pytest.raises(aerotile.InvalidArgument, match=message):
            mosaic.write(tmp_path / name, **options)
    assert sorted(os.listdir(tmp_path)) == ["auto.tif", "z.tif"]


def test_compression_threads_give_the_same_file(service, tmp_path):
    mosaic = aerotile.mosaic(PARIS, level=12)
    for compression in ("deflate", "zstd", "jpeg"):
        one = mosaic.write(tmp_path / f"one-{compression}.tif", compression=compression)[0]
        eight = mosaic.write(tmp_path / f"eight-{compression}.tif", compression=compression,
                             compression_threads=8)[0]
        # The same pixels (the blocks may lie in another order in the file).
        assert np.array_equal(read_raster(one)[0], read_raster(eight)[0]), compression
    streamed = aerotile.write_mosaic(tmp_path / "streamed.tif", PARIS, level=12,
                                     compression_threads=64).files[0]
    assert np.array_equal(read_raster(streamed)[0][:, :, :3], mosaic.pixels[:, :, :3])
    for threads in (0, -1, 65):
        with pytest.raises(aerotile.InvalidArgument, match="compression_threads must be 1 to 64"):
            mosaic.write(tmp_path / "refused.tif", compression_threads=threads)
        with pytest.raises(aerotile.InvalidArgument, match="compression_threads must be 1 to 64"):
            aerotile.write_mosaic(tmp_path / "refused.tif", PARIS, level=12,
                                  compression_threads=threads)
    assert not (tmp_path / "refused.tif").exists()


def test_whole_tiles_keep_the_services_jpeg_bytes(service, tmp_path):
    written = aerotile.write_mosaic(tmp_path / "w.tif", PARIS, level=11, compression="jpeg",
                                    jpeg_quality=30, whole_tiles=True)
    window = written.layout.window
    assert window.left % 256 == 0 and window.top % 256 == 0
    assert window.width % 256 == 0 and window.height % 256 == 0
    # Pixel for pixel the tiles themselves: not re-encoded at quality 30.
    decoded = aerotile.mosaic(tiles=written.layout.tiles)
    pixels = read_raster(written.files[0])[0][:, :, :3].astype(int)
    assert np.abs(pixels - decoded.pixels[:, :, :3].astype(int)).mean() < 2


def test_the_pixels_are_the_mosaics_own_memory(service, tmp_path):
    mosaic = aerotile.mosaic(PARIS, level=11)
    pixels = mosaic.pixels
    pixels[:10, :, :3] = 0
    assert (mosaic.pixels[:10, :, :3] == 0).all()
    written = read_raster(mosaic.write(tmp_path / "edited.tif")[0])[0]
    assert (written[:10, :, :3] == 0).all() and written[10:, :, :3].any()
    del mosaic  # the array keeps the memory alive
    assert (pixels[:10, :, :3] == 0).all() and pixels.shape[2] == 4


def test_write_mosaic_streams_the_same_image(service, tmp_path):
    written = aerotile.write_mosaic(tmp_path / "streamed.tif", PARIS, level=12)
    assert written.files == [str(tmp_path / "streamed.tif")]
    assert written.fetched_tiles == written.layout.tile_count and written.missing_tiles == 0
    pixels, transform = read_raster(written.files[0])
    mosaic = aerotile.mosaic(PARIS, level=12)
    assert np.array_equal(pixels[:, :, :3], mosaic.pixels[:, :, :3])
    assert written.layout == mosaic.layout


def test_plan_mosaic_decides_what_a_mosaic_makes(service):
    plan = aerotile.plan_mosaic(PARIS, max_size=400)
    assert max(plan.window.width, plan.window.height) <= 400
    assert plan.tiles.count == plan.tile_count and plan.epsg == 3857
    mosaic = aerotile.mosaic(PARIS, max_size=400)
    assert mosaic.layout == plan and mosaic.pixels.shape[:2] == (plan.window.height,
                                                                 plan.window.width)


def test_whole_tiles(service):
    client = aerotile.TileClient()
    mosaic = aerotile.mosaic(tiles=aerotile.TileRange(3, 4, 2, 5, 2), client=client)
    assert mosaic.pixels.shape == (256, 512, 4)
    left = aerotile.decode_jpeg(client.download("aerial", 3, 4, 2))
    right = aerotile.decode_jpeg(client.download("aerial", 3, 5, 2))
    assert np.array_equal(mosaic.pixels[:, :256, :3], left)
    assert np.array_equal(mosaic.pixels[:, 256:, :3], right)
    bounds = aerotile.tile_bounds_mercator(3, 4, 2)
    assert mosaic.geotransform[0] == pytest.approx(bounds.min_x)
    assert mosaic.geotransform[3] == pytest.approx(bounds.max_y)


@pytest.mark.parametrize("arguments,error", [
    ({"bbox": PARIS}, aerotile.InvalidArgument),                           # no level, no size
    ({"bbox": PARIS, "level": 12, "max_size": 100}, aerotile.InvalidArgument),
    ({"bbox": PARIS, "tiles": (3, 0, 0, 1, 1)}, aerotile.InvalidArgument),
    ({}, aerotile.InvalidArgument),
    ({"bbox": PARIS, "level": 24}, aerotile.InvalidArgument),
    ({"bbox": PARIS, "level": 12, "style": "satellite"}, aerotile.InvalidArgument),
    ({"bbox": PARIS, "level": 12, "jobs": 0}, aerotile.InvalidArgument),
    ({"bbox": PARIS, "level": 12, "jobs": 65}, aerotile.InvalidArgument),
    ({"bbox": (2.4, 48.8, 2.2, 48.9), "level": 12}, aerotile.InvalidMosaic),
    ({"bbox": (2.2, 48.9, 2.4, 48.8), "level": 12}, aerotile.InvalidMosaic),
    ({"bbox": (2.2, 95.0, 2.4, 96.0), "level": 12}, aerotile.InvalidMosaic),
    ({"bbox": (2.2, 48.8, 2.2, 48.9), "level": 12}, aerotile.InvalidMosaic),   # no area
    ({"bbox": PARIS, "level": 18}, aerotile.TooManyTiles),
    ({"bbox": PARIS, "level": 14, "max_tiles": 10}, aerotile.TooManyTiles),
])
def test_refused_mosaics(service, arguments, error):
    with pytest.raises(error) as caught:
        aerotile.mosaic(**arguments)
    assert isinstance(caught.value, aerotile.Error) and isinstance(caught.value, ValueError)
    assert str(caught.value)


def test_missing_tiles(restore_settings):
    server = Emulator("--status", "500", "--faults-on", "tiles")
    try:
        aerotile.configure(root=server.root, key=KEY)
        with pytest.raises(aerotile.MissingTiles) as caught:
            aerotile.mosaic(PARIS, level=12, retries=0)
        assert caught.value.missing_tiles == 9 and caught.value.fetched_tiles == 0
        mosaic = aerotile.mosaic(PARIS, level=12, retries=0, allow_missing=True)
        assert mosaic.missing_tiles == 9 and (mosaic.pixels[:, :, 3] == 0).all()
    finally:
        server.stop()


def test_progress_reaches_the_end(service):
    seen = []
    mosaic = aerotile.mosaic(PARIS, level=13, jobs=2, progress=seen.append)
    assert seen and all(isinstance(p, aerotile.MosaicProgress) for p in seen)
    assert [p.done for p in seen] == sorted(p.done for p in seen)
    assert seen[-1] == (mosaic.layout.tile_count, mosaic.layout.tile_count,
                        mosaic.layout.tile_count, 0, 0)


def test_what_the_progress_callback_raises_cancels_the_mosaic(service):
    class Stop(Exception):
        pass

    calls = []

    def stop(progress):
        calls.append(progress)
        raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        aerotile.mosaic(PARIS, level=14, jobs=1, progress=stop)
    assert len(calls) == 1


def test_ctrl_c_cancels_a_mosaic(restore_settings):
    assert threading.current_thread() is threading.main_thread()
    # Every tile takes 3 s, so the mosaic is still fetching when the signal comes.
    server = Emulator("--delay-ms", "3000", "--faults-on", "tiles")
    started, finished = threading.Event(), threading.Event()

    def interrupt():
        if started.wait(60) and not finished.is_set():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt)
    try:
        aerotile.configure(root=server.root, key=KEY)
        client = aerotile.TileClient()
        interrupter.start()
        with pytest.raises(KeyboardInterrupt):
            aerotile.mosaic(PARIS, level=12, jobs=2, client=client,
                            progress=lambda p: started.set())
    finally:
        finished.set()
        started.set()
        interrupter.join(timeout=60)
        server.stop()


def test_the_gil_is_released_while_a_mosaic_is_made(service):
    client = aerotile.TileClient()
    assert releases_the_gil(lambda: aerotile.mosaic(PARIS, level=11, client=client), "mosaic",
                            attempts=500)
