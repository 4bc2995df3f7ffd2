"""Client for the PLX server's XML API (see help(plxclient.Session))."""

from ._plxclient import SETTINGS, Error, RequestError, Session, __doc__, __version__

__all__ = ["SETTINGS", "Error", "RequestError", "Session", "__version__"]
