"""The library's connection warning reaches Python's logging. A file of its own: the library
gives that warning at most once in 30 seconds per process."""

import logging
import socket

import pytest

import aerotile


def test_the_connection_warning_goes_to_the_aerotile_logger(restore_settings, caplog):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    aerotile.configure(root=f"http://127.0.0.1:{port}/REST/", key="a-logged-key-9876")
    with caplog.at_level(logging.WARNING, logger="aerotile"):
        with pytest.raises(aerotile.ServiceError):
            aerotile.locate("Paris")
    records = [r for r in caplog.records if r.name == "aerotile"]
    assert [r.levelno for r in records] == [logging.WARNING]
    assert records[0].getMessage() == ("Unable to connect to Microsoft Bing services. "
                                       "Please check your internet connection.")
    assert "a-logged-key-9876" not in caplog.text
