"""The lab's health checks: the program's check on this machine's Debian
kernel, as lava-local writes it, is the health-check job of the lab's
device type; LAVA runs it on each device that has none yet (a device up
or token adds) and on each device made Unknown (check-devices), and makes
a device whose check ends Incomplete Bad. check-devices judges each check
as submit judges a job: a check whose cases fail makes the device Bad too,
with the job's link in its log."""
from __future__ import annotations

import dataclasses
import time
from pathlib import Path
from typing import Any

from ..process import ending
from ..process.errors import NoVerdict, say
from . import lab

HEALTH_CHECKS = Path("/etc/lava-server/dispatcher-config/health-checks")
# The health-check job and what it boots (a Debian kernel, the program's
# ramdisk: nothing secret). The lab's own workers read them by file://
# URL; with --listen, every worker fetches them over the lab's TLS at
# URL_PATH, which the proxy serves from HEALTH/jobs.
HEALTH = Path("/var/lib/lava-lab-health")
URL_PATH = "/lab-health/"
DEVICE_TYPE = "qemu"  # the lab's one device type; its dictionary extends qemu.jinja2
CHECK_WAIT = 1800  # seconds for every device's check to end (a job's own timeout is 20 minutes)
POLL = 2.0


def health_check_file(device_type: str = DEVICE_TYPE) -> Path:
    """Where lava-server reads a device type's health check."""
    return HEALTH_CHECKS / f"{device_type}.yaml"


def health_check(job_text: str) -> str:
    """The health-check definition of a job that write_jobs wrote: the same
    job, named as the check of the lab's device type."""
    import yaml

    from ..lava.jobs import _dump

    try:
        data = yaml.safe_load(job_text)
    except yaml.YAMLError as error:
        raise NoVerdict(f"the health-check job is no YAML: {error}") from None
    if not isinstance(data, dict) or data.get("device_type") != DEVICE_TYPE:
        raise NoVerdict(f"the health-check job is not a job of LAVA's {DEVICE_TYPE} device type")
    data["job_name"] = f"health check of {DEVICE_TYPE}: {data.get('job_name') or 'trace-survival-check'}"
    return _dump(data)


BOOT, MODULES = Path("/boot"), Path("/lib/modules")


def host_kernel(directory: Path) -> Path:
    """This machine's kernel from /boot (a worker's need: Debian's image
    for its architecture), the running one when it is there, as a kernel
    directory of the cache's layout, its modules linked in place."""
    import os

    images = sorted(BOOT.glob("vmlinuz-*"))
    if not images:
        raise NoVerdict(f"no kernel in {BOOT} for the health check: linux-image is not installed")
    running = BOOT / f"vmlinuz-{os.uname().release}"
    image = running if running in images else images[-1]
    release = image.name.removeprefix("vmlinuz-")
    modules = directory / "modules" / "lib" / "modules"
    modules.mkdir(parents=True, exist_ok=True)
    for old in modules.iterdir():
        old.unlink()
    for link, target in ((directory / "vmlinuz", image), (modules / release, MODULES / release)):
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)
    (directory / "package").write_text(f"linux-image-{release} (this machine's)\n")
    return directory


def health_url_base(listen: str | None) -> str | None:
    """Where every worker fetches what the check boots: the lab's own
    URL when it listens (joined hosts see none of this machine's files)."""
    return f"https://{lab.url_host(listen)}:{lab.SERVER_PORT}{URL_PATH}" if listen else None


def write_health_check(url_base: str | None = None) -> Path:
    """Writes the health-check job of the lab's device type, for this
    machine's architecture and kernel, where lava-server reads it; with
    URL_BASE, the job fetches its kernel and ramdisk from there."""
    from ..debian.sources import machine_release
    from ..guests import all_builds
    from ..lava.jobs import cell_from_kernel_dir, write_jobs

    arch = ending.run(["dpkg", "--print-architecture"], 60)[1].strip() or "amd64"
    builds = all_builds()
    if arch not in builds:
        raise NoVerdict(f"no build for this machine's architecture {arch}: the lab has no health check to run")
    lab.private_dir(HEALTH, 0o755)
    kernel = host_kernel(HEALTH / "kernel")
    cell = cell_from_kernel_dir(kernel, builds[arch], None, machine_release())
    written = write_jobs([cell], HEALTH / "jobs", url_base, option="the health check")
    if not written.written:
        raise NoVerdict(f"no health-check job: {'; '.join(why for _, why in written.skipped) or 'none written'}")
    path = health_check_file()
    lab.write_if_changed(path, health_check(written.written[0].read_text()))
    return path


@dataclasses.dataclass
class Checked:
    """One device's health check, as check-devices saw it end."""

    device: str
    job_id: int | None = None
    job_health: str = ""
    cases: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    errors: list[str] = dataclasses.field(default_factory=list)
    why_not: str = ""  # why the device got no check (no end in time)
    offline: str = ""  # its worker, not Online: the device is checked once it is


