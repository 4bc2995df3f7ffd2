"""The Python module's side of FrontEndsTest: one round on a session, its outcome on standard
output, one field a line ("kind=...", "class=...", "text=...", "code=...", "message=...",
"status=...", "line=..." for each line the logger "plxclient" got). Texts have their line ends as "\\n".

argv: address, user ("" for none), password, logon ("1" or "0"), trace ("1": collect the
logger's lines), request, then settings as NAME=VALUE."""

import logging
import sys

import plxclient


def main():
    address, user, password, logon, trace, request = sys.argv[1:7]
    settings = dict(arg.split("=", 1) for arg in sys.argv[7:])
    lines = []

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    if trace == "1":
        logger = logging.getLogger("plxclient")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Lines(logging.DEBUG))
    out = {"kind": "none", "class": "", "text": "", "code": "", "message": "", "status": ""}
    try:
        with plxclient.Session(address, user=user or None, password=password,
                               logon=logon == "1", **settings) as s:
            if logon == "1":
                s.logon()
            s.execute(request)
    except plxclient.RequestError as e:
        out.update(kind=str(e.kind), text=e.text)
        out["class"] = type(e).__name__
        if isinstance(e, plxclient.HTTPStatusError):
            out["status"] = e.status
    except plxclient.ResponseError as e:
        out.update(code=e.server_code or "", message=e.message or "")
        out["class"] = type(e).__name__
    for name, value in out.items():
        print(f"{name}={value}".replace("\n", "\\n"))
    for line in lines:
        print(f"line={line}")


if __name__ == "__main__":
    main()
