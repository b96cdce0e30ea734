"""Loopback FTP peer for the transfer tests (pyftpdlib), on 127.0.0.1 with an ephemeral port.

Usage: ftp_peer.py FOLDER [--anonpass TEXT]
Serves FOLDER to the user "user" (password "secret", every right) and read-only to "anonymous",
whose password must be TEXT (default "ftpvisit@domain"); passive and active modes. A LIST of any
folder named "styles" answers fixed lines in the EPLF, UNIX, VMS and MS-DOS styles.
Prints "ftp=P" once listening, then serves until killed.
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

STYLES = (
    "+i8388621.48594,m825718503,/,\tpub\r\n"
    "-rw-r--r--   1 root     other        531 Jan 29  1994 README\r\n"
    "lrwxrwxrwx   1 root     other          7 Jan 25  1994 bin -> usr/bin\r\n"
    "CORE.DIR;1      1 8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)\r\n"
    "04-27-00  09:09PM       <DIR>          licensed\r\n"
    "07-18-99  10:16AM                 1234 file.txt\r\n"
    "total 14\r\n"
)


class Authorizer(DummyAuthorizer):
    anonymous_password = "ftpvisit@domain"

    def validate_authentication(self, username, password, handler):
        if username == "anonymous" and password != self.anonymous_password:
            raise AuthenticationFailed("wrong anonymous password")
        return DummyAuthorizer.validate_authentication(self, username, password, handler)


class Handler(FTPHandler):
    def ftp_LIST(self, path):
        if path.rstrip("/").rsplit("/", 1)[-1] == "styles":
            self.push_dtp_data(STYLES.encode(), isproducer=False, cmd="LIST")
            return path
        return FTPHandler.ftp_LIST(self, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--anonpass", default="ftpvisit@domain")
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)
    authorizer = Authorizer()
    authorizer.anonymous_password = args.anonpass
    authorizer.add_user("user", "secret", args.folder, perm="elradfmwMT")
    authorizer.add_anonymous(args.folder)
    Handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("ftp=%d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
