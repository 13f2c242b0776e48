"""Settings, the REST requests and the tile client against the emulator, compared with what the
command-line tool gets from the same emulator."""

import json
import os
import socket
import threading

import pytest

import aerotile

from conftest import KEY, Emulator, releases_the_gil, run_cli


def cli_json(root, *args):
    return json.loads(run_cli("--root", root, "--key", KEY, *args, "--json"))


# Settings

def test_configure_sets_what_it_is_given_and_keeps_the_rest(restore_settings, tmp_path):
    bundle = tmp_path / "ca.pem"
    bundle.write_text("")
    aerotile.configure(root="http://127.0.0.1:9/REST/", key="secret-key-1234")
    aerotile.configure(culture="fr-FR", ca_bundle=bundle, tiles_over_https=False)
    now = aerotile.settings()
    assert now.root == "http://127.0.0.1:9/REST/"
    assert now.key == "secret-key-1234"
    assert now.culture == "fr-FR"
    assert os.path.samefile(now.ca_bundle, bundle)
    assert now.tiles_over_https is False
    # The key is never part of the record's text.
    assert "secret-key-1234" not in repr(now) and "secret-key-1234" not in str(now)
    aerotile.configure(ca_bundle="")
    assert aerotile.settings().ca_bundle == ""


def test_a_relative_ca_bundle_is_kept_absolute(restore_settings, tmp_path, monkeypatch):
    (tmp_path / "company-ca.pem").write_text("")
    monkeypatch.chdir(tmp_path)
    aerotile.configure(ca_bundle="company-ca.pem")
    assert aerotile.settings().ca_bundle == str(tmp_path / "company-ca.pem")


@pytest.mark.parametrize("arguments", [
    {"root": "http://127.0.0.1:9/REST"},
    {"root": ""},
    {"culture": ""},
    {"ca_bundle": "/no/such/bundle.pem"},
])
def test_configure_refuses_bad_values_and_changes_nothing(restore_settings, arguments):
    before = aerotile.settings()
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.configure(key="changed-key", **arguments)
    assert aerotile.settings() == before


def test_configure_takes_keywords_only():
    with pytest.raises(TypeError):
        aerotile.configure("http://127.0.0.1:9/REST/")


# Imagery metadata

@pytest.mark.parametrize("style,cli_style", [
    ("aerial", "aerial"), ("aerial-labels", "aerial-labels"), ("road", "road"),
    ("Aerial", "aerial"), ("AerialWithLabels", "aerial-labels"), ("ROAD", "road"),
])
def test_imagery_metadata_equals_the_tools(service, style, cli_style):
    metadata = aerotile.imagery_metadata(style)
    expected = cli_json(service.root, "metadata", cli_style)
    assert metadata.image_url == expected["imageUrl"]
    assert metadata.image_url_subdomains == expected["imageUrlSubdomains"]
    assert (metadata.image_width, metadata.image_height) == \
        (expected["imageWidth"], expected["imageHeight"])
    assert (metadata.zoom_min, metadata.zoom_max) == (expected["zoomMin"], expected["zoomMax"])
    assert metadata.image_url_subdomains == ["t0", "t1", "t2", "t3"]
    assert "{quadkey}" in metadata.image_url
    assert isinstance(metadata.imagery_providers, list)
    assert isinstance(metadata.copyright, str)


def test_imagery_metadata_with_its_providers(service):
    assert aerotile.imagery_metadata("aerial").imagery_providers == []
    metadata = aerotile.imagery_metadata("aerial", include_providers=True)
    assert metadata.imagery_providers
    for provider in metadata.imagery_providers:
        assert provider.attribution and provider.coverage_areas
        for area in provider.coverage_areas:
            assert area.south <= area.north and area.west <= area.east
            assert 1 <= area.zoom_min <= area.zoom_max
    assert metadata.imagery_providers == aerotile.TileClient().metadata("aerial").imagery_providers


