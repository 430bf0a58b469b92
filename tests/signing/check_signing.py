#!/usr/bin/env python3
"""Signs a release with a throw-away certificate authority and checks it.

    check_signing.py --preset PRESET --source-dir DIR --signed-dir DIR
                     [--target TARGET]... [--program FILE] build|verify|command_lines|token

build: makes a certificate authority and a code-signing certificate from it
  in a temporary folder, configures the preset in DIR with that certificate
  (a certificate and a key file for 32 bits, one PKCS#12 file for 64 bits, so
  that both ways are used), builds the targets (its packages) with a random key
  password in the environment, and checks that the password reached no output
  and no file under DIR. Leaves the packages unpacked in DIR/unpacked and the
  authority's certificate (no key) in DIR/test-authority.pem, and ends by
  writing passed or failed to DIR/outcome, for the emulated machine's job
  that runs the signed program.
verify: every program, library and installer package in DIR/packages carries
  a SHA-256 signature that verifies against that authority; one changed byte,
  and a signature from another authority, fail.
command_lines: how timestamp servers, a PKCS#11 key and the password reach
  osslsigncode's command line, and which settings are refused.
token: signs a copy of the program FILE through the PKCS#11 settings with a
  key on a software token (SoftHSM), its PIN given as the password.
"""

import argparse
import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import build_outcome
from checks import Checks
from pe_image import certificate_table_offset

PASSWORD_VARIABLE = "CORVANTIS_SIGNING_PASSWORD"
SIGNING_SETTINGS = ["CORVANTIS_SIGNING_CERT", "CORVANTIS_SIGNING_KEY", "CORVANTIS_SIGNING_PKCS12",
                    "CORVANTIS_SIGNING_PKCS11_MODULE", "CORVANTIS_TIMESTAMP_URL"]
SIGNER_NAME = "Corvantis Test Signer"
TIMEOUT = 600


def run(command, env=None, cwd=None):
    """Runs a command; returns (status, its output and error output as one text)."""
    result = subprocess.run([str(part) for part in command], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=TIMEOUT)
    return result.returncode, result.stdout.decode(errors="replace")


def openssl(*args, password=None):
    """Runs openssl; a password reaches it through the environment, as env:PASS."""
    env = dict(os.environ, PASS=password) if password else None
    status, output = run(["openssl", *args], env=env)
    if status != 0:
        raise SystemExit(f"openssl {args[0]} failed: {output}")


def make_authority(folder, name):
    """A certificate authority: (certificate, key)."""
    cert, key = folder / f"{name}-authority.pem", folder / f"{name}-authority.key"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", key, "-out", cert,
            "-days", "2", "-subj", f"/CN={name} Test Authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_signer(folder, authority, password):
    """A code-signing certificate issued by authority, its key encrypted with
    password: (certificate, key, the two in one PKCS#12 file)."""
    authority_cert, authority_key = authority
    stem = folder / authority_cert.name.replace("-authority.pem", "-signer")
    cert, key, request, extensions, pkcs12 = (Path(f"{stem}{suffix}") for suffix in (
        ".pem", ".key", ".csr", ".ext", ".p12"))
    extensions.write_text("basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=codeSigning\n")
    openssl("req", "-newkey", "rsa:2048", "-keyout", key, "-passout", "env:PASS",
            "-out", request, "-subj", f"/CN={SIGNER_NAME}", password=password)
    openssl("x509", "-req", "-in", request, "-CA", authority_cert, "-CAkey", authority_key,
            "-set_serial", str(secrets.randbits(63)), "-days", "2", "-extfile", extensions,
            "-out", cert)
    openssl("pkcs12", "-export", "-in", cert, "-inkey", key, "-passin", "env:PASS",
            "-passout", "env:PASS", "-out", pkcs12, password=password)
    return cert, key, pkcs12


def settings(**values):
    """-D options that set every signing setting: the given ones, the rest empty."""
    return [f"-D{name}={values.get(name, '')}" for name in SIGNING_SETTINGS]


