"""check-kernel's command line: the kernel named (an image, a .deb, a
package's name, or a tree to build), the build, the output's format; then
one judging (judge/check.py) written as text or KTAP, and as JSON with
--result. Exit status 0 pass, 1 fail, 2 no verdict (125 under --bisect,
which maps the others as git bisect run reads them, and a wrong command
line to 255, which ends the bisection); 128 + the signal when stopped by
SIGHUP, SIGINT or SIGTERM."""
from __future__ import annotations

import argparse
import re
import shutil
import sys
from pathlib import Path

from ..make import tree
from ..debian.sources import machine_release
from ..guests import RELEASES, all_builds, all_guests
from ..judge import kcidb
from ..judge.check import Check, Ktap, Text, no_verdict
from ..judge.result import NO_VERDICT, Judgement, kept
from ..process import ending, scratch
from ..process.errors import NoVerdict, WrongCommandLine, reason, say
from ..process.files import unwritable_file
from .usage import MOST_SECONDS, Parser, UsageError


SYNOPSIS = """\
tools/check-kernel [--build BUILD] [--timeout SECONDS] [--kvm]
                          [--format text|ktap] [--modules DIR] [--release R]
                          [--refresh] [--kcidb FILE [--kcidb-origin O]] KERNEL
       tools/check-kernel --tree DIR [--build BUILD|um]
                          [--config defconfig|tinyconfig|FILE] [--fragment FILE]...
                          [--bisect] [--timeout SECONDS] [--kvm]
                          [--kcidb FILE [--kcidb-origin O]]"""


DESCRIPTION = """\
Boots KERNEL under QEMU (TCG) and runs the check in the guest: the guest
that boots kernels of the image's kind, read from its headers. KERNEL is a
kernel image, a kernel package's .deb (its image and modules are used), or
the name of a Debian kernel package, such as linux-image-cloud-arm64 or
linux-image-6.1.0-59-cloud-amd64 (NAME:ARCH names its architecture),
fetched and verified through apt into the kernel cache."""


EXIT_STATUS = """\
Exit status: 0 pass, 1 fail, 2 no verdict (no boot, time-out, missing
tool, a program that did not run or did not end with its own 0 or 1, a
case the guest did not report, a report of another kernel than the
image's, any other fault); 128 + N when stopped by signal N. A fail is the
link lost at the exec, or a case beside it (one that must fail) that came
out otherwise than on Linux."""


def parser() -> Parser:
    """The command line; its epilog lists each guest's builds."""
    builds = "\n".join(f"  on {g.name} kernels: {', '.join(b.name for b in g.builds)}" for g in all_guests())
    made = Parser("check-kernel", prog="tools/check-kernel", usage=SYNOPSIS, description=DESCRIPTION,
                  epilog=f"The builds, by the guest whose kernels run them:\n{builds}\n\n{EXIT_STATUS}",
                  formatter_class=argparse.RawDescriptionHelpFormatter, add_help=False)
    made.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    made.add_argument("--build", metavar="BUILD", help="the build of the program to run, one that the guest runs (listed below; default: the guest's first, native one; amd64 for a tree or an image of no known kind)")
    # The option's first name, kept for the command lines that use it.
    made.add_argument("--arch", help=argparse.SUPPRESS)
    made.add_argument("--timeout", metavar="S", default="120", help="give up on a guest after S seconds (default 120)")
    made.add_argument("--kvm", action="store_true", help="use KVM instead of TCG")
    made.add_argument("--format", metavar="F", default="text", help="text (the default) or ktap (KTAP version 1)")
    made.add_argument("--modules", metavar="DIR", type=Path,
                      help="a tree holding lib/modules/VERSION or usr/lib/modules/VERSION (an unpacked kernel "
                           "package): the modules the guest needs, and theirs, go into the initramfs; init loads them")
    made.add_argument("--release", metavar="R", help="the Debian release of a package name (default: this machine's)")
    made.add_argument("--refresh", action="store_true",
                      help="ask the archive for the release's lists of a package name now (otherwise the lists "
                           "fetched before are read as they are for a day, or until their Valid-Until)")
    # The result as one JSON document (result.py), for the matrix: not
    # in the usage text, which is for people.
    made.add_argument("--result", type=Path, help=argparse.SUPPRESS)
    made.add_argument("--kcidb", type=Path, metavar="FILE",
                      help="also write the check as one document of KCIDB's I/O schema 5.3 (KernelCI's results database)")
    made.add_argument("--kcidb-origin", metavar="O", default=kcidb.ORIGIN,
                      help=f"the origin of --kcidb's objects, made of a-z, 0-9 and _ (default {kcidb.ORIGIN})")
    made.add_argument("image", nargs="?", metavar="KERNEL", help=argparse.SUPPRESS)
    tree.add_arguments(made)
    return made


