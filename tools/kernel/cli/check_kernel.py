"""check-kernel's command line: the kernel named (an image, a .deb, a
package's name, or a tree to build), the builds, the output's format,
read into a CheckKernelRequest; then one check (judge/check.py) whose
judgements, one per build, are written as text or KTAP, and as JSON with
--result. Exit status 0 pass, 1 fail, 2 no verdict, the worst build's
(125 under --bisect, which maps the others as git bisect run reads them,
and a wrong command line to 255, which ends the bisection); 128 + the
signal when stopped by SIGHUP, SIGINT or SIGTERM. This module alone owns
those statuses."""
from __future__ import annotations

import argparse
import dataclasses
import re
import shutil
import sys
from pathlib import Path

from ..make import tree
from ..debian import archive
from ..debian.sources import machine_release
from ..guests import RELEASES, all_builds, all_guests
from ..judge import kcidb
from ..judge.check import CheckKernelRequest, check_kernel
from ..judge.writers import Ktap, Text
from ..judge.result import FAIL, NO_VERDICT, Judgement, kept
from ..process import ending, scratch
from ..process.errors import NoVerdict, WrongCommandLine, guarded, reason, say
from ..process.files import unwritable_file
from . import options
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
out otherwise than on Linux. With several builds: 1 when any failed, else
2 when any has no verdict, else 0."""


# git bisect run ends the bisection on a status of 128 or more; no
# signal's status (128 + N) is this one.
BISECT_ABORT = 255
BISECT_SKIP = 125


def parser() -> Parser:
    """The command line; its epilog lists each guest's builds."""
    builds = "\n".join(f"  on {g.name} kernels: {', '.join(b.name for b in g.builds)}" for g in all_guests())
    made = Parser("check-kernel", prog="tools/check-kernel", usage=SYNOPSIS, description=DESCRIPTION,
                  epilog=f"The builds, by the guest whose kernels run them:\n{builds}\n\n{EXIT_STATUS}",
                  formatter_class=argparse.RawDescriptionHelpFormatter, add_help=False)
    options.add_help(made)
    made.add_argument("--build", metavar="BUILD", action="append",
                      help="the build of the program to run, one that the guest runs (listed below; default: the guest's first, native one; amd64 for a tree or an image of no known kind); repeated, each build judged in the one boot")
    # The option's first name, kept for the command lines that use it.
    made.add_argument("--arch", help=argparse.SUPPRESS)
    made.add_argument("--timeout", metavar="S", default="120", help="give up on a guest after S seconds (default 120)")
    made.add_argument("--kvm", action="store_true", help="use KVM instead of TCG")
    options.add_format(made)
    made.add_argument("--modules", metavar="DIR", type=Path,
                      help="a tree holding lib/modules/VERSION or usr/lib/modules/VERSION (an unpacked kernel "
                           "package): the modules the guest needs, and theirs, go into the initramfs; init loads them")
    made.add_argument("--release", metavar="R", help="the Debian release of a package name (default: this machine's)")
    made.add_argument("--refresh", action="store_true",
                      help="ask the archive for the release's lists of a package name now (otherwise the lists "
                           "fetched before are read as they are for a day, or until their Valid-Until)")
    options.add_result(made, type=Path)
    made.add_argument("--kcidb", type=Path, metavar="FILE",
                      help="also write the check as one document of KCIDB's I/O schema 5.3 (KernelCI's results database)")
    made.add_argument("--kcidb-origin", metavar="O", default=kcidb.ORIGIN,
                      help=f"the origin of --kcidb's objects, made of a-z, 0-9 and _ (default {kcidb.ORIGIN})")
    made.add_argument("image", nargs="?", metavar="KERNEL", help=argparse.SUPPRESS)
    options.add_tree(made, BISECT_ABORT)
    return made


def usage() -> str:
    """What --help prints."""
    return parser().format_help()


@dataclasses.dataclass(frozen=True)
class Invocation:
    """A command line read: the check's request, and what becomes of its
    judgements (their format, --result, --kcidb)."""

    request: CheckKernelRequest
    format: str = "text"
    result: Path | None = None
    kcidb_file: Path | None = None
    kcidb_origin: str = kcidb.ORIGIN
    bisect: bool = False
    help: bool = False


