"""Answers the emulator does not give, from a small HTTP server in this process: tiles without
imagery and an answer that is not JSON. The server runs on a Python thread, so every exchange
here also needs the module to let go of the GIL while it waits."""

import http.server
import json
import threading

import pytest

import aerotile

from conftest import KEY, read_data, SERVICE_TILE_NAME

PLACEHOLDER = read_data("jpeg", "s420-16x16.jpg")
TILE = read_data("service", SERVICE_TILE_NAME)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        if "centerPoint=" in self.path:
            self.answer(200, b"<html>a captive portal</html>", "text/html")
        elif self.path.startswith("/REST/v1/Imagery/Metadata/"):
            resource = {"imageHeight": 256, "imageWidth": 256, "zoomMin": 1, "zoomMax": 19,
                        "imageUrl": f"http://127.0.0.1:{port}/tiles/{{subdomain}}/a{{quadkey}}.jpeg",
                        "imageUrlSubdomains": ["t0"], "imageryProviders": None}
            body = {"authenticationResultCode": "ValidCredentials", "copyright": "scripted",
                    "resourceSets": [{"estimatedTotal": 1, "resources": [resource]}],
                    "statusCode": 200, "statusDescription": "OK"}
            self.answer(200, json.dumps(body).encode(), "application/json")
        elif self.path.startswith("/tiles/t0/a"):
            quadkey = self.path[len("/tiles/t0/a"):].split(".")[0]
            if set(quadkey) == {"0"}:
                self.answer(200, PLACEHOLDER, "image/jpeg", [("X-VE-Tile-Info", "no-tile")])
            else:
                self.answer(200, TILE, "image/jpeg")
        elif self.path.startswith("/REST/v1/Locations"):
            # A service that repeats the key it was sent, in upper case.
            key = self.path.split("key=")[-1].split("&")[0].upper()
            body = {"authenticationResultCode": "InvalidCredentials " + key,
                    "statusDescription": "Unauthorized",
                    "errorDetails": [f"Access was denied for key={key}."]}
            self.answer(401, json.dumps(body).encode(), "application/json")
        else:
            self.answer(404, b"", "text/plain")


@pytest.fixture(scope="module")
def scripted():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/REST/"
    server.shutdown()
    server.server_close()
    thread.join(timeout=20)


@pytest.fixture
def client(scripted, restore_settings):
    aerotile.configure(root=scripted, key=KEY)
    return aerotile.TileClient()


def test_a_tile_without_imagery_raises_no_imagery(client, tmp_path):
    with pytest.raises(aerotile.NoImagery) as caught:
        client.download("aerial", 3, 0, 0)
    assert caught.value.kind == "no imagery" and isinstance(caught.value, aerotile.ServiceError)
    with pytest.raises(aerotile.NoImagery):
        client.download_file("aerial", 3, 0, 0, tmp_path / "none.jpeg")
    assert not (tmp_path / "none.jpeg").exists()
    # Other tiles come as they are.
    assert client.download("aerial", 3, 4, 2) == TILE
    assert aerotile.decode_jpeg(client.download("aerial", 3, 4, 2)).shape == (256, 256, 3)


def test_a_kept_placeholder_says_so(client, tmp_path):
    data, answer = client.download_with_answer("aerial", 2, 0, 0, keep_no_imagery=True)
    assert data == PLACEHOLDER
    assert answer.no_imagery and answer.status == 200 and answer.bytes == len(PLACEHOLDER)
    assert client.download("aerial", 2, 0, 0, keep_no_imagery=True) == PLACEHOLDER
    stored = client.download_file("aerial", 2, 0, 0, tmp_path / "kept.jpeg", keep_no_imagery=True)
    assert stored.no_imagery and (tmp_path / "kept.jpeg").read_bytes() == PLACEHOLDER
    _, answer = client.download_with_answer("aerial", 2, 1, 0)
    assert not answer.no_imagery


def test_an_answer_that_is_not_json_raises_unreadable_answer(scripted, restore_settings):
    aerotile.configure(root=scripted, key=KEY)
    with pytest.raises(aerotile.UnreadableAnswer) as caught:
        aerotile.imagery_metadata("road", lat=1.0, lon=2.0, zoom=3)
    assert caught.value.status == 200 and caught.value.reason
    assert aerotile.imagery_metadata("road").zoom_max == 19


def test_no_exception_repeats_the_key_in_any_case(scripted, restore_settings):
    aerotile.configure(root=scripted, key="ab1")
    with pytest.raises(aerotile.KeyRefused) as caught:
        aerotile.locate("Rome")
    text = " ".join(str(part) for part in (caught.value, caught.value.args, vars(caught.value)))
    assert "ab1" not in text.lower(), text
    assert "(key)" in str(caught.value)
