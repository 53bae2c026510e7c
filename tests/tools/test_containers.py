"""check-runtime's container mode (kernel/runtimes/containers.py): the
root file system made for a run, the OCI bundle's configuration from
`runc spec`'s (tests/tools/test_data/runc-spec.json) and the seccomp
profile turned into it (test_data/seccomp-profile.json, in
containers-common's form), each kind's command line, the ledger of what a
runtime leaves outside the run's directory, and which profile each
matrix row chooses."""
from __future__ import annotations

import json
import os
import stat
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from . import DATA, fixture
from kernel.matrix import runtime_cells
from kernel.process.errors import NoVerdict
from kernel.runtimes import containers

CAPS = ["CAP_AUDIT_WRITE", "CAP_KILL", "CAP_NET_BIND_SERVICE"]  # runc spec's


class Scratch(unittest.TestCase):
    def setUp(self) -> None:
        self.made = tempfile.TemporaryDirectory()
        self.work = Path(self.made.name)
        self.addCleanup(self.made.cleanup)
        self.executables = {}
        for name in (containers.PROGRAM, containers.PROBE, "true"):
            source = self.work / f"host-{name}"
            source.write_bytes(b"\x7fELF" + name.encode())
            source.chmod(0o600)
            self.executables[name] = source


class RootFileSystem(Scratch):
    def test_the_executables_and_nothing_of_the_host(self) -> None:
        root = self.work / "root"
        containers.write_root(root, self.executables)
        files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
        self.assertEqual(files, ["bin/runtime-probe", "bin/trace-survival-check", "bin/true"])
        directories = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_dir())
        self.assertEqual(directories, ["bin", "dev", "etc", "proc", "root", "run", "sys", "tmp", "usr"])
        for name, source in self.executables.items():
            target = root / "bin" / name
            self.assertEqual(target.read_bytes(), source.read_bytes())
            self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o755)
            self.assertFalse(target.is_symlink())
        self.assertEqual(stat.S_IMODE((root / "tmp").stat().st_mode), 0o1777)


