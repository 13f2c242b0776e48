"""decode_jpeg and decode_tile: the same samples as DecodeJPEG and DecodeTile called from C++ and
as the tool's `decode`, clear errors for anything else, and the GIL released while they run."""

import glob
import os
import random
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import aerotile

from conftest import HELPER, KEY, data_file, read_data, releases_the_gil, run_cli

SERVICE_TILE = data_file("service", "tile-streetside-256.jpg")
JPEGS = sorted(glob.glob(data_file("jpeg", "*.jpg"))) + [SERVICE_TILE]


def size_of(path):
    match = re.search(r"(\d+)x(\d+)\.jpg$", path)
    return (int(match[1]), int(match[2])) if match else (256, 256)


def reference(mode, path, width, height):
    """The layers DecodeJPEG / DecodeTile give in C++, as (height, width, 3); None if refused."""
    assert os.access(HELPER, os.X_OK), f"the helper {HELPER!r} was not built"
    done = subprocess.run([HELPER, mode, path, str(width), str(height)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    if done.returncode == 1:
        return None
    assert done.returncode == 0, done.stderr
    planes = np.frombuffer(done.stdout, dtype=np.uint8).reshape(3, height, width)
    return planes.transpose(1, 2, 0)


def read_ppm(path):
    with open(path, "rb") as file:
        data = file.read()
    magic, width, height, maximum, pixels = data.split(maxsplit=4)
    assert magic == b"P6" and maximum == b"255"
    return np.frombuffer(pixels, dtype=np.uint8).reshape(int(height), int(width), 3)


@pytest.mark.parametrize("path", JPEGS, ids=os.path.basename)
def test_decode_jpeg_equals_decode_jpeg_in_cpp(path):
    width, height = size_of(path)
    expected = reference("jpeg", path, width, height)
    data = read_data(path)
    if expected is None:
        with pytest.raises(aerotile.DecodeError):
            aerotile.decode_jpeg(data)
        return
    image = aerotile.decode_jpeg(data)
    assert image.dtype == np.uint8 and image.shape == (height, width, 3)
    assert image.flags.c_contiguous
    assert np.array_equal(image, expected)


def test_variants_of_the_stream_are_decoded_exactly_when_decode_jpeg_takes_them(tmp_path):
    # decode_jpeg only sizes the layers from the frame header; DecodeJPEG decides the rest.
    tile = read_data(SERVICE_TILE)
    frame = tile.index(b"\xff\xc0")
    variants = {
        "comment": tile[:2] + b"\xff\xfe\x00\x08remark" + tile[2:],
        "app15": tile[:2] + b"\xff\xef\x00\x04\x01\x02" + tile[2:],
        "fill-byte": tile[:frame] + b"\xff" + tile[frame:],
        "restart-interval": tile[:frame] + b"\xff\xdd\x00\x04\x00\x00" + tile[frame:],
        "extended-sequential": tile[:frame] + b"\xff\xc1" + tile[frame + 2:],
        "no-end": tile[:-2],
    }
    accepted = 0
    for name, data in variants.items():
        path = tmp_path / f"{name}.jpg"
        path.write_bytes(data)
        expected = reference("jpeg", str(path), 256, 256)
        if expected is None:
            with pytest.raises(aerotile.DecodeError):
                aerotile.decode_jpeg(data)
        else:
            assert np.array_equal(aerotile.decode_jpeg(data), expected), name
            accepted += 1
    assert accepted >= 4


def test_the_service_tile_equals_the_tools_decode(tmp_path):
    out = tmp_path / "tile.ppm"
    run_cli("decode", SERVICE_TILE, "-o", str(out))
    image = aerotile.decode_jpeg(read_data(SERVICE_TILE))
    assert image.shape == (256, 256, 3)
    assert np.array_equal(image, read_ppm(out))
    # Not a flat picture: the comparison means something.
    assert len(np.unique(image.reshape(-1, 3), axis=0)) > 1000


def test_every_baseline_fixture_equals_the_tools_decode(tmp_path):
    compared = 0
    for path in JPEGS:
        if reference("jpeg", path, *size_of(path)) is None:
            continue
        out = tmp_path / (os.path.basename(path) + ".ppm")
        run_cli("decode", path, "-o", str(out))
        assert np.array_equal(aerotile.decode_jpeg(read_data(path)), read_ppm(out)), path
        compared += 1
    assert compared >= 10


def test_any_buffer_is_taken():
    data = read_data(SERVICE_TILE)
    expected = aerotile.decode_jpeg(data)
    for buffer in [bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8),
                   memoryview(b"xx" + data)[2:]]:
        assert np.array_equal(aerotile.decode_jpeg(buffer), expected)
        assert np.array_equal(aerotile.decode_tile(buffer), aerotile.decode_tile(data))
    with pytest.raises(TypeError):
        aerotile.decode_jpeg("not bytes")
    with pytest.raises(TypeError):
        aerotile.decode_tile(12)


@pytest.mark.parametrize("path,reason", [
    ("progressive-64x64.jpg", "0xC2, progressive"),
    ("arithmetic-64x64.jpg", "0xC9, arithmetic"),
    ("grey-64x64.jpg", "1 component;"),
    ("four-component-16x16.jpg", "4 components"),
])
def test_refusals_name_their_cause(path, reason):
    with pytest.raises(aerotile.DecodeError, match=reason):
        aerotile.decode_jpeg(read_data("jpeg", path))


def test_damaged_data_gives_decode_errors_never_a_crash():
    data = read_data(SERVICE_TILE)
    # (A stream that lacks only its end-of-image marker is whole: the decoder takes it.)
    for cut in [0, 1, 2, 3, 20, 200, 600, len(data) // 2, len(data) - 3]:
        with pytest.raises(aerotile.DecodeError):
            aerotile.decode_jpeg(data[:cut])
    generator = random.Random(12)
    for _ in range(300):
        damaged = bytearray(data)
        for _ in range(generator.randint(1, 8)):
            damaged[generator.randrange(len(damaged))] = generator.randrange(256)
        for decode in (aerotile.decode_jpeg, aerotile.decode_tile):
            try:
                assert decode(damaged).shape == (256, 256, 3)
            except aerotile.DecodeError:
                pass


def test_max_pixels_bounds_the_memory_taken():
    data = read_data("jpeg", "s420-320x200.jpg")
    with pytest.raises(aerotile.DecodeError, match="max_pixels"):
        aerotile.decode_jpeg(data, max_pixels=320 * 200 - 1)
    assert aerotile.decode_jpeg(data, max_pixels=320 * 200).shape == (200, 320, 3)
    assert aerotile.decode_jpeg(data, max_pixels=None).shape == (200, 320, 3)
    # A frame header that claims 65535 x 65535 pixels over a few bytes is refused at once.
    tile = read_data(SERVICE_TILE)
    frame = tile.index(b"\xff\xc0")
    huge = tile[:frame + 5] + b"\xff\xff\xff\xff" + tile[frame + 9:]
    with pytest.raises(aerotile.DecodeError, match="65535 x 65535"):
        aerotile.decode_jpeg(huge)


def test_decode_tile_equals_decode_tile_in_cpp(emulator, tmp_path):
    sources = [SERVICE_TILE]
    for style in ["road", "aerial-labels"]:
        path = tmp_path / f"{style}.tile"
        run_cli("--root", emulator.root, "--key", KEY, "tile", style, "4", "8", "5", "-o", str(path))
        sources.append(str(path))
    for path in sources:
        image = aerotile.decode_tile(read_data(path))
        assert image.shape == (256, 256, 3) and image.dtype == np.uint8
        assert np.array_equal(image, reference("tile", path, 256, 256)), path
        out = tmp_path / "gdal.ppm"
        run_cli("decode", "--engine", "gdal", path, "-o", str(out))
        assert np.array_equal(image, read_ppm(out)), path


def test_decode_tile_refuses_what_gdal_cannot_open():
    for data in [b"", b"not an image", read_data(SERVICE_TILE)[:100]]:
        with pytest.raises(aerotile.DecodeError):
            aerotile.decode_tile(data)


def test_threads_decode_at_once_with_the_same_results():
    data = read_data(SERVICE_TILE)
    expected = aerotile.decode_jpeg(data)
    expected_tile = aerotile.decode_tile(data)
    failures = []

    def work():
        for _ in range(20):
            if not np.array_equal(aerotile.decode_jpeg(data), expected) or \
                    not np.array_equal(aerotile.decode_tile(data), expected_tile):
                failures.append("different samples")

    threads = [threading.Thread(target=work) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not failures


def test_a_thread_releases_its_decoder_memory_and_decodes_on():
    data = read_data(SERVICE_TILE)
    expected = aerotile.decode_jpeg(data)
    expected_tile = aerotile.decode_tile(data)
    results = []

    def work():
        aerotile.release_thread_decoder_memory()  # before any decode on this thread: nothing
        for _ in range(3):
            results.append(np.array_equal(aerotile.decode_jpeg(data), expected) and
                           np.array_equal(aerotile.decode_tile(data), expected_tile))
            assert aerotile.release_thread_decoder_memory() is None
            aerotile.release_thread_decoder_memory()  # twice in a row

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert results == [True] * 12
    aerotile.release_thread_decoder_memory()
    assert np.array_equal(aerotile.decode_jpeg(data), expected)


def test_the_gil_is_released_while_decoding():
    data = read_data(SERVICE_TILE)
    assert releases_the_gil(lambda: aerotile.decode_jpeg(data), "decode_jpeg")
    assert releases_the_gil(lambda: aerotile.decode_tile(data), "decode_tile")


def test_the_gil_probe_sees_a_function_that_keeps_it():
    # The probe itself can fail: a C function that holds the GIL throughout is never seen.
    data = read_data(SERVICE_TILE) * 200
    assert not releases_the_gil(lambda: data.count(b"\xff\xd9"), "count", attempts=300)


FIRST_CALLS = """
import sys, threading
import aerotile
data = open(sys.argv[1], "rb").read()
start = threading.Barrier(20)
def first_call(decode):
    start.wait()
    decode(data)
threads = [threading.Thread(target=first_call,
                            args=(aerotile.decode_jpeg if i % 2 else aerotile.decode_tile,))
           for i in range(20)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


@pytest.mark.parametrize("run", range(5))
def test_twenty_threads_making_their_first_decode_at_once_never_hang(run):
    # Each run is a fresh interpreter, so every thread's call is the process's first decode.
    try:
        done = subprocess.run([sys.executable, "-c", FIRST_CALLS, SERVICE_TILE],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("twenty first decodes at once hung for 30 s")
    assert done.returncode == 0, done.stderr.decode(errors="replace")