def parse_args(argv: list[str], made: Parser | None = None) -> Invocation:
    """The options, each checked; a UsageError names the first wrong one."""
    made = made or parser()
    args, extra = made.parse_known_args(argv)
    if args.help:
        return Invocation(CheckKernelRequest(None), help=True)
    if extra:
        raise UsageError(f"unknown option {extra[0]}" if extra[0].startswith("-") else "one kernel image only")
    if args.image is None and not args.tree:
        raise UsageError("no kernel image named")
    option = "--arch" if args.arch is not None and args.build is None else "--build"
    # None: the guest's own (native) build, once the image names the guest.
    builds = list(dict.fromkeys(args.build or ([args.arch] if args.arch is not None else [])))
    for build in builds:
        if build not in all_builds():
            raise UsageError(f"unknown {option} {build}")
    if not re.fullmatch(r"[1-9][0-9]*", args.timeout):
        raise UsageError("--timeout takes whole seconds")
    if int(args.timeout) > MOST_SECONDS:
        raise UsageError(f"--timeout takes whole seconds, at most {MOST_SECONDS}")
    options.checked_format(args.format)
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
    request = CheckKernelRequest(args.image, tuple(builds), int(args.timeout), args.kvm, args.modules, args.release,
                                 args.refresh, args.tree or None, args.config, tuple(args.fragment))
    return Invocation(request, args.format, args.result, args.kcidb, args.kcidb_origin, args.bisect)


def kept_for_kcidb(results: list[Judgement], asked: Invocation) -> bool:
    """RESULTS written as KCIDB's document to --kcidb, if named; False when
    that failed, which is said."""
    if asked.kcidb_file is None:
        return True
    request = asked.request
    if request.tree:
        built = results[0].judged.tree or str(Path(request.tree).resolve())
        revision = tree.revision(Path(built))
        for result in results:
            judged = result.judged
            judged.tree = judged.tree or built
            judged.git_url, judged.git_commit, judged.patchset_sha256 = revision
    try:
        kcidb.write(asked.kcidb_file, kcidb.judgements(results, request.kernel or request.tree or "", asked.kcidb_origin))
    except OSError as error:
        say(f"no verdict: --kcidb: {reason(error)}")
        return False
    return True


def worst(results: list[Judgement]) -> int:
    """The status of several builds' judgements: a fail over a build that
    gave no verdict, which tells nothing of the others."""
    verdicts = {r.verdict for r in results}
    return 1 if FAIL in verdicts else 2 if NO_VERDICT in verdicts else 0


def run(argv: list[str]) -> int:
    """The tool's top level: main under errors.guarded, with the status of
    a fault as --bisect wants it."""
    return guarded(main, argv, BISECT_SKIP if "--bisect" in argv else 2)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    status = judge(argv)
    if "--bisect" not in argv or status == BISECT_ABORT:
        return status
    # git bisect run: good, bad, or skip this commit. A signal's status
    # (128 and up) stays as it is, so that an interrupted run ends the
    # bisection instead of marking a commit.
    return status if status in (0, 1) or status >= 128 else BISECT_SKIP


@dataclasses.dataclass
class Shown:
    """Where the check's progress goes: the output's progress lines, and
    on a terminal a package's download drawn on standard error."""

    out: Text
    download: archive.Progress | None = None

    def line(self, text: str) -> None:
        self.out.line(text)


def judge(argv: list[str]) -> int:
    """The command line read, the kernel checked, its judgements written;
    a check that ended without a boot to judge says why, once, as
    errors.guarded would."""
    made = parser()
    try:
        asked = parse_args(argv, made)
    except UsageError as error:
        status = made.refuse(error)
        return BISECT_ABORT if "--bisect" in argv else status
    if asked.help:
        sys.stdout.write(made.format_help())
        return 0
    several = len(asked.request.builds) > 1
    out = (Ktap(tests=len(asked.request.builds)) if several else Ktap()) if asked.format == "ktap" else Text()
    work = None
    drawn = None
    try:
        out.header()
        work = scratch.make("check-kernel")
        shown = Shown(out)
        if sys.stderr.isatty():
            # A package fetched by name: its download's status line, as
            # the matrix draws it (whose module only a terminal's run loads).
            from ..matrix.output import Progress

            drawn = Progress("check-kernel", sys.stderr, terminal=True)
            shown.download = drawn.download
        checked = check_kernel(asked.request, shown, work)
        if several:
            out.several(checked.judgements)
        else:
            out.finish(checked.judgements[0])
        written = kept(checked.judgements, asked.result) & kept_for_kcidb(checked.judgements, asked)
    finally:
        if drawn is not None:
            drawn.close()
        if work is not None:
            with ending.signals_held():
                shutil.rmtree(work, ignore_errors=True)
    ended = checked.error
    if ended is not None:
        say(reason(ended) if isinstance(ended, NoVerdict) else f"no verdict: {reason(ended)}")
        return BISECT_ABORT if asked.bisect and isinstance(ended, WrongCommandLine) else 2
    return worst(checked.judgements) if written else 2