# --- build ---------------------------------------------------------------------

def unpack(signed_dir):
    """Each package into DIR/unpacked: the ZIP's files under zip/ (as they
    lie in the ZIP, which has no top folder), the installer's under msi/."""
    unpacked = signed_dir / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    for package in sorted((signed_dir / "packages").glob("*.zip")):
        with zipfile.ZipFile(package) as archive:
            archive.extractall(unpacked / "zip")
    for package in sorted((signed_dir / "packages").glob("*.msi")):
        status, output = run(["msiextract", "-C", unpacked / "msi", package])
        if status != 0:
            raise SystemExit(f"msiextract failed on {package}: {output}")


def files_holding(folder, secret):
    found = []
    for path in sorted(folder.rglob("*")):
        if path.is_file() and not path.is_symlink() and secret in path.read_bytes():
            found.append(path)
    return found


def build(args):
    password = secrets.token_urlsafe(24)
    env = dict(os.environ, **{PASSWORD_VARIABLE: password})
    shutil.rmtree(args.signed_dir / "packages", ignore_errors=True)
    outputs = []
    with tempfile.TemporaryDirectory(prefix="corvantis-signing-") as folder:
        authority = make_authority(Path(folder), "release")
        cert, key, pkcs12 = make_signer(Path(folder), authority, password)
        given = (dict(CORVANTIS_SIGNING_PKCS12=pkcs12) if args.preset == "windows-x64"
                 else dict(CORVANTIS_SIGNING_CERT=cert, CORVANTIS_SIGNING_KEY=key))
        # Only what the packages hold is built: "package" does not build
        # everything first here, so the targets are built one after the
        # other, in their order.
        configure = ["cmake", "--preset", args.preset, "-B", args.signed_dir, *settings(**given),
                     "-DCMAKE_SKIP_PACKAGE_ALL_DEPENDENCY=ON"]
        for step in [configure, *(["cmake", "--build", args.signed_dir, "--verbose", "--target",
                                   target] for target in args.target)]:
            status, output = run(step, env=env, cwd=args.source_dir)
            outputs.append((shlex.join(map(str, step)), output))
            if status != 0:
                print(output.replace(password, "<password>"))
                print(f"failed with status {status}: {outputs[-1][0]}")
                return 1
        shutil.copyfile(authority[0], args.signed_dir / "test-authority.pem")
    unpack(args.signed_dir)

    leaks = [f"the output of {step}" for step, output in outputs if password in output]
    leaks += [str(path) for path in files_holding(args.signed_dir, password.encode())]
    for leak in leaks:
        print(f"FAIL the key's password is in {leak}")
    signed = [line for _, output in outputs for line in output.splitlines()
              if line.startswith("Signed ")]
    print("\n".join(signed))
    print(f"{len(outputs)} outputs and {sum(1 for _ in args.signed_dir.rglob('*'))} entries "
          f"under {args.signed_dir} searched for the password: "
          f"{'found' if leaks else 'not found'}")
    return 1 if leaks or not signed else 0


# --- verify --------------------------------------------------------------------

def verify(path, authority):
    """(True when osslsigncode verify accepts path against authority, its output)."""
    status, output = run(["osslsigncode", "verify", "-CAfile", authority, "-in", path])
    return status == 0, output


def signed_files(signed_dir):
    """What the packages ship that must be signed, and the installer packages themselves."""
    unpacked = signed_dir / "unpacked"
    shipped = sorted(p for p in unpacked.rglob("*") if p.suffix.lower() in (".exe", ".dll"))
    return shipped + sorted((signed_dir / "packages").glob("*.msi"))


# (package, file name) that must be among the signed files.
EXPECTED_SIGNED = {("zip", "corvantis.exe"), ("msi", "corvantis.exe"), ("msi", "corval.dll")}