def device_verdict(checked: Checked) -> tuple[str, str]:
    """("Good" | "Bad" | "no verdict", why): Good when the check is
    Complete with every case passed; Bad when it ended otherwise or a case
    failed; no verdict when it did not run, or a case is neither pass nor
    fail (the program gave no verdict, which is no fault of the device)."""
    if checked.why_not or checked.job_id is None:
        return "no verdict", checked.why_not or "no health check ran"
    values = {value for _, value in checked.cases}
    if checked.job_health != "Complete":
        return "Bad", f"health check {checked.job_health or 'unfinished'}: {'; '.join(checked.errors) or 'no cases'}"
    if not checked.cases:
        return "Bad", "health check Complete without cases"
    if "fail" in values:
        return "Bad", "cases failed: " + ", ".join(case for case, value in checked.cases if value == "fail")
    if values != {"pass"}:
        return "no verdict", "cases without a verdict: " + ", ".join(
            case for case, value in checked.cases if value != "pass")
    return "Good", f"{len(checked.cases)} cases passed"


def job_url(base: str, job_id: int | None) -> str:
    return f"{base.rstrip('/')}/scheduler/job/{job_id}" if job_id is not None else "no job"


def check_devices(state: dict) -> int:
    """Every device of the lab made Unknown, so that LAVA runs its health
    check; waits for each and prints its verdict with the job's URL.
    0 when every device is Good, 1 when any is Bad, 2 when any has none."""
    from . import lab_jobs

    api = lab_jobs.server(state)
    if not lab.running(state.get("processes", {}).get("server")):
        raise NoVerdict("the lab is not up: run tools/lava-lab up first")
    if not health_check_file().is_file():
        raise NoVerdict(f"no health check in {health_check_file()}: tools/lava-lab up writes it")
    base = str(state.get("url") or f"http://{lab.HOST}:{lab.SERVER_PORT}/")
    started = time.monotonic()
    try:
        checked = run_checks(api)
    except NoVerdict:
        raise
    except Exception as error:  # Django's and the database's errors are of many kinds
        raise NoVerdict(f"lava-server's database would not take the health checks: {error}") from None
    counts = {"Good": 0, "Bad": 0, "no verdict": 0}
    for one in checked:
        if one.offline:
            # A host that left, or is lost: its devices take no job either.
            print(f"{one.device}: Unknown (its worker {one.offline} is not Online: checked once it is) no job")
            continue
        health, why = device_verdict(one)
        counts[health] += 1
        print(f"{one.device}: {health} ({why}) {job_url(base, one.job_id)}")
    offline = sum(bool(one.offline) for one in checked)
    say(f"{len(checked) - offline} devices checked in {time.monotonic() - started:.0f} s: {counts['Good']} Good, "
        f"{counts['Bad']} Bad, {counts['no verdict']} no verdict" + (f"; {offline} of workers not Online, "
                                                                    "not checked" if offline else ""))
    if counts["Bad"]:
        return 1
    return 2 if counts["no verdict"] or offline == len(checked) else 0


def run_checks(api: Any) -> list[Checked]:
    """Each device made Unknown, then its check awaited."""
    lab.django_setup()
    from lava_scheduler_app.models import Device, TestJob, Worker

    from . import lab_jobs

    devices = list(Device.objects.filter(device_type__name=DEVICE_TYPE).exclude(health=Device.HEALTH_RETIRED)
                   .select_related("worker_host").order_by("hostname"))
    if not devices:
        raise NoVerdict("the lab has no device to check")
    since = TestJob.objects.order_by("-pk").values_list("pk", flat=True).first() or 0
    checked = {device.hostname: Checked(device.hostname) for device in devices}
    for device in devices:
        before = device.get_health_display()
        device.health = Device.HEALTH_UNKNOWN
        device.log_admin_entry(None, f"{before} → {device.get_health_display()} (tools/lava-lab check-devices)")
        device.save()
        worker = device.worker_host
        if worker is None or worker.state != Worker.STATE_ONLINE:
            checked[device.hostname].offline = worker.hostname if worker else "none"
    waiting = {name for name, one in checked.items() if not one.offline}
    deadline = time.monotonic() + CHECK_WAIT
    while waiting and time.monotonic() < deadline:
        for job in TestJob.objects.filter(health_check=True, pk__gt=since, state=TestJob.STATE_FINISHED,
                                          actual_device__hostname__in=waiting).select_related("actual_device"):
            one = checked[job.actual_device.hostname]
            one.job_id, one.job_health = job.pk, job.get_health_display()
            submitted = lab_jobs.Submitted(Path("health-check"), job.pk)
            lab_jobs.read_cases(api, submitted)
            one.cases, one.errors = submitted.cases, submitted.errors
            waiting.discard(one.device)
            if device_verdict(one)[0] == "Bad" and one.job_health == "Complete":
                mark_bad(Device.objects.get(hostname=one.device), job, device_verdict(one)[1])
        if waiting:
            time.sleep(POLL)
    for name in waiting:
        checked[name].why_not = f"its health check did not end within {CHECK_WAIT} s"
    return [checked[name] for name in sorted(checked)]


def mark_bad(device, job, why: str) -> None:
    """LAVA makes a device Good when its check is Complete: the program's
    failed cases make it Bad, with the job's link, as LAVA logs a check
    that failed."""
    from django.utils.html import escape

    before = device.get_health_display()
    device.health = device.HEALTH_BAD
    link = f'<a href="{job.get_absolute_url()}" title="Test Job summary">{escape(job.pk)}</a>'
    device.log_admin_entry(None, f"{before} → {device.get_health_display()} (health-check [{link}] {escape(why)})")
    device.save()