def test_imagery_metadata_at_a_point(service):
    metadata = aerotile.imagery_metadata("road", lat=47.6062, lon=-122.3321, zoom=12)
    expected = cli_json(service.root, "metadata", "road", "--lat", "47.6062", "--lon", "-122.3321",
                        "--zoom", "12")
    assert metadata.image_url == expected["imageUrl"]
    assert metadata.zoom_min == metadata.zoom_max == 12
    assert "{quadkey}" not in metadata.image_url
    tile = aerotile.lat_lon_to_tile(47.6062, -122.3321, 12)
    assert aerotile.quadkey(*tile) in metadata.image_url


@pytest.mark.parametrize("arguments", [
    {"lat": 1.0}, {"lon": 1.0}, {"lat": 1.0, "lon": 2.0}, {"zoom": 3}, {"lat": 1.0, "zoom": 3},
])
def test_imagery_metadata_needs_a_whole_point(arguments):
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.imagery_metadata("aerial", **arguments)


def test_an_unknown_style_is_refused_with_the_names():
    with pytest.raises(aerotile.InvalidArgument, match="aerial-labels"):
        aerotile.imagery_metadata("satellite")


# Locations

def test_locate_by_query_equals_the_tools(service):
    places = aerotile.locate("Paris")
    expected = cli_json(service.root, "locate", "Paris")
    assert places.estimated_total == expected["estimatedTotal"]
    assert len(places) == len(expected["resources"]) > 0
    for place, record in zip(places, expected["resources"]):
        assert place.name == record["name"]
        assert (place.latitude, place.longitude) == (record["latitude"], record["longitude"])
        assert place.bbox == (record["west"], record["south"], record["east"], record["north"])
        assert place.address.formatted_address == record["address"]["formattedAddress"]
        assert place.address.country_region == record["address"]["countryRegion"]
        assert place.address.admin_district == record["address"]["adminDistrict"]
        assert place.address.locality == record["address"]["locality"]
        assert place.confidence == record["confidence"]
        assert place.entity_type == record["entityType"]
    assert "Paris" in places[0].name


def test_locate_at_a_point(service):
    places = aerotile.locate(lat=48.8584, lon=2.2945)
    expected = cli_json(service.root, "locate", "--lat", "48.8584", "--lon", "2.2945")
    assert [p.name for p in places] == [r["name"] for r in expected["resources"]]
    assert len(places) > 0
    assert places[0].west <= 2.2945 <= places[0].east
    assert places[0].south <= 48.8584 <= places[0].north


def test_locate_takes_at_most_max_results(service):
    many = aerotile.locate("a", max_results=20)
    assert len(many) > 5
    assert [p.name for p in aerotile.locate("a", max_results=3)] == [p.name for p in many[:3]]
    near = aerotile.locate(lat=48.8584, lon=2.2945, max_results=1)
    assert len(near) == 1
    for bad in [0, 21]:
        with pytest.raises(aerotile.InvalidArgument):
            aerotile.locate("Paris", max_results=bad)


def test_locate_of_nothing_is_empty(service):
    places = aerotile.locate("qwxzv nowhere")
    assert places.estimated_total == 0 and len(places) == 0 and places.resources == []


def test_locate_takes_non_ascii_text_as_the_tool_does(service):
    for text in ["Zürich Straße", "東京", "Paris, Île-de-France"]:
        places = aerotile.locate(text)
        expected = cli_json(service.root, "locate", text)
        assert places.estimated_total == expected["estimatedTotal"]
        assert [p.name for p in places] == [r["name"] for r in expected["resources"]]


@pytest.mark.parametrize("arguments", [
    {}, {"lat": 1.0}, {"lon": 1.0}, {"query": "x", "lat": 1.0, "lon": 2.0},
])
def test_locate_needs_a_query_or_a_point(arguments):
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.locate(**arguments)


# The tile client

