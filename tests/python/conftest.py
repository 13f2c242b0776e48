"""What the Python suites share: the command-line tool, the emulator as a child process, the
test data, and settings that are put back after each test."""

import functools
import os
import selectors
import subprocess
import sys
import threading
import time
import types
from collections import deque

import pytest

import aerotile

CLI = os.environ.get("AEROTILE_CLI", "")
HELPER = os.environ.get("AEROTILE_DECODE_HELPER", "")
DATA = os.environ.get("AEROTILE_TEST_DATA", os.path.join(os.path.dirname(__file__), "..", "data"))
KEY = "python-test-key"
SERVICE_TILE_NAME = "tile-streetside-256.jpg"


def run_cli(*args, timeout=120, check=True):
    """Runs the command-line tool; its standard output as bytes."""
    assert os.access(CLI, os.X_OK), f"the tool {CLI!r} was not built"
    done = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"aerotile {' '.join(args)} failed ({done.returncode}): "
                             f"{done.stderr.decode(errors='replace')}")
    return done.stdout


class Emulator:
    """`aerotile serve --port 0` with the given options, stopped by closing its input."""

    def __init__(self, *options):
        assert os.access(CLI, os.X_OK), f"the tool {CLI!r} was not built"
        self.process = subprocess.Popen(
            [CLI, "serve", "--port", "0", "--until-stdin-eof", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Standard error is drained all along, so a verbose emulator never blocks on a full
        # pipe; with --verbose it holds one line per request.
        self.log = []
        self._drain = threading.Thread(target=self._read_log, daemon=True)
        self._drain.start()
        self.root = self._first_line(timeout=20)
        assert self.root.startswith("http://127.0.0.1:") and self.root.endswith("/REST/"), \
            self.root
        # Azure Maps' paths are on the same port, below "/".
        self.azure_root = self.root[:-len("REST/")]

    @property
    def requests(self):
        """The request lines of the log ("GET /path?query -> status ..."), without its notes."""
        return [line for line in self.log if " -> " in line]

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.decode(errors="replace"))

    def _first_line(self, timeout):
        line = b""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    self.stop()
                    raise AssertionError("the emulator printed no root")
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    self.stop()
                    raise AssertionError("the emulator ended before printing its root: "
                                         + "".join(self.log))
                line += byte
        return line.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._drain.join(timeout=20)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()


@pytest.fixture
def restore_settings():
    """Puts the library's settings back as they were before the test."""
    before = aerotile.settings()
    yield
    aerotile.configure(service=before.service, root=before.root, key=before.key,
                       culture=before.culture,
                       ca_bundle=before.ca_bundle, tiles_over_https=before.tiles_over_https,
                       throttle_retries=before.throttle_retries)


@pytest.fixture(scope="module")
def emulator():
    server = Emulator()
    yield server
    server.stop()


@pytest.fixture
def service(emulator, restore_settings):
    """The library pointed at the module's emulator, with a key."""
    aerotile.configure(root=emulator.root, key=KEY)
    return emulator


def data_file(*parts):
    return os.path.join(DATA, *parts)


def read_data(*parts):
    with open(data_file(*parts), "rb") as file:
        return file.read()


def releases_the_gil(call, name, attempts=5000):
    """Whether another thread ran Python code while `call` was inside the extension function
    `name`.

    The worker's profile hook is a chain of C functions (print into a deque), so no Python
    code runs, and the GIL cannot change hands, between the hook's "c_call" for `name` and its
    "c_return". Seeing "c_call" of `name` as the worker's latest event from this thread
    therefore proves that the function let go of the GIL; a function that keeps it can never
    be seen that way, however the threads are scheduled."""
    last_event = deque(maxlen=6)  # print's six writes: frame, " ", event, " ", function, "\n"
    sink = types.SimpleNamespace(write=last_event.append)
    seen = [False]

    def worker():
        sys.setprofile(functools.partial(print, file=sink))
        try:
            for _ in range(attempts):
                if seen[0]:
                    break
                call()
        finally:
            sys.setprofile(None)

    thread = threading.Thread(target=worker)
    thread.start()
    while thread.is_alive() and not seen[0]:
        pieces = list(last_event)
        if len(pieces) == 6 and pieces[2] == "c_call" and name in pieces[4]:
            seen[0] = True
    thread.join(timeout=120)
    return seen[0]
