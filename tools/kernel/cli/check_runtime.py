"""check-runtime's command line: the tool's own options before --, the
runtime's command prefix after it; then one judging of the runtime
(runtimes/runtime.py), written as text or KTAP, and as JSON with
--result. Exit status 0 pass, 1 fail, 2 no verdict, 128 + the signal when
stopped by SIGHUP, SIGINT or SIGTERM."""
from __future__ import annotations

import argparse
import re
import shutil
import sys
from pathlib import Path

from .. import guests
from ..guests import all_builds
from ..judge.result import NO_VERDICT, kept
from ..process import ending, scratch
from ..process.errors import NoVerdict
from ..process.files import unwritable_file
from ..runtimes import containers
from ..runtimes.runtime import (CRASH, DEFAULT_TIMEOUT, HANG, LEFT_PROCESSES, LINK_LOST, NO_PTRACE, OTHER, REFUSED,
                                Check, Options, RuntimeJudgement, RuntimeKtap, RuntimeText, not_judged, remove_tmpdirs)
from . import options
from .usage import Parser, UsageError


DESCRIPTION = """\
Runs the program's cases under a runtime's command PREFIX (PREFIX PROGRAM
ARGS...): the normal run by absolute path, by relative path and by bare
name through PATH, the wrong argument count and the probe of an untraced
id, checked as check-kernel's guest checks them; and three control probes
(an exec from the main thread, a probe with no exec, a probe from a
sibling thread) that tell why a check failed. Each run is contained in a
cgroup of its own and everything in it is killed at its end.

With --container KIND each run is a container of the runtime's, from a
root file system made for the run (the program, the probe and a static
/bin/true of the build, nothing of the host): KIND podman (PREFIX
`podman [OPTIONS] run [OPTIONS]`, with --rootfs), docker (`docker
[OPTIONS] run [OPTIONS]`, from an image imported from that root; a
daemon is started for the run when none answers), oci (an OCI runtime,
runc or crun, with a bundle from `runc spec`, and the seccomp profile of
--seccomp FILE), nspawn (systemd-nspawn) or lxc (lxc-execute). What the
runtime made is removed at the end; a failure is run again with each
part of the confinement removed that the kind can remove."""


EPILOG = f"""\
The verdict: pass, or a failure named {LINK_LOST!r}, {NO_PTRACE!r},
{REFUSED!r}, {CRASH!r}, {HANG!r}, {LEFT_PROCESSES!r} or {OTHER!r}.
Exit status: 0 pass, 1 fail, 2 no verdict (the runtime is missing, or it
failed before the program ran), 128+N when stopped by signal N."""


NO_RUNTIME = "no runtime: its command prefix follows --"


def parser() -> Parser:
    made = Parser("check-runtime", prog="tools/check-runtime",
                  usage="tools/check-runtime [--build B] [--timeout S] [--format text|ktap] [--container KIND [--seccomp FILE]] -- PREFIX...",
                  description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
                  add_help=False)
    options.add_help(made)
    made.add_argument("--build", metavar="B", default=guests.default_build().name,
                      help=f"the static build of the program to run (default {guests.default_build().name}): "
                           f"{', '.join(all_builds())}")
    made.add_argument("--timeout", metavar="S", default=str(DEFAULT_TIMEOUT),
                      help=f"end each run after S seconds, as a hang (default {DEFAULT_TIMEOUT})")
    options.add_format(made)
    made.add_argument("--container", metavar="KIND", default="",
                      help=f"run each case in a container of that kind: {', '.join(containers.KINDS)}")
    made.add_argument("--seccomp", metavar="FILE",
                      help="with --container oci: the seccomp profile (containers-common's form) of the bundle")
    options.add_result(made)
    return made


def usage() -> str:
    """What --help prints."""
    return parser().format_help()


def parse_args(argv: list[str], made: Parser | None = None) -> Options:
    """The tool's own options before --, the runtime's prefix after it. An
    option this tool does not take is the first thing said, before what
    else the command line lacks."""
    made = made or parser()
    split = argv.index("--") if "--" in argv else len(argv)
    own, prefix = argv[:split], argv[split + 1:]
    try:
        args, extra = made.parse_known_args(own)
    except UsageError as error:
        if split == len(argv):
            raise UsageError(NO_RUNTIME) from None
        raise UsageError(str(error).replace(": expected one argument", " needs a value")) from None
    if args.help:
        return Options(guests.default_build(), DEFAULT_TIMEOUT, "text", [], help=True)
    unknown = [word for word in extra if word.startswith("-")]
    if unknown:
        raise UsageError(f"unknown option {unknown[0]}")
    if split == len(argv):
        raise UsageError(NO_RUNTIME)
    if extra:
        raise UsageError(f"unexpected {extra[0]}: the runtime's prefix follows --")
    if args.build not in all_builds():
        raise UsageError(f"unknown --build {args.build}")
    if not re.fullmatch(r"[1-9][0-9]{0,5}", args.timeout):
        raise UsageError("--timeout takes whole seconds, at least 1")
    options.checked_format(args.format)
    if args.container and args.container not in containers.KINDS:
        raise UsageError(f"unknown --container {args.container}")
    if args.seccomp is not None and args.container != "oci":
        raise UsageError("--seccomp is the OCI bundle's: it goes with --container oci")
    if args.seccomp == "":
        raise UsageError("--seccomp needs a file")
    if not prefix or not prefix[0]:
        raise UsageError(NO_RUNTIME)
    result = Path(args.result) if args.result else None
    if problem := unwritable_file("--result", result):
        raise UsageError(problem)
    return Options(all_builds()[args.build], int(args.timeout), args.format, prefix, result=result,
                   container=args.container, seccomp=Path(args.seccomp).absolute() if args.seccomp else None)


def main(argv: list[str] | None = None) -> int:
    """Under errors.guarded (as_is=()): it says "no verdict:" and the reason
    of a run that raised, and ends it on a stop signal; the KTAP output
    says it too."""
    argv = sys.argv[1:] if argv is None else argv
    made = parser()
    try:
        options = parse_args(argv, made)
    except UsageError as error:
        return made.refuse(error)
    if options.help:
        sys.stdout.write(made.format_help())
        return 0
    out: RuntimeText | RuntimeKtap = RuntimeKtap() if options.format == "ktap" else RuntimeText()
    work = None
    check = None
    try:
        out.header()
        work = scratch.make("check-runtime")
        check = Check(options, out, work)
        status = check.run()
        return status if kept(check.result, options.result) else 2
    except NoVerdict as error:
        out.note(f"no verdict: {error}")
        out.unjudged_all(f"ERROR {error}")
        result = check.result if check is not None else RuntimeJudgement(NO_VERDICT, build=options.build.name)
        kept(not_judged(result, str(error)), options.result)
        raise
    finally:
        with ending.signals_held():
            if check is not None and check.runner is not None:
                check.runner.stop_all()
            if check is not None:
                remove_tmpdirs(check.runs)
            if work is not None:
                shutil.rmtree(work, ignore_errors=True)