def sign_with(signer, password, source, target):
    """Signs a copy of source as target with another certificate, through sign.py."""
    shutil.copyfile(source, target)
    cert, key, _ = signer
    sign_script = Path(__file__).resolve().parents[2] / "packaging" / "sign.py"
    status, output = run([sys.executable, sign_script, "--cert", cert, "--key", key, target],
                         env=dict(os.environ, **{PASSWORD_VARIABLE: password}))
    if status != 0:
        raise SystemExit(f"signing with another certificate failed: {output}")


def check_verify(args):
    authority = args.signed_dir / "test-authority.pem"
    files = signed_files(args.signed_dir)
    checks = Checks()

    def report(ok, what, output=""):
        checks.check(what, [] if ok else [output])

    for path in files:
        ok, output = verify(path, authority)
        sha256 = re.search(r"Message digest algorithm\s*:\s*SHA256", output) is not None
        signer = f"Subject: /CN={SIGNER_NAME}" in output
        report(ok and sha256 and signer,
               f"signed with SHA-256 by the test certificate: {path.relative_to(args.signed_dir)}",
               output)
    unpacked = args.signed_dir / "unpacked"
    shipped = {(p.relative_to(unpacked).parts[0], p.name) for p in files if unpacked in p.parents}
    report(EXPECTED_SIGNED <= shipped and any(p.suffix == ".msi" for p in files),
           "signed: " + ", ".join(f"{name} in the {origin.upper()}"
                                  for origin, name in sorted(EXPECTED_SIGNED)) +
           ", and the MSI itself", f"found {sorted(shipped)}")
    ok, output = verify(args.signed_dir / "corvantis.exe", authority)
    report(not ok and "No signature found" in output,
           "the build folder's own corvantis.exe stays unsigned", output)

    program = next(p for p in files if p.name == "corvantis.exe")
    with tempfile.TemporaryDirectory(prefix="corvantis-signing-") as folder:
        folder = Path(folder)
        changed = folder / "changed.exe"
        data = bytearray(program.read_bytes())
        data[certificate_table_offset(program) // 2] ^= 0x01
        changed.write_bytes(data)
        ok, output = verify(changed, authority)
        report(not ok, "one changed byte in a signed program fails verification", output)

        password = secrets.token_urlsafe(24)
        other_authority = make_authority(folder, "other")
        other = folder / "other.exe"
        sign_with(make_signer(folder, other_authority, password), password,
                  args.signed_dir / "corvantis.exe", other)
        ok, output = verify(other, other_authority[0])
        report(ok, "a program signed with another authority's certificate verifies against it",
               output)
        ok, output = verify(other, authority)
        report(not ok, "a program signed with another authority's certificate fails "
                       "against the test authority", output)
    print(f"{len(files)} signed files checked")
    return checks.summary()


# --- command lines -------------------------------------------------------------

TOKEN_LABEL = "Corvantis Release"
PKCS11_KEY = "pkcs11:token=Corvantis%20Release;object=code-signing;type=private"
PKCS11_MODULE = "/usr/lib/softhsm/libsofthsm2.so"  # SoftHSM's, as Debian installs it
TIMESTAMP_URLS = ["http://timestamp.invalid/first", "http://timestamp.invalid/second"]


def configure_cases(cert):
    """(name, settings, the osslsigncode options expected, or an error message expected)."""
    return [
        ("a PKCS#11 key and two timestamp servers",
         dict(CORVANTIS_SIGNING_CERT=cert, CORVANTIS_SIGNING_KEY=PKCS11_KEY,
              CORVANTIS_SIGNING_PKCS11_MODULE=PKCS11_MODULE,
              CORVANTIS_TIMESTAMP_URL=";".join(TIMESTAMP_URLS)),
         ["-pkcs11module", PKCS11_MODULE, "-certs", str(cert), "-key", PKCS11_KEY], None),
        ("a PKCS#12 file and a certificate",
         dict(CORVANTIS_SIGNING_PKCS12=cert, CORVANTIS_SIGNING_CERT=cert),
         None, "Give CORVANTIS_SIGNING_PKCS12, or CORVANTIS_SIGNING_CERT and"),
        ("a certificate without a key",
         dict(CORVANTIS_SIGNING_CERT=cert), None,
         "CORVANTIS_SIGNING_CERT and CORVANTIS_SIGNING_KEY go together"),
        ("a PKCS#11 key without a module",
         dict(CORVANTIS_SIGNING_CERT=cert, CORVANTIS_SIGNING_KEY=PKCS11_KEY), None,
         "A pkcs11: key needs CORVANTIS_SIGNING_PKCS11_MODULE"),
        ("a key file by a relative path",
         dict(CORVANTIS_SIGNING_CERT=cert, CORVANTIS_SIGNING_KEY="signing.key"), None,
         "Give the signing file by its full path: signing.key"),
        ("a key file that is not there",
         dict(CORVANTIS_SIGNING_CERT=cert, CORVANTIS_SIGNING_KEY=cert.parent / "missing.key"),
         None, "No such signing file"),
    ]


def staged_signing(build_dir, staged, env, dry_run=True):
    """Runs the packages' signing step on a staged folder as CPack does, by
    default with --dry-run added: (status, its output)."""
    driver = build_dir / "staged-signing.cmake"
    driver.write_text(f'include("{build_dir}/CPackConfig.cmake")\n'
                      + ('list(APPEND CPACK_CORVANTIS_SIGN_COMMAND --dry-run)\n' if dry_run else '')
                      + 'include("${CPACK_PRE_BUILD_SCRIPTS}")\n')
    return run(["cmake", f"-DCPACK_TEMPORARY_INSTALL_DIRECTORY={staged}", "-P", driver], env=env)


def check_command_lines(args):
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="corvantis-signing-") as folder:
        folder = Path(folder)
        cert = folder / "certificate.pem"
        cert.write_text("only its name is used here\n")
        staged = folder / "staged" / "bin" / "corvantis.exe"
        staged.parent.mkdir(parents=True)
        staged.write_bytes(b"MZ")
        build_dir = folder / "build"
        for name, given, options, error in configure_cases(cert):
            status, output = run(["cmake", "--preset", args.preset, "-B", build_dir,
                                  *settings(**given)], cwd=args.source_dir)
            problems = []
            if error is not None:
                if status == 0 or error not in output:
                    problems.append(f"configuring should fail with {error!r}:\n{output}")
            elif status != 0:
                problems.append(f"configuring failed:\n{output}")
            else:
                problems += check_dry_runs(build_dir, staged, options)
            checks.check(name, problems)
    return checks.summary()