def test_tile_client_downloads_what_the_tool_downloads(service, tmp_path):
    client = aerotile.TileClient()
    for style, level, x, y in [("aerial", 3, 4, 2), ("aerial-labels", 5, 10, 12), ("road", 2, 1, 1)]:
        data = client.download(style, level, x, y)
        assert isinstance(data, bytes) and len(data) > 100
        path = tmp_path / f"{style}.tile"
        run_cli("--root", service.root, "--key", KEY, "tile", style, str(level), str(x), str(y),
                "-o", str(path))
        assert data == path.read_bytes()
        stored = tmp_path / f"{style}.py.tile"
        client.download_file(style, level, x, y, stored)
        assert stored.read_bytes() == data
    assert client.download("aerial", 3, 4, 2)[:2] == b"\xff\xd8"
    assert client.download("road", 3, 4, 2)[:8] == b"\x89PNG\r\n\x1a\n"


def test_tile_client_answers_and_metadata(service, tmp_path):
    client = aerotile.TileClient()
    data, answer = client.download_with_answer("aerial", 3, 4, 2)
    assert answer == aerotile.TileAnswer(200, False, len(data), False, answer.capture_dates)
    assert answer.capture_dates  # the emulator dates its aerial tiles
    assert data == client.download("aerial", 3, 4, 2)
    stored = client.download_file("road", 3, 4, 2, tmp_path / "road.png")
    assert stored.status == 200 and stored.bytes == (tmp_path / "road.png").stat().st_size

    for style in aerotile.STYLES:
        metadata = client.metadata(style.name)
        assert metadata.image_url.count("{quadkey}") == 1
        assert "{subdomain}" not in metadata.image_url and "{culture}" not in metadata.image_url
        assert client.metadata(style.set_name) == metadata
        assert client.levels(style.name) == (metadata.zoom_min, metadata.zoom_max) == (1, 21)
        assert metadata.imagery_providers and metadata.copyright
        texts = client.attributions(style.name, (-180.0, -85.0, 180.0, 85.0), 3)
        assert texts and set(texts) <= {p.attribution for p in metadata.imagery_providers}


def test_an_address_outside_the_style_is_refused_before_any_request(service):
    client = aerotile.TileClient()
    assert client.address_problem("aerial", 3, 7, 7) is None
    for address, words in [((22, 0, 0), "level 22"), ((3, 8, 0), "column 8"),
                           ((3, 0, 9), "row 9")]:
        problem = client.address_problem("aerial", *address)
        assert words in problem
        with pytest.raises(aerotile.OutOfRange) as caught:
            client.download("aerial", *address)
        assert caught.value.reason == problem and caught.value.status == 0
    with pytest.raises(aerotile.InvalidArgument):
        client.download("aerial", 3, -1, 0)
    with pytest.raises(aerotile.InvalidArgument):
        client.metadata("satellite")


def test_one_client_serves_many_threads(service):
    client = aerotile.TileClient()
    expected = {x: client.download("aerial", 4, x, 5) for x in range(8)}
    results, errors = {}, []

    def work(x):
        try:
            results[x] = client.download("aerial", 4, x, 5)
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(x,)) for x in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors and results == expected


# Failures

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_no_service_raises_cannot_connect(restore_settings):
    aerotile.configure(root=f"http://127.0.0.1:{free_port()}/REST/", key=KEY)
    for call in [lambda: aerotile.imagery_metadata("aerial"), aerotile.TileClient,
                 lambda: aerotile.locate("Paris")]:
        with pytest.raises(aerotile.CannotConnect) as caught:
            call()
        assert isinstance(caught.value, aerotile.ServiceError)
        assert isinstance(caught.value, ConnectionError)
        assert caught.value.kind == "cannot connect" and caught.value.status == 0


