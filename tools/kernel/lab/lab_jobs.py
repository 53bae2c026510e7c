"""lava-lab submit: jobs through the lab's XML-RPC API, each judged by the
health the server recorded and by its cases, never by whether a client
call returned."""
from __future__ import annotations

import dataclasses
import time
import xmlrpc.client
from datetime import datetime
from pathlib import Path
from typing import Any

from ..process import ending
from ..process.errors import NoVerdict, shown
from ..process.files import MOST_JOB_BYTES, unreadable_input, unwritable_file
from . import lab
from ..lava import junit

POLL = 1.0  # seconds between two looks at the jobs that run
FINISHED = "Finished"
# The states of a job that a worker has, or is about to take: a job in
# one of them whose worker is lost never ends by itself.
ON_A_WORKER = ("Scheduled", "Running")
# lava-scheduler's: a worker unheard of for this long is Offline.
PING_TIMEOUT = 60


@dataclasses.dataclass
class Submitted:
    """One job file, as the server took it and as it ended."""

    path: Path
    job_id: int | None = None
    refused: str = ""  # the server's reason, when it refused the job
    shown: dict = dataclasses.field(default_factory=dict)  # scheduler.jobs.show
    cases: list[tuple[str, str]] = dataclasses.field(default_factory=list)  # (case, result)
    errors: list[str] = dataclasses.field(default_factory=list)  # the lava suite's failed steps
    log: str = ""  # the job's log, as the server keeps it (for the JUnit file)


# LAVA's XML-RPC API: each call's answer is whatever its method gives (a
# job's fields, a list of ids, YAML text).
Api = Any


def server(state: dict) -> Api:
    if not state.get("token") or not state.get("processes"):
        raise NoVerdict("the lab is not up: run tools/lava-lab up first")
    return xmlrpc.client.ServerProxy(f"http://{lab.USER}:{state['token']}@{lab.HOST}:{lab.SERVER_PORT}/RPC2",
                                     allow_none=True)


def submit(paths: list[str], junit_file: Path | None, state: dict) -> int:
    jobs = [Submitted(Path(p)) for p in paths]
    for job in jobs:
        if problem := unreadable_input(job.path, "LAVA job", MOST_JOB_BYTES):
            raise NoVerdict(problem)
        if not job.path.is_file():
            raise NoVerdict(f"no such job file: {shown(job.path)}")
    if problem := unwritable_file("--junit", junit_file):
        raise NoVerdict(problem)
    api = server(state)
    started = time.monotonic()
    for job in jobs:
        try:
            definition = job.path.read_text()
        except (OSError, UnicodeDecodeError) as error:
            job.refused = f"not submitted, unreadable: {error}"
            continue
        try:
            submitted = api.scheduler.jobs.submit(definition)
            job.job_id = int(submitted[0] if isinstance(submitted, list) else submitted)
        except xmlrpc.client.Fault as fault:
            job.refused = "by the server: " + " ".join(str(fault.faultString).split())
        except (OSError, xmlrpc.client.ProtocolError, TypeError, ValueError) as error:
            raise NoVerdict(f"could not submit {job.path}: {server_failed(error)}{left(jobs)}") from None
    wait(api, [j for j in jobs if j.job_id is not None])
    for job in jobs:
        if job.job_id is not None:
            read_cases(api, job)
            if junit_file is not None:
                read_log(api, job)
    status = report(jobs, device_workers(api, jobs, state.get("devices", {})), time.monotonic() - started)
    if junit_file is not None:
        write_junit(junit_file, jobs)
    return status


def wait(api: Api, jobs: list[Submitted]) -> None:
    """Until every job is Finished; on a stop signal, the jobs still
    queued or running are cancelled first. A job whose worker the server
    shows Offline (its host lost) is ended Incomplete."""
    waiting = list(jobs)
    workers: dict[str, str] = {}  # device: its worker
    try:
        while waiting:
            for job in list(waiting):
                job.shown = api.scheduler.jobs.show(job.job_id)
                if job.shown.get("state") == FINISHED:
                    waiting.remove(job)
            lost = lost_workers(api, [job for job in waiting if job.shown.get("state") in ON_A_WORKER], workers)
            for job in waiting:
                worker = workers.get(str(job.shown.get("device")))
                if job.shown.get("state") in ON_A_WORKER and worker in lost:
                    end_lost(job.job_id, worker)
            if waiting:
                time.sleep(POLL)
    except ending.StopSignal:
        for job in waiting:
            try:
                api.scheduler.jobs.cancel(job.job_id)
            except (OSError, xmlrpc.client.Error):
                pass
        raise
    except (OSError, xmlrpc.client.Error) as error:
        raise NoVerdict(f"lost the server while the jobs ran: {server_failed(error)}{left(waiting)}") from None


