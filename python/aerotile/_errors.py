"""The exceptions of aerotile: every failure of the module derives from Error.

A failed exchange with the service raises a subclass of ServiceError named after its cause;
its attributes carry what the service said. No message or attribute ever holds the
application key or a URL that carries it.
"""


class Error(Exception):
    """Every failure that aerotile reports."""


class InvalidArgument(Error, ValueError):
    """An argument outside what the call takes (a level, a style name, a box, a quadkey)."""


class DecodeError(Error, ValueError):
    """Bytes that the decoder cannot turn into an image."""


class ServiceError(Error):
    """A request or a tile download failed.

    Attributes:
        kind: the cause in a few English words ("key refused", "throttled", ...), or None
            when the library gave no cause.
        status: the HTTP status of the answer, 0 when none arrived.
        authentication_result_code, status_description, error_details: the members of the
            service's error document; empty when it sent none.
        retry_after: the delay in seconds the answer asked for, or None.
        reason: the library's own words beside the service's ("the answer is not JSON",
            "gave up after 3 retries"); empty when there is nothing to add.
    """

    def __init__(self, message, kind=None, status=0, authentication_result_code="",
                 status_description="", error_details=(), retry_after=None, reason=""):
        super().__init__(message)
        self.kind = kind
        self.status = status
        self.authentication_result_code = authentication_result_code
        self.status_description = status_description
        self.error_details = list(error_details)
        self.retry_after = retry_after
        self.reason = reason


class CannotConnect(ServiceError, ConnectionError):
    """No answer: name lookup, refused connection, TLS, time-out or a cut transfer."""


class KeyRefused(ServiceError):
    """The service refused the application key (401 or 403)."""


class Throttled(ServiceError):
    """The service limits the key's rate (429, 503 or a throttled answer), after the retries."""


class BadRequest(ServiceError):
    """The service found the request malformed (400)."""


class NotFound(ServiceError):
    """The service has no such resource (404)."""


class ServiceFailure(ServiceError):
    """The service failed (500 and other error statuses)."""


class UnreadableAnswer(ServiceError):
    """An answer arrived but cannot be read (not JSON, too large, too deep)."""


class NoImagery(ServiceError):
    """The service has no imagery for the tile."""


class OutOfRange(ServiceError):
    """The tile's level, column or row lies outside what the style serves."""


class CannotStore(ServiceError, OSError):
    """The tile arrived but cannot be stored (the file cannot be written)."""


class NotOffered(ServiceError):
    """The chosen map service has no such call (on Azure Maps: static map URLs, metadata at a
    point)."""


class MosaicError(Error):
    """A mosaic that was refused or failed. fetched_tiles, missing_tiles and no_imagery_tiles
    count the tiles as far as the mosaic got."""

    def __init__(self, message, fetched_tiles=0, missing_tiles=0, no_imagery_tiles=0):
        super().__init__(message)
        self.fetched_tiles = fetched_tiles
        self.missing_tiles = missing_tiles
        self.no_imagery_tiles = no_imagery_tiles


class InvalidMosaic(MosaicError, InvalidArgument):
    """A box, tile range, level or size that cannot be mapped."""


class TooManyTiles(MosaicError, InvalidArgument):
    """More tiles than max_tiles; refused before any download."""


class MissingTiles(MosaicError):
    """Tiles still missing after the retries, without allow_missing."""


class Cancelled(MosaicError):
    """The mosaic was cancelled."""


class WriteFailed(MosaicError, OSError):
    """The image file could not be written; nothing is left behind."""