# (emulator options, the class raised, its status): the service's failures as the library
# tells them apart.
FAILURES = [
    (["--key", "the-only-good-key"], aerotile.KeyRefused, 401),
    (["--status", "403"], aerotile.KeyRefused, 403),
    (["--status", "400"], aerotile.BadRequest, 400),
    (["--status", "404"], aerotile.NotFound, 404),
    (["--status", "500"], aerotile.ServiceFailure, 500),
    (["--status", "429"], aerotile.Throttled, 429),
    (["--throttle"], aerotile.Throttled, 200),
    (["--drop"], aerotile.CannotConnect, 0),
]


@pytest.mark.parametrize("options,error,status", FAILURES, ids=lambda v: str(v))
def test_service_failures_raise_the_class_of_their_cause(restore_settings, options, error,
                                                         status):
    server = Emulator(*options)
    try:
        aerotile.configure(root=server.root, key="a-refused-key-5678",
                           throttle_retries=aerotile.ThrottleRetry(1, 0.01, 0.01, 0.1))
        with pytest.raises(error) as caught:
            aerotile.imagery_metadata("aerial")
        failure = caught.value
        assert isinstance(failure, aerotile.ServiceError) and isinstance(failure, aerotile.Error)
        assert failure.status == status
        assert failure.kind and str(failure)
        if status not in (0, 200):
            assert failure.error_details and failure.status_description
        if error is aerotile.Throttled:
            assert "1 retr" in failure.reason
        text = str(failure) + repr(failure) + repr(vars(failure))
        assert "a-refused-key-5678" not in text and "the-only-good-key" not in text
        assert "key=" not in text
    finally:
        server.stop()


def test_throttle_retries_are_a_setting(restore_settings):
    aerotile.configure(throttle_retries=(0, 0.5, 2.0, 4.0))
    assert aerotile.settings().throttle_retries == aerotile.ThrottleRetry(0, 0.5, 2.0, 4.0)
    with pytest.raises(aerotile.InvalidArgument):
        aerotile.configure(throttle_retries=(-1, 0.5, 2.0, 4.0))
    assert aerotile.settings().throttle_retries.max_retries == 0


@pytest.mark.parametrize("options,error,status", [
    (["--status", "500"], aerotile.ServiceFailure, 500),
    (["--status", "404"], aerotile.NotFound, 404),
    (["--status", "503"], aerotile.Throttled, 503),
    (["--drop"], aerotile.CannotConnect, 0),
], ids=lambda v: str(v))
def test_failed_tile_downloads_raise_the_class_of_their_cause(restore_settings, tmp_path,
                                                              options, error, status):
    server = Emulator(*options, "--faults-on", "tiles")
    try:
        aerotile.configure(root=server.root, key=KEY)
        client = aerotile.TileClient()
        with pytest.raises(error) as caught:
            client.download("aerial", 3, 4, 2)
        assert caught.value.status == status
        with pytest.raises(error):
            client.download_file("aerial", 3, 4, 2, tmp_path / "tile.jpeg")
        assert not (tmp_path / "tile.jpeg").exists()
    finally:
        server.stop()


def test_a_tile_that_cannot_be_stored_raises_cannot_store(service, tmp_path):
    client = aerotile.TileClient()
    with pytest.raises(aerotile.CannotStore) as caught:
        client.download_file("aerial", 3, 4, 2, tmp_path / "no" / "such" / "folder" / "t.jpeg")
    assert isinstance(caught.value, OSError)


def test_the_gil_is_released_while_talking_to_the_service(service):
    client = aerotile.TileClient()
    assert releases_the_gil(lambda: client.download("aerial", 6, 20, 30), "download")
    assert releases_the_gil(lambda: aerotile.imagery_metadata("road"), "imagery_metadata")
    assert releases_the_gil(lambda: aerotile.locate("Paris"), "locate")

    def create():
        # Calling the class is not profiled; the function behind its __init__ is.
        aerotile.TileClient.__init__.__func__(aerotile.TileClient.__new__(aerotile.TileClient))

    assert releases_the_gil(create, "__init__", attempts=200)