def left(jobs: list[Submitted]) -> str:
    """The jobs submitted and not seen Finished, each with its last state."""
    named = [f"{job.job_id} ({job.path.name}, {job.shown.get('state') or 'Submitted'})"
             for job in jobs if job.job_id is not None and job.shown.get("state") != FINISHED]
    return f"; left unfinished: {', '.join(named)}" if named else ""


def server_failed(error: BaseException) -> str:
    """Why the server did not answer, its credentials masked, with the
    state of its database when the server itself failed."""
    if isinstance(error, xmlrpc.client.ProtocolError):
        said = f"{error.errcode} {error.errmsg}"
    elif isinstance(error, xmlrpc.client.Fault):
        said = str(error.faultString)
    else:
        said = str(error)
    said = lab.masked(said)
    if isinstance(error, xmlrpc.client.ProtocolError) and error.errcode >= 500 or isinstance(error, ConnectionError):
        said += f" ({database_state()})"
    return said


def database_state() -> str:
    """Whether the PostgreSQL cluster the lab uses runs."""
    import glob

    clusters = sorted(glob.glob("/etc/postgresql/*/main"), key=lambda p: int(Path(p).parent.name))
    if not clusters:
        return "no PostgreSQL cluster"
    version = Path(clusters[-1]).parent.name
    status = ending.run(["pg_ctlcluster", version, "main", "status"], 60)[0]
    return f"PostgreSQL {version} main {'runs' if status == 0 else 'is down'}"


def lost_workers(api: Api, jobs: list[Submitted], workers: dict[str, str]) -> set[str]:
    """The workers of the devices JOBS have that the server shows Offline;
    WORKERS, each device's worker, grows as they are learnt."""
    lost = set()
    for device in {str(job.shown.get("device")) for job in jobs if job.shown.get("device")}:
        if device not in workers:
            workers[device] = str(lab.record(api.scheduler.devices.show(device)).get("worker"))
        if workers[device] not in lost and lab.record(api.scheduler.workers.show(workers[device])).get("state") == "Offline":
            lost.add(workers[device])
    return lost


def end_lost(job_id: int | None, worker: str) -> None:
    """Ends a job whose worker is lost Incomplete, as a lab's admin does
    (`lava-server manage jobs fail`), with the reason: LAVA ends no such
    job by itself, and no worker will."""
    import logging
    import os

    os.environ["DJANGO_SETTINGS_MODULE"] = "lava_server.settings.prod"
    # What LAVA's code logs on its way (its event bus's defaults) is not
    # this report's.
    logging.disable(logging.CRITICAL)
    try:
        import django

        django.setup()
        from django.db import transaction
        from lava_scheduler_app.models import TestJob

        with transaction.atomic():
            job = TestJob.objects.select_for_update().get(pk=job_id)
            if job.state not in (TestJob.STATE_SCHEDULED, TestJob.STATE_RUNNING):
                return
            job.go_state_finished(TestJob.HEALTH_INCOMPLETE)
            job.failure_comment = (f"the worker {worker} went Offline (not heard from for {PING_TIMEOUT} s) "
                                   "while the job was on it: its host was lost")
            job.save()
    finally:
        logging.disable(logging.NOTSET)


def read_cases(api: Api, job: Submitted) -> None:
    """The job's cases from the server's results: every suite but LAVA's
    own, whose failed steps tell why a job ended early."""
    import yaml

    try:
        results = yaml.safe_load(api.results.get_testjob_results_yaml(job.job_id)) or []
    except (OSError, xmlrpc.client.Error, yaml.YAMLError) as error:
        job.errors.append(f"no results: {error}")
        return
    # The server lists a job's cases in no set order: by their ids, they
    # come in the order the job recorded them.
    results.sort(key=lambda result: int(result.get("id")) if str(result.get("id")).isdigit() else 0)
    for result in results:
        suite, name, value = str(result.get("suite")), str(result.get("name")), str(result.get("result"))
        if suite != "lava":
            job.cases.append((name, value))
        elif value == "fail":
            said = (result.get("metadata") or {}).get("error_msg")
            job.errors.append(f"{name}: {said}" if said else name)