def meaning(command):
    """What an osslsigncode command line asks for, whatever the order of its
    options: (program name, verb, {option: [its values, in the order given]},
    words that are not option-value pairs). The order of one option's values
    counts (timestamp servers are tried in turn)."""
    program, verb, *rest = command
    options, stray = {}, []
    while rest:
        if rest[0].startswith("-") and len(rest) > 1 and not rest[1].startswith("-"):
            options.setdefault(rest[0], []).append(rest[1])
            rest = rest[2:]
        else:
            stray.append(rest.pop(0))
    return Path(program).name, verb, options, stray


def check_dry_runs(build_dir, staged, options):
    """The command line for a staged program, with and without a password
    given: its options and their values, in any order."""
    problems = []
    password = secrets.token_urlsafe(24)
    for env, readpass in ((dict(os.environ, **{PASSWORD_VARIABLE: password}), ["-readpass"]),
                          ({k: v for k, v in os.environ.items() if k != PASSWORD_VARIABLE}, [])):
        status, output = staged_signing(build_dir, staged.parents[1], env)
        commands = [shlex.split(line) for line in output.splitlines()
                    if "osslsigncode" in line]
        if status != 0 or len(commands) != 1:
            problems.append(f"expected one osslsigncode command, got:\n{output}")
            continue
        command = commands[0]
        actual = meaning(command)
        readpass_given = actual[2].get("-readpass", [])
        expected = meaning(["osslsigncode", "sign", *options, *(["-readpass", *readpass_given[:1]]
                                                                if readpass else []),
                            "-h", "sha256", "-n", "Corvantis Application Launcher",
                            *[part for url in TIMESTAMP_URLS for part in ("-ts", url)],
                            "-in", str(staged), "-out", f"{staged}.signed"])
        if actual != expected:
            problems.append(f"got      {actual}\n       expected {expected}")
        if readpass and not (len(readpass_given) == 1 and
                             re.fullmatch(r"/dev/fd/\w+", readpass_given[0])):
            problems.append(f"the password is not read from a pipe: {readpass_given}")
        if password in output:
            problems.append("the password is in the output")
        print(f"       {shlex.join(command)}")
    return problems


