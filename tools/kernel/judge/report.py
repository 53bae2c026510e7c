"""Init's report, read back: one tagged line each, on a channel of the
guest's own (never the kernel's console):

  kernel RELEASE MACHINE     the kernel that booted
  module NAME                a module loaded (--modules)
  module-error NAME TEXT     a module that would not load
  case NAME ARGV...          a case starts
  out LINE / err LINE        a line of the case's stdout / stderr
  status N / signal N        how the case ended
  wait-status N              an end that is neither
  skip REASON                not run: the kernel lacks what the case's
                             steps need ("no Yama in this kernel")
  init-error TEXT            init could not run the case
  build NAME                 the cases that follow run NAME's program
                             (only when the initramfs holds several)
  done                       every case ran
"""
from __future__ import annotations

import dataclasses

ENDS = ("status", "signal", "wait-status", "init-error", "skip")


@dataclasses.dataclass
class CaseResult:
    name: str
    argv: str
    out: list[str] = dataclasses.field(default_factory=list)
    err: list[str] = dataclasses.field(default_factory=list)
    end: str | None = None  # "status 0", "signal 9", "init-error TEXT", "skip REASON"

    @property
    def skipped(self) -> str | None:
        """Init's reason for not running the case, if it did not."""
        tag, _, reason = (self.end or "").partition(" ")
        return reason if tag == "skip" else None


@dataclasses.dataclass
class Report:
    kernel: str | None = None
    modules: list[str] = dataclasses.field(default_factory=list)
    module_errors: list[str] = dataclasses.field(default_factory=list)
    cases: dict[str, CaseResult] = dataclasses.field(default_factory=dict)
    done: bool = False


def parse(text: str) -> Report:
    report = Report()
    current: CaseResult | None = None
    # A last line without its newline was cut off by the guest's end.
    for line in text.split("\n")[:-1]:
        tag, _, rest = line.partition(" ")
        if tag == "kernel":
            report.kernel, current = rest, None
        elif tag == "module":
            report.modules.append(rest)
        elif tag == "module-error":
            report.module_errors.append(rest)
        elif tag == "case":
            name, _, argv = rest.partition(" ")
            current = report.cases[name] = CaseResult(name, argv)
        elif tag == "done":
            report.done, current = True, None
        elif current is not None and current.end is None:
            if tag == "out":
                current.out.append(rest)
            elif tag == "err":
                current.err.append(rest)
            elif tag in ENDS:
                current.end = line
    return report


def by_build(text: str) -> dict[str, str]:
    """A report of several builds' cases as one report per build, in the
    order init ran them: the lines before the first build's (the kernel,
    the modules) and the end ("done") shared by all."""
    lines = text.split("\n")
    head: list[str] = []
    builds: dict[str, list[str]] = {}
    own = head
    for line in lines[:-1]:
        tag, _, rest = line.partition(" ")
        if tag == "build":
            own = builds.setdefault(rest, [])
        elif tag == "done":
            for section in builds.values():
                section.append(line)
        else:
            own.append(line)
    # A last line cut off by the guest's end stays the last build's.
    last = next(reversed(builds), None)
    return {name: "".join(line + "\n" for line in head + section) + (lines[-1] if name == last else "")
            for name, section in builds.items()}