def read_log(api: Api, job: Submitted) -> None:
    """The job's log, whose times and console lines give each case's time
    and output; none when the server has none to give."""
    try:
        answer = api.scheduler.jobs.logs(job.job_id)  # (finished, the log)
    except (OSError, xmlrpc.client.Error) as error:
        job.errors.append(f"no log: {error}")
        return
    data = answer[-1] if isinstance(answer, (list, tuple)) and answer else None
    if isinstance(data, xmlrpc.client.Binary):
        job.log = data.data.decode("utf-8", errors="replace")
    elif isinstance(data, str):
        job.log = data


def device_workers(api: Api, jobs: list[Submitted], planned: dict[str, str]) -> dict[str, str]:
    """The worker of each device the jobs ran on, as the server has it
    (the device's worker host), else as up planned it."""
    found = dict(planned)
    for device in {str(job.shown.get("device")) for job in jobs if job.shown.get("device")}:
        try:
            found[device] = str(api.scheduler.devices.show(device).get("worker") or found.get(device, "no worker"))
        except (OSError, xmlrpc.client.Error):
            pass
    return found


def seconds(start: object, end: object) -> float | None:
    """The seconds between two of the server's times (XML-RPC DateTime)."""
    try:
        parse = [datetime.strptime(str(t), "%Y%m%dT%H:%M:%S") for t in (start, end)]
    except ValueError:
        return None
    return (parse[1] - parse[0]).total_seconds()


def job_no_verdict(job: Submitted) -> str:
    """Why the job itself gave no verdict (refused, Incomplete, Canceled,
    without cases), or "" when it did."""
    if job.refused:
        return f"refused {job.refused}"
    if job.shown.get("health") != "Complete" or not job.cases:
        return f"job {job.job_id} {job.shown.get('health')}: {'; '.join(job.errors) or 'no cases'}"
    return ""


def verdict(job: Submitted) -> str:
    """pass, fail (a case failed), or no verdict: the job gave none, or a
    case is neither pass nor fail (unknown, skip: the program gave no
    verdict of its own, which is never a fail)."""
    values = {value for _, value in job.cases}
    if job_no_verdict(job):
        return "no verdict"
    if "fail" in values:
        return "fail"
    return "pass" if values == {"pass"} else "no verdict"


def report(jobs: list[Submitted], devices: dict[str, str], took: float) -> int:
    counts = {"pass": 0, "fail": 0, "no verdict": 0}
    on_worker: dict[str, int] = {}
    for job in jobs:
        print(f"\n=== {job.path}")
        if job.refused:
            print(f"  refused {job.refused}")
        else:
            device = str(job.shown.get("device") or "no device")
            worker = devices.get(device, "another worker")
            on_worker[worker] = on_worker.get(worker, 0) + 1
            queued = seconds(job.shown.get("submit_time"), job.shown.get("start_time"))
            ran = seconds(job.shown.get("start_time"), job.shown.get("end_time"))
            for case, value in job.cases:
                print(f"  {case}: {value}")
            for error in job.errors:
                print(f"  lava: {error}")
            comment = " ".join(str(job.shown.get("failure_comment") or "").split())
            if comment and not any(comment in error for error in job.errors):
                print(f"  lava: {comment}")
            times = f"queued {queued:.0f} s, ran {ran:.0f} s" if queued is not None and ran is not None else "no times"
            print(f"  job {job.job_id}: {job.shown.get('health')} on {device} of {worker} ({times})")
        counts[verdict(job)] += 1
    spread = ", ".join(f"{n} on {w}" for w, n in sorted(on_worker.items())) or "none ran"
    print(f"\nlava-lab: {len(jobs)} jobs in {took:.1f} s ({spread}): {counts['pass']} passed, "
          f"{counts['fail']} failed, {counts['no verdict']} no verdict")
    if counts["fail"]:
        return 1
    return 2 if counts["no verdict"] else 0


def write_junit(path: Path, jobs: list[Submitted]) -> None:
    """A suite a job, a case a case; a job without a verdict is an error
    case of its own (see junit.py)."""
    suites = []
    for job in jobs:
        ran = seconds(job.shown.get("start_time"), job.shown.get("end_time")) or 0.0
        properties = (("job", str(job.path)), ("job_id", str(job.job_id or "")),
                      ("health", str(job.shown.get("health") or "")), ("device", str(job.shown.get("device") or "")))
        suites.append(junit.lava_suite(job.path.stem, job.cases, job.log, job_no_verdict(job), ran,
                                       tuple((k, v) for k, v in properties if v)))
    junit.write(path, suites, "lava-lab")