class Bundle(unittest.TestCase):
    def setUp(self) -> None:
        self.base = json.loads(fixture("runc-spec.json"))
        self.profile = json.loads(fixture("seccomp-profile.json"))

    def test_the_configuration_of_a_run(self) -> None:
        before = json.dumps(self.base, sort_keys=True)
        config = containers.oci_config(self.base, Path("/scratch/root"), ["./trace-survival-check"], "/bin", None)
        self.assertEqual(json.dumps(self.base, sort_keys=True), before, "runc spec's configuration was changed")
        self.assertEqual(config["root"], {"path": "/scratch/root", "readonly": True})
        process = config["process"]
        self.assertEqual((process["args"], process["cwd"], process["env"], process["terminal"]),
                         (["./trace-survival-check"], "/bin", ["PATH=/usr/bin:/bin"], False))
        self.assertNotIn("consoleSize", process)
        self.assertNotIn("seccomp", config["linux"])
        # What runc spec confines with stays: its namespaces, capabilities,
        # masked paths and no new privileges.
        for kept in ("namespaces", "maskedPaths", "readonlyPaths"):
            self.assertEqual(config["linux"][kept], self.base["linux"][kept])
        self.assertEqual(process["capabilities"], self.base["process"]["capabilities"])
        self.assertEqual(process["noNewPrivileges"], True)

    def test_the_profile_as_the_bundle_has_it(self) -> None:
        table = (
            # machine, capabilities, kernel: the architectures, the rules' names and actions
            ("x86_64", CAPS, "6.1.0", ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"],
             [(["ptrace", "read"], "SCMP_ACT_ALLOW"), (["arch_prctl"], "SCMP_ACT_ALLOW"), (["kcmp"], "SCMP_ACT_ERRNO")]),
            ("x86_64", [*CAPS, "CAP_SYS_PTRACE"], "9.2.1", ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"],
             [(["ptrace", "read"], "SCMP_ACT_ALLOW"), (["arch_prctl"], "SCMP_ACT_ALLOW"), (["kcmp"], "SCMP_ACT_ALLOW"),
              (["new_call"], "SCMP_ACT_ALLOW")]),
            ("aarch64", ["CAP_KILL"], "6.1.0", ["SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"],
             [(["ptrace", "read"], "SCMP_ACT_ALLOW"), (["set_tls"], "SCMP_ACT_ALLOW"), (["kcmp"], "SCMP_ACT_ERRNO"),
              (["socket"], "SCMP_ACT_ALLOW")]),
        )
        for machine, caps, release, architectures, rules in table:
            with self.subTest(machine=machine, caps=caps, release=release):
                made = containers.oci_seccomp(self.profile, caps, machine, release)
                self.assertEqual((made["defaultAction"], made["defaultErrnoRet"]), ("SCMP_ACT_ERRNO", 38))
                self.assertEqual(made["architectures"], architectures)
                self.assertEqual([(rule["names"], rule["action"]) for rule in made["syscalls"]], rules)
        denied = next(r for r in containers.oci_seccomp(self.profile, CAPS, "x86_64", "6.1")["syscalls"] if r["names"] == ["kcmp"])
        self.assertEqual(denied, {"names": ["kcmp"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1})
        with self.assertRaisesRegex(NoVerdict, "no seccomp architecture known for this host's vax"):
            containers.oci_seccomp(self.profile, CAPS, "vax", "6.1")

    def test_profiles_that_cannot_be_read(self) -> None:
        with tempfile.TemporaryDirectory() as place:
            table = (("missing.json", None, "cannot read the seccomp profile .*missing.json: No such file"),
                     ("broken.json", "{", "cannot read the seccomp profile .*broken.json"),
                     ("list.json", "[]", "has no defaultAction: not a seccomp profile"),
                     ("other.json", '{"syscalls": []}', "has no defaultAction: not a seccomp profile"))
            for name, text, said in table:
                with self.subTest(name):
                    path = Path(place, name)
                    if text is not None:
                        path.write_text(text)
                    with self.assertRaisesRegex(NoVerdict, said):
                        containers.load_profile(path)
        self.assertEqual(containers.load_profile(DATA / "seccomp-profile.json")["defaultAction"], "SCMP_ACT_ERRNO")


class CommandLines(Scratch):
    def test_an_oci_run_and_its_bundle(self) -> None:
        driver = containers.Oci(["runc"], self.work, self.executables, DATA / "seccomp-profile.json")
        driver.base = json.loads(fixture("runc-spec.json"))
        driver.profile = containers.load_profile(DATA / "seccomp-profile.json")
        for dropped in (False, True):
            with self.subTest(dropped=dropped):
                driver.dropped = dropped
                command = driver.command(["runc"], ["/bin/trace-survival-check"], "/", "/check-runtime.7.0")
                name = f"check-runtime.{os.getpid()}.{driver.number}"
                bundle = self.work / "bundles" / name
                self.assertEqual(command, ["runc", "--root", str(self.work / "oci-state"), "run", "--bundle", str(bundle), name])
                config = json.loads((bundle / "config.json").read_text())
                self.assertEqual(config["linux"]["cgroupsPath"], f"/check-runtime.7.0/{name}")
                self.assertEqual(config["root"]["path"], str(self.work / "root"))
                self.assertEqual("seccomp" in config["linux"], not dropped)
        self.assertEqual([(what, prefix, drop) for what, _, prefix, drop in driver.without()],
                         [("without the seccomp profile", ["runc"], True)])
        driver.profile = None
        self.assertEqual(driver.without(), [], "without a profile there is none to remove")

    def test_podman_and_docker_runs(self) -> None:
        podman = containers.Podman(["podman", "--runtime", "runc", "run", "--security-opt", "seccomp=x.json"], self.work,
                                   self.executables)
        command = podman.command(podman.prefix, ["./trace-survival-check"], "/bin", "/check-runtime.7.1")
        place = self.work / "podman"
        name = f"check-runtime.{os.getpid()}.1"
        self.assertEqual(command, [
            "podman", "--root", str(place / "storage"), "--runroot", str(place / "runroot"), "--tmpdir", str(place / "tmp"),
            "--events-backend", "file", "--runtime", "runc", "run", "--rm", "--name", name, "--network=none",
            *containers.PODMAN_LIMITS, "--cgroup-parent", "/check-runtime.7.1", "--security-opt", "seccomp=x.json",
            "--workdir", "/bin", "--rootfs", str(self.work / "root"), "./trace-survival-check"])
        docker = containers.Docker(["docker", "run"], self.work, self.executables)
        self.assertEqual(docker.command(docker.prefix, ["/bin/runtime-probe", "no-exec"], "/", ""), [
            "docker", "run", "--rm", "--name", f"check-runtime.{os.getpid()}.1", "--network=none", "--workdir", "/",
            docker.image, "/bin/runtime-probe", "no-exec"])
        # The profile's removal comes after the caller's options, which it
        # overrides.
        for driver in (podman, docker):
            with self.subTest(driver.prefix[0]):
                first = driver.without()[0]
                self.assertEqual((first[0], first[2][-2:]), ("with seccomp=unconfined", ["--security-opt", "seccomp=unconfined"]))

    def test_prefixes_without_run(self) -> None:
        for kind in ("podman", "docker"):
            with self.subTest(kind):
                driver = containers.DRIVERS[kind]([kind, "ps"], self.work, self.executables)
                with self.assertRaisesRegex(NoVerdict, f"a {kind} prefix is `{kind} \\[OPTIONS\\] run \\[OPTIONS\\]`"):
                    driver.prepare()

    def test_nspawn_and_lxc_runs_each_on_a_root_of_their_own(self) -> None:
        for kind in ("nspawn", "lxc"):
            with self.subTest(kind):
                driver = containers.DRIVERS[kind]([kind], self.work / kind, self.executables)
                containers.write_root(driver.root, self.executables)
                first = driver.command([kind], ["trace-survival-check"], "/", "")
                second = driver.command([kind], ["trace-survival-check"], "/", "")
                self.assertNotEqual(first, second)
                roots = sorted(p.name for p in (self.work / kind / "roots").iterdir())
                self.assertEqual(roots, [f"check-runtime.{os.getpid()}.{n}" for n in (1, 2)])
                self.assertTrue((self.work / kind / "roots" / roots[0] / "bin" / "trace-survival-check").exists())
        config = (self.work / "lxc" / "lxc" / f"check-runtime.{os.getpid()}.1.conf").read_text()
        self.assertIn("lxc.include = /usr/share/lxc/config/common.conf\n", config)
        self.assertIn("lxc.apparmor.profile = generated\n", config)
        self.assertIn(f"lxc.rootfs.path = dir:{self.work / 'lxc' / 'roots' / f'check-runtime.{os.getpid()}.1'}\n", config)


class Ledger(unittest.TestCase):
    def test_what_the_run_added_is_removed(self) -> None:
        with tempfile.TemporaryDirectory() as place:
            base = Path(place)
            there, added, never = base / "run-there", base / "run-added", base / "run-never"
            there.mkdir()
            cgroups = base / "cgroup"
            (cgroups / "memory" / "old").mkdir(parents=True)
            with mock.patch.object(containers, "OUTSIDE", (str(there), str(added), str(never))), \
                    mock.patch.object(containers, "CGROUPS", cgroups):
                ledger = containers.Ledger()
                (added / "plugins").mkdir(parents=True)
                for hierarchy in ("memory", "pids"):
                    (cgroups / hierarchy / "libpod_parent" / "conmon").mkdir(parents=True)
                # Another check-runtime's run, made meanwhile, is not this one's.
                (cgroups / "memory" / "check-runtime.1.0").mkdir()
                (cgroups / "memory" / f"check-runtime.{os.getpid()}.0").mkdir()
                removed = ledger.clear()
            self.assertEqual(removed, [str(added), f"the cgroups check-runtime.{os.getpid()}.0, libpod_parent (in the hierarchies)"])
            self.assertEqual(sorted(p.name for p in (cgroups / "memory").iterdir()), ["check-runtime.1.0", "old"])
            self.assertTrue(there.exists())
            self.assertEqual(list((cgroups / "pids").iterdir()), [])

    def test_no_room(self) -> None:
        with tempfile.TemporaryDirectory() as place:
            with self.assertRaisesRegex(NoVerdict, "no room for the container's root file system under .*: [0-9]+ KiB free"):
                containers.free_space(Path(place), 1 << 62)
            containers.free_space(Path(place), 1)


class Rows(unittest.TestCase):
    def test_the_profile_each_row_chooses(self) -> None:
        rows = {r.name: r for r in runtime_cells.RUNTIMES if "--container" in r.options}
        profile = str(containers.CONTAINERS_PROFILE)
        table = {
            # row: check-runtime's options, the seccomp options of the prefix
            "podman": (("--container", "podman"), ()),
            "podman-runc": (("--container", "podman"), ()),
            "podman-runc-seccomp-unconfined": (("--container", "podman"), ("--security-opt", "seccomp=unconfined")),
            "podman-rootless": (("--container", "podman"), ()),
            "runc-spec": (("--container", "oci"), ()),
            "runc-containers-profile": (("--container", "oci", "--seccomp", profile), ()),
            "crun-spec": (("--container", "oci"), ()),
            "crun-containers-profile": (("--container", "oci", "--seccomp", profile), ()),
            "docker": (("--container", "docker"), ()),
            "systemd-nspawn": (("--container", "nspawn"), ()),
            "lxc": (("--container", "lxc"), ()),
        }
        self.assertEqual(sorted(rows), sorted(table))
        for name, (options, seccomp) in table.items():
            with self.subTest(name):
                row = rows[name]
                self.assertEqual(row.options, options)
                self.assertEqual(tuple(w for i, w in enumerate(row.prefix) if "seccomp" in w or
                                       (i + 1 < len(row.prefix) and "seccomp" in row.prefix[i + 1])), seccomp)
                self.assertIn("amd64", row.builds)
                self.assertIn("i386", row.builds)
                if "--seccomp" in options:
                    self.assertIn(f"{profile}=golang-github-containers-common", row.needs())


if __name__ == "__main__":
    unittest.main()