# --- a key on a software token ----------------------------------------------------

def make_token(folder, key, pin):
    """A SoftHSM token in folder holding key (encrypted with pin) under PKCS11_KEY,
    with pin as its PIN: the environment that finds it."""
    env = dict(os.environ, SOFTHSM2_CONF=str(folder / "softhsm2.conf"))
    (folder / "tokens").mkdir()
    (folder / "softhsm2.conf").write_text(f"directories.tokendir = {folder / 'tokens'}\n")
    plain_key = folder / "token-import.key"
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", key, "-passin", "env:PASS",
            "-out", plain_key, password=pin)
    for step in (["--init-token", "--free", "--label", TOKEN_LABEL, "--pin", pin, "--so-pin", pin],
                 ["--import", plain_key, "--token", TOKEN_LABEL, "--label", "code-signing",
                  "--id", "01", "--pin", pin]):
        status, output = run(["softhsm2-util", *step], env=env)
        if status != 0:
            raise SystemExit(f"softhsm2-util {step[0]} failed: {output}")
    plain_key.unlink()
    return env


def check_token(args):
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="corvantis-signing-") as folder:
        folder = Path(folder)
        pin = secrets.token_hex(8)
        authority = make_authority(folder, "token")
        cert, key, _ = make_signer(folder, authority, pin)
        env = make_token(folder, key, pin)
        build_dir = folder / "build"
        status, output = run(["cmake", "--preset", args.preset, "-B", build_dir, *settings(
            CORVANTIS_SIGNING_CERT=cert, CORVANTIS_SIGNING_KEY=PKCS11_KEY,
            CORVANTIS_SIGNING_PKCS11_MODULE=PKCS11_MODULE)], cwd=args.source_dir)
        if status != 0:
            print(f"configuring failed:\n{output}")
            return 1
        staged = folder / "staged" / "bin" / "corvantis.exe"
        staged.parent.mkdir(parents=True)
        for name, given, signs in (("the token's PIN", pin, True),
                                   ("a wrong PIN", "0" * len(pin), False),
                                   ("no PIN", None, False)):
            shutil.copyfile(args.program, staged)
            signing_env = {k: v for k, v in env.items() if k != PASSWORD_VARIABLE}
            if given:
                signing_env[PASSWORD_VARIABLE] = given
            status, output = staged_signing(build_dir, staged.parents[1], signing_env,
                                            dry_run=False)
            verified, details = verify(staged, authority[0])
            ok = (status == 0 and verified) if signs else (status != 0 and not verified)
            checks.check(f"with {name}, a key on a software token "
                         f"{'signs' if signs else 'signs nothing'}", [] if ok else [output + details])
    return checks.summary()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preset", required=True)
    parser.add_argument("--source-dir", type=lambda p: Path(p).resolve(), required=True)
    parser.add_argument("--signed-dir", type=lambda p: Path(p).resolve(), required=True)
    parser.add_argument("--target", action="append", default=[],
                        help="what build makes, in this order")
    parser.add_argument("--program", type=Path, help="the unsigned program that token signs")
    parser.add_argument("what", choices=["build", "verify", "command_lines", "token"])
    args = parser.parse_args()
    status = {"build": build, "verify": check_verify, "command_lines": check_command_lines,
              "token": check_token}[args.what](args)
    if args.what == "build":
        build_outcome.write(args.signed_dir, status == 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
