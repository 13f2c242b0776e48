"""The application key as a script gives it: from AEROTILE_KEY at import, as the tool takes it,
and without one no request leaves; arguments the service would refuse are refused first."""

import os
import subprocess
import sys

import pytest

import aerotile
from conftest import Emulator

PARIS = (2.2, 48.8, 2.4, 48.9)


def key_at_import(environment):
    done = subprocess.run([sys.executable, "-c", "import aerotile; print(aerotile.settings().key)"],
                          env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, check=True)
    return done.stdout.decode().strip()


def test_the_key_comes_from_the_environment_at_import():
    environment = {k: v for k, v in os.environ.items() if k != "AEROTILE_KEY"}
    assert key_at_import(environment) == ""
    assert key_at_import({**environment, "AEROTILE_KEY": "env-key-0123456789"}) == \
        "env-key-0123456789"


@pytest.fixture(scope="module")
def verbose_emulator():
    server = Emulator("--verbose")
    yield server
    server.stop()


@pytest.mark.parametrize("call", [
    lambda: aerotile.imagery_metadata("aerial"),
    lambda: aerotile.imagery_metadata("road", lat=48.85, lon=2.35, zoom=10),
    lambda: aerotile.locate("Paris"),
    lambda: aerotile.locate(lat=48.85, lon=2.35),
    lambda: aerotile.TileClient(),
    lambda: aerotile.plan_mosaic(PARIS, level=8),
    lambda: aerotile.mosaic(PARIS, level=8),
], ids=["metadata", "metadata_at_a_point", "locate", "locate_a_point", "tile_client",
        "plan_mosaic", "mosaic"])
def test_without_a_key_nothing_is_sent(verbose_emulator, restore_settings, call):
    aerotile.configure(root=verbose_emulator.root, key="")
    with pytest.raises(aerotile.KeyRefused, match="no application key.*AEROTILE_KEY"):
        call()
    assert verbose_emulator.requests == []


@pytest.mark.parametrize("call", [
    lambda: aerotile.locate(lat=120, lon=0),
    lambda: aerotile.locate(lat=-90.5, lon=0),
    lambda: aerotile.locate(lat=0, lon=180.5),
    lambda: aerotile.locate(lat=float("nan"), lon=0),
    lambda: aerotile.imagery_metadata("aerial", lat=0, lon=200, zoom=5),
    lambda: aerotile.imagery_metadata("aerial", lat=95, lon=0, zoom=5),
    lambda: aerotile.imagery_metadata("aerial", lat=0, lon=0, zoom=0),
    lambda: aerotile.imagery_metadata("aerial", lat=0, lon=0, zoom=22),
])
def test_coordinates_are_checked_before_sending(verbose_emulator, restore_settings, call):
    aerotile.configure(root=verbose_emulator.root, key="python-test-key")
    with pytest.raises(aerotile.InvalidArgument, match="outside"):
        call()
    assert verbose_emulator.requests == []
