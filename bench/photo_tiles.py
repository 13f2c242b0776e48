#!/usr/bin/python3
"""Photo-like tiles for the mosaic benchmarks: a loopback server that answers tile requests with
256 x 256 JPEG tiles cut from real photographs (python3-skimage's colour samples, with a tenth
of its grass and gravel photographs laid over them for the fine texture of aerial imagery),
encoded at quality 85 with 4:2:0 chroma like the service's aerial tiles (about 10-15 KB, and
about half their raw size under DEFLATE, as real imagery), and passes every other request
(REST metadata, places) on to the emulator, with the emulator's tile port in the answers
replaced by its own. The tile of a quadkey is always the same one.

    bench/photo_tiles.py EMULATOR_ROOT   # prints "root: http://127.0.0.1:PORT/REST/" when ready
"""
import hashlib
import http.server
import io
import re
import socketserver
import sys
import urllib.parse
import urllib.request

import numpy as np
from PIL import Image
from skimage import data


def photo_tiles(texture_weight=0.1):
    textures = [np.asarray(data.grass()).astype(float), np.asarray(data.gravel()).astype(float)]
    tiles = []
    for name in ("astronaut", "chelsea", "coffee", "rocket", "hubble_deep_field", "ihc",
                 "immunohistochemistry", "retina", "cat"):
        if not hasattr(data, name):
            continue
        try:
            picture = np.asarray(getattr(data, name)())
        except Exception:  # a sample this skimage version cannot load
            continue
        if picture.ndim != 3 or picture.shape[2] < 3:
            continue
        picture = picture[:, :, :3]
        height, width = picture.shape[:2]
        for top in range(0, height - 255, 128):
            for left in range(0, width - 255, 128):
                crop = picture[top:top + 256, left:left + 256].astype(float)
                texture = textures[len(tiles) % 2]
                texture = texture[(top // 2) % 256:(top // 2) % 256 + 256,
                                  (left // 2) % 256:(left // 2) % 256 + 256]
                crop += (texture[:, :, None] - texture.mean()) * texture_weight * 2
                crop = crop.clip(0, 255).astype(np.uint8)
                for variant in (crop, crop[:, ::-1], crop[::-1, :]):
                    out = io.BytesIO()
                    Image.fromarray(np.ascontiguousarray(variant)).save(
                        out, "JPEG", quality=85, subsampling=2)
                    tiles.append(out.getvalue())
    return tiles


def main():
    emulator = sys.argv[1].rstrip("/")
    upstream = urllib.parse.urlsplit(emulator)
    tiles = photo_tiles()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # One write per answer, sent at once (no Nagle delay on keep-alive connections).
        wbufsize = 1 << 16
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_GET(self):
            match = re.match(r"^/tiles/a([0-3]+)\.jpeg", self.path)
            if match:
                digest = hashlib.blake2b(match.group(1).encode(), digest_size=8).digest()
                body = tiles[int.from_bytes(digest, "little") % len(tiles)]
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
            else:
                with urllib.request.urlopen(
                        f"{upstream.scheme}://{upstream.netloc}{self.path}") as answer:
                    body = answer.read()
                    status = answer.status
                # The answers' URLs, with or without JSON's escaped slashes.
                body = re.sub(rb":%d(\\?/)" % upstream.port,
                              rb":%d\1" % self.server.server_address[1], body)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 64

    server = Server(("127.0.0.1", 0), Handler)
    sizes = sorted(len(t) for t in tiles)
    print(f"tiles: {len(tiles)} photo tiles, median {sizes[len(sizes) // 2]} bytes",
          flush=True)
    print(f"root: http://127.0.0.1:{server.server_address[1]}/REST/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
