#!/usr/bin/env python3
"""Signs Windows programs, libraries and installer packages in place with
osslsigncode: Authenticode, SHA-256.

    sign.py [--osslsigncode PROGRAM] [--description TEXT] [--timestamp-url URL]...
            (--pkcs12 FILE | --cert FILE --key FILE|pkcs11:URI
                             [--pkcs11-module MODULE])
            [--dry-run] FILE...
    sign.py @OPTIONS_FILE [--dry-run] FILE...     (the options one per line)

The key's password, or the token's PIN, is read from the environment variable
CORVANTIS_SIGNING_PASSWORD when it is set, at the moment of signing, and handed
to osslsigncode through a pipe (-readpass /dev/fd/N): it stands on no command
line and in no file. --dry-run prints the osslsigncode command lines instead of
running them.
"""

import argparse
import os
import shlex
import subprocess
import sys
from pathlib import Path

PASSWORD_VARIABLE = "CORVANTIS_SIGNING_PASSWORD"


def signing_command(args, password_fd, source, target):
    command = [args.osslsigncode, "sign"]
    if args.pkcs12:
        command += ["-pkcs12", args.pkcs12]
    else:
        if args.pkcs11_module:
            command += ["-pkcs11module", args.pkcs11_module]
        command += ["-certs", args.cert, "-key", args.key]
    if password_fd is not None:
        command += ["-readpass", f"/dev/fd/{password_fd}"]
    command += ["-h", "sha256"]
    if args.description:
        command += ["-n", args.description]
    for url in args.timestamp_url:
        command += ["-ts", url]
    return command + ["-in", str(source), "-out", str(target)]


def sign(args, path, password):
    """Signs path in place; returns 0, or osslsigncode's status after showing its output."""
    signed = path.with_name(path.name + ".signed")
    if args.dry_run:
        print(shlex.join(signing_command(args, "N" if password else None, path, signed)))
        return 0
    read_end = None
    if password:
        # Written whole before osslsigncode starts: far less than a pipe holds.
        read_end, write_end = os.pipe()
        os.write(write_end, password.encode())
        os.close(write_end)
    try:
        # No standard input: asked for a password again after a wrong one,
        # osslsigncode then fails instead of waiting at a prompt.
        result = subprocess.run(signing_command(args, read_end, path, signed),
                                pass_fds=() if read_end is None else (read_end,),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=600)
    finally:
        if read_end is not None:
            os.close(read_end)
    if result.returncode != 0:
        signed.unlink(missing_ok=True)
        print(f"osslsigncode could not sign {path}:", file=sys.stderr)
        sys.stderr.write(result.stdout.decode(errors="replace"))
        return result.returncode
    os.replace(signed, path)
    print(f"Signed {path}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], fromfile_prefix_chars="@")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--description", help="the name Windows shows for a signed file")
    parser.add_argument("--timestamp-url", action="append", default=[],
                        help="an RFC 3161 time-stamp server; more are tried in order")
    parser.add_argument("--pkcs12")
    parser.add_argument("--cert")
    parser.add_argument("--key", help="a key file, or a pkcs11: URI with --pkcs11-module")
    parser.add_argument("--pkcs11-module")
    parser.add_argument("--dry-run", action="store_true")
    parser.add_argument("files", nargs="+", type=Path)
    args = parser.parse_args()
    if bool(args.pkcs12) == bool(args.cert and args.key):
        parser.error("give either --pkcs12 or both --cert and --key")
    password = os.environ.get(PASSWORD_VARIABLE) or None
    for path in args.files:
        status = sign(args, path, password)
        if status != 0:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