def usage() -> str:
    """What --help prints."""
    return parser().format_help()


def parse_args(argv: list[str], made: Parser | None = None) -> argparse.Namespace:
    """The options, each checked; a UsageError names the first wrong one."""
    made = made or parser()
    args, extra = made.parse_known_args(argv)
    if args.help:
        return args
    if extra:
        raise UsageError(f"unknown option {extra[0]}" if extra[0].startswith("-") else "one kernel image only")
    if args.image is None and not args.tree:
        raise UsageError("no kernel image named")
    option = "--arch" if args.arch is not None and args.build is None else "--build"
    # None: the guest's own (native) build, once the image names the guest.
    args.build = args.build or args.arch
    if args.build is not None and args.build not in all_builds():
        raise UsageError(f"unknown {option} {args.build}")
    if not re.fullmatch(r"[1-9][0-9]*", args.timeout):
        raise UsageError("--timeout takes whole seconds")
    if int(args.timeout) > MOST_SECONDS:
        raise UsageError(f"--timeout takes whole seconds, at most {MOST_SECONDS}")
    if args.format not in ("text", "ktap"):
        raise UsageError(f"unknown --format {args.format}")
    if args.release is not None and not re.fullmatch(r"[a-z]+(-[a-z]+)?", args.release):
        raise UsageError(f"--release takes a Debian release's name, such as bookworm, not {args.release}")
    if args.release is not None and args.release not in (*RELEASES, machine_release()):
        # Known before apt is asked: nothing is kept in the cache for it.
        raise UsageError(f"unknown --release {args.release} (valid: {', '.join(RELEASES)})")
    if not kcidb.ORIGIN_PATTERN.fullmatch(args.kcidb_origin):
        raise UsageError(f"--kcidb-origin takes a-z, 0-9 and _ only, not {args.kcidb_origin}")
    # Found before the check, not after its boot.
    problem = unwritable_file("--result", args.result) or kcidb.unwritable(args.kcidb)
    if problem:
        raise UsageError(problem)
    args.timeout = int(args.timeout)
    return args


def kept_for_kcidb(result: Judgement, args: argparse.Namespace) -> bool:
    """RESULT written as KCIDB's document to --kcidb, if named; False when
    that failed, which is said."""
    if args.kcidb is None:
        return True
    if args.tree:
        judged = result.judged
        judged.tree = judged.tree or str(Path(args.tree).resolve())
        judged.git_url, judged.git_commit, judged.patchset_sha256 = tree.revision(Path(judged.tree))
    try:
        kcidb.write(args.kcidb, kcidb.judgement(result, args.image or args.tree or "", args.kcidb_origin))
    except OSError as error:
        say(f"no verdict: --kcidb: {reason(error)}")
        return False
    return True


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if "--bisect" not in argv:
        return judge(argv)
    try:
        return tree.bisect_status(judge(argv))
    except WrongCommandLine as error:
        # Every commit would be skipped: git bisect run is told to stop.
        say(str(error))
        return tree.BISECT_ABORT


def judge(argv: list[str]) -> int:
    """Under errors.guarded, which says why a run that raised has no
    verdict (and ends it on a stop signal); the KTAP output says it too."""
    made = parser()
    try:
        args = parse_args(argv, made)
    except UsageError as error:
        status = made.refuse(error)
        return tree.BISECT_ABORT if "--bisect" in argv else status
    if args.help:
        sys.stdout.write(made.format_help())
        return 0
    out = Ktap() if args.format == "ktap" else Text()
    work = None
    check = None
    shown = None
    try:
        out.header()
        work = scratch.make("check-kernel")
        check = Check(args, out, work)
        if sys.stderr.isatty():
            # A package fetched by name: its download's status line, as
            # the matrix draws it (whose module only a terminal's run loads).
            from ..matrix.output import Progress

            shown = Progress("check-kernel", sys.stderr, terminal=True)
            check.progress = shown.download
        result = check.run()
        out.finish(result)
        return result.status if kept(result, args.result) & kept_for_kcidb(result, args) else 2
    except Exception as error:
        # errors.guarded says why there is no verdict; the output and the
        # result say it too.
        said = list(check.result.said) if check is not None else []
        build = check.result.build if check is not None else args.build or ""
        result = no_verdict(Judgement(NO_VERDICT, build=build, said=said, timeout=args.timeout),
                            reason(error), fault=not isinstance(error, NoVerdict))
        if check is not None:
            result.judged, result.started = check.result.judged, check.result.started
        out.no_verdict(result)
        kept(result, args.result)
        kept_for_kcidb(result, args)
        raise
    finally:
        if shown is not None:
            shown.close()
        if work is not None:
            with ending.signals_held():
                shutil.rmtree(work, ignore_errors=True)
