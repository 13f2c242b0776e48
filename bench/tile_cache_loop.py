#!/usr/bin/python3
"""A host's download loop with and without the tile cache: 1024 tiles (32 x 32 of level 10)
one after another through one TileClient, from the emulator on loopback, rounds interleaved.

    PYTHONPATH=build/test/python bench/tile_cache_loop.py [path/to/aerotile] [rounds]

Every tile is fetched once before the timed rounds, so the emulator serves them from memory;
"cold" is the first loop through the cache (each tile fetched and written)."""

import statistics
import subprocess
import sys
import tempfile
import time

import aerotile

tool = sys.argv[1] if len(sys.argv) > 1 else "build/test/bin/aerotile"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7

server = subprocess.Popen([tool, "serve", "--port", "0"], stdout=subprocess.PIPE, text=True)
try:
    root = server.stdout.readline().strip()
    aerotile.configure(root=root, key="k")
    tiles = [(10, 520 + i % 32, 350 + i // 32) for i in range(1024)]
    with tempfile.TemporaryDirectory() as folder:
        plain = aerotile.TileClient()
        cached = aerotile.TileClient(cache=aerotile.TileCache(folder))

        def loop(client):
            start = time.perf_counter()
            for tile in tiles:
                client.download("aerial", *tile)
            return time.perf_counter() - start

        loop(plain)
        cold = loop(cached)
        times = {"nocache": [], "warm": []}
        for _ in range(rounds):
            times["nocache"].append(loop(plain))
            times["warm"].append(loop(cached))
        print(f"1024 tiles, medians of {rounds} interleaved rounds")
        print(f"  cold cache  {cold:.3f} s (one round)")
        for name, values in times.items():
            print(f"  {name:10s}  {statistics.median(values):.3f} s")
        print(f"  {cached.cache.stats()}")
finally:
    server.terminate()
    server.wait()
